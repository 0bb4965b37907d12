// Host backend: what its files share, Windows paths mapped onto the host's file system.
#pragma once

#include <stddef.h>
#include <string.h>

// Longest host path, terminator included.
enum { kHostPathCapacity = 4096 };

// Copies the length bytes at path into hostPath, terminated, with every backslash made a
// slash. Returns 0 when they do not fit.
inline int ToHostPath(const char* path, size_t length, char* hostPath, size_t capacity) {
  if (length >= capacity) return 0;
  for (size_t i = 0; i < length; ++i) hostPath[i] = path[i] == '\\' ? '/' : path[i];
  hostPath[length] = '\0';
  return 1;
}

// ToHostPath for a terminated path.
inline int ToHostPath(const char* path, char* hostPath, size_t capacity) {
  return ToHostPath(path, strnlen(path, capacity), hostPath, capacity);
}
