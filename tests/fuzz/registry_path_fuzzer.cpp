// Fuzzes the registry path string parser: SplitRegistryPath, MatchHiveName and the
// length and buffer handling of ReadRegistryString (no registry file is set).
//
// Input: capacity byte, length byte, then the path text (any bytes).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"
#include "registry/registry.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct Hive {
  const char* name;
  unsigned long handle;
};

const Hive kHives[] = {
    {"HKEY_CLASSES_ROOT", kHiveClassesRoot},     {"HKEY_CURRENT_USER", kHiveCurrentUser},
    {"HKEY_LOCAL_MACHINE", kHiveLocalMachine},   {"HKEY_USERS", kHiveUsers},
    {"HKEY_CURRENT_CONFIG", kHiveCurrentConfig}, {"HKEY_DYN_DATA", kHiveDynData},
};

enum { kGuard = 32, kCanary = 0xA5 };

// Returns c with a to z made upper case.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns 1 when the first length bytes of part begin with name in any letter case.
int BeginsWith(const char* part, size_t length, const char* name) {
  size_t nameLength = strlen(name);
  if (length < nameLength) return 0;
  for (size_t i = 0; i < nameLength; ++i) {
    if (Upper(part[i]) != Upper(name[i])) return 0;
  }
  return 1;
}

// Returns the index of the first c in text[0..length), or length when there is none.
size_t FindFirst(const char* text, size_t length, char c) {
  const void* found = memchr(text, c, length);
  return found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : length;
}

// Checks MatchHiveName against BeginsWith for every row on the hive part
// original[0..cut); returns the handle of the first row that matches, or 0.
unsigned long ExpectedHive(const char* original, size_t cut) {
  char* part = static_cast<char*>(malloc(cut + 1));
  memcpy(part, original, cut);
  part[cut] = '\0';
  unsigned long expected = 0;
  for (const Hive& row : kHives) {
    unsigned long matched = MatchHiveName(part, row.name, row.handle);
    FUZZ_CHECK(matched == (BeginsWith(part, cut, row.name) ? row.handle : 0));
    if (expected == 0) expected = matched;
  }
  free(part);
  return expected;
}

// Checks SplitRegistryPath on a terminated copy of text[0..size).
void CheckSplit(const uint8_t* text, size_t size) {
  char* original = static_cast<char*>(malloc(size + 1));
  char* copy = static_cast<char*>(malloc(size + 1));
  if (size > 0) memcpy(original, text, size);
  original[size] = '\0';
  memcpy(copy, original, size + 1);
  const size_t length = strlen(original);
  const size_t backslash = FindFirst(original, length, '\\');
  const size_t numberSign = FindFirst(original, length, '#');

  static const char kUnset[] = "unset";
  unsigned long hive = 1;
  const char* keyPath = kUnset;
  const char* valueName = kUnset;
  int split = SplitRegistryPath(copy, &hive, &keyPath, &valueName);

  for (size_t i = 0; i <= size; ++i) {
    if (copy[i] == original[i]) continue;
    FUZZ_CHECK(copy[i] == '\0' && (i == backslash || i == numberSign));
  }
  if (backslash == length) {
    FUZZ_CHECK(split == 0);
  } else {
    size_t cut = numberSign < backslash ? numberSign : backslash;
    unsigned long expected = ExpectedHive(original, cut);
    FUZZ_CHECK(split == (expected != 0));
    if (split) {
      FUZZ_CHECK(hive == expected);
      FUZZ_CHECK(copy[backslash] == '\0' && keyPath == copy + backslash + 1);
      if (numberSign == length) {
        FUZZ_CHECK(valueName == nullptr);
      } else {
        FUZZ_CHECK(copy[numberSign] == '\0' && valueName == copy + numberSign + 1);
      }
    }
  }
  free(copy);
  free(original);
}

// Builds the path handed to ReadRegistryString: the text up to its first NUL, padded
// with 'k' to a length near kMaxRegistryPath when lengthByte asks for it. The block
// holds exactly the path and its terminator.
char* BuildPath(const uint8_t* text, size_t size, uint8_t lengthByte) {
  size_t length = strnlen(reinterpret_cast<const char*>(text), size);
  size_t total = length;
  if (lengthByte & 0x80) {
    size_t target = kMaxRegistryPath - 7 + (lengthByte & 15);
    if (target > total) total = target;
  }
  char* path = static_cast<char*>(malloc(total + 1));
  if (length > 0) memcpy(path, text, length);
  memset(path + length, 'k', total - length);
  path[total] = '\0';
  return path;
}

// Checks that ReadRegistryString stays inside a guarded buffer and finds nothing.
void CheckRead(const char* path, size_t capacity) {
  unsigned char* block = static_cast<unsigned char*>(malloc(capacity + 2 * kGuard));
  memset(block, kCanary, capacity + 2 * kGuard);
  char* buffer = reinterpret_cast<char*>(block + kGuard);
  FUZZ_CHECK(ReadRegistryString(path, buffer, capacity) == 0);
  for (size_t i = 0; i < kGuard; ++i) {
    FUZZ_CHECK(block[i] == kCanary);
    FUZZ_CHECK(block[kGuard + capacity + i] == kCanary);
  }
  free(block);
}

}  // namespace

// Makes sure that no registry file is set, so that every read finds nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("QVUPDATE_REGISTRY");
  return 0;
}

// Checks SplitRegistryPath on the text and ReadRegistryString on the path built from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  size_t capacity = TakeByte(&in);
  uint8_t lengthByte = TakeByte(&in);
  CheckSplit(in.data, in.size);
  char* path = BuildPath(in.data, in.size, lengthByte);
  CheckRead(path, capacity);
  free(path);
  return 0;
}
