// Reading string values named by a registry path string: "HIVE\Key\Path#ValueName".
#pragma once

#include <stddef.h>

// Longest registry path string the reader accepts, without its terminator.
enum { kMaxRegistryPath = 1023 };

// Reads the REG_SZ value named by path into buffer (capacity bytes). Returns the bytes
// stored, terminator included, or 0 when path is null or malformed, the key or value is
// missing, the value is not a string or does not fit. After 0 the buffer is undefined.
size_t ReadRegistryString(const char* path, char* buffer, size_t capacity);

// Cuts copy (modified in place) at its first backslash and first number sign. Sets
// *hive, *keyPath and *valueName (null without a number sign) and returns 1; returns 0
// when there is no backslash or the hive part names no known hive.
int SplitRegistryPath(char* copy, unsigned long* hive, const char** keyPath,
                      const char** valueName);

// Returns handle when hivePart begins with hiveName in any ASCII letter case, else 0.
unsigned long MatchHiveName(const char* hivePart, const char* hiveName, unsigned long handle);
