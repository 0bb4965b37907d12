// Registry path strings and the registry string reader.
#include "registry/registry.h"

#include <string.h>

#include "platform/platform.h"

namespace {

struct HiveRow {
  const char* name;
  unsigned long handle;
};

const HiveRow kHives[] = {
    {"HKEY_CLASSES_ROOT", kHiveClassesRoot},     {"HKEY_CURRENT_USER", kHiveCurrentUser},
    {"HKEY_LOCAL_MACHINE", kHiveLocalMachine},   {"HKEY_USERS", kHiveUsers},
    {"HKEY_CURRENT_CONFIG", kHiveCurrentConfig}, {"HKEY_DYN_DATA", kHiveDynData},
};

// Returns c with the ASCII letters a to z made upper case.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Makes the string value in buffer (size bytes stored) a terminated text. Returns the
// bytes that hold it, terminator included, or 0 when there is no room for a terminator.
size_t TerminateString(char* buffer, size_t size, size_t capacity) {
  if (memchr(buffer, '\0', size) != nullptr) return size;
  if (size >= capacity) return 0;
  buffer[size] = '\0';
  return size + 1;
}

}  // namespace

unsigned long MatchHiveName(const char* hivePart, const char* hiveName, unsigned long handle) {
  for (size_t i = 0; hiveName[i] != '\0'; ++i) {
    if (UpperAscii(hivePart[i]) != UpperAscii(hiveName[i])) return 0;
  }
  return handle;
}

int SplitRegistryPath(char* copy, unsigned long* hive, const char** keyPath,
                      const char** valueName) {
  char* backslash = strchr(copy, '\\');
  char* numberSign = strchr(copy, '#');
  if (backslash == nullptr) return 0;
  *backslash = '\0';
  *keyPath = backslash + 1;
  *valueName = nullptr;
  if (numberSign != nullptr) {
    *numberSign = '\0';
    *valueName = numberSign + 1;
  }
  for (const HiveRow& row : kHives) {
    *hive = MatchHiveName(copy, row.name, row.handle);
    if (*hive != 0) return 1;
  }
  return 0;
}

size_t ReadRegistryString(const char* path, char* buffer, size_t capacity) {
  if (path == nullptr || capacity == 0) return 0;
  size_t length = strnlen(path, kMaxRegistryPath + 1);
  if (length > kMaxRegistryPath) return 0;
  char copy[kMaxRegistryPath + 1];
  memcpy(copy, path, length + 1);

  unsigned long hive = 0;
  const char* keyPath = nullptr;
  const char* valueName = nullptr;
  if (!SplitRegistryPath(copy, &hive, &keyPath, &valueName)) return 0;

  unsigned long type = 0;
  size_t size = 0;
  if (!QueryRegistryValue(hive, keyPath, valueName, reinterpret_cast<unsigned char*>(buffer),
                          capacity, &type, &size)) {
    return 0;
  }
  if (type != kRegistryString) return 0;
  return TerminateString(buffer, size, capacity);
}
