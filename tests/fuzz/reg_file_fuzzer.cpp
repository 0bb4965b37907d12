// Fuzzes FindRegFileValue, the host's registry export file reader, with fuzz-chosen key
// and value names: it must stay inside the text, and its answer must not depend on the
// call, on the letter case of the names, on "" or null for the default value, or on
// whether an ASCII file is stored as ANSI or as UTF-16LE.
//
// Input: hive byte, flags byte, key path, NUL, value name, NUL, then the file's bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/reg_file.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

const unsigned long kHandles[] = {
    kHiveClassesRoot,   kHiveCurrentUser, kHiveLocalMachine, kHiveUsers,
    kHiveCurrentConfig, kHiveDynData,     0x80000004UL,      0,
};

// One lookup's answer.
struct Answer {
  int found;
  unsigned long type;
  std::string data;
};

// Looks valueName up in text[0..size), the text copied to a block of exactly size bytes.
Answer Look(const uint8_t* text, size_t size, unsigned long hive, const char* keyPath,
            const char* valueName) {
  char* copy = static_cast<char*>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(copy, text, size);
  Answer a{0, 0, std::string()};
  const size_t capacity = 2 * size + 1;  // room for any value of the file
  unsigned char* data = static_cast<unsigned char*>(malloc(capacity));
  size_t stored = 0;
  a.found = FindRegFileValue(copy, size, hive, keyPath, valueName, &a.type, data, capacity,
                             &stored);
  if (a.found) a.data.assign(reinterpret_cast<char*>(data), stored);
  free(data);
  free(copy);
  return a;
}

// Checks that two answers say the same.
void CheckSameAnswer(const Answer& a, const Answer& b) {
  FUZZ_CHECK(a.found == b.found);
  if (a.found) {
    FUZZ_CHECK(a.type == b.type);
    FUZZ_CHECK(a.data == b.data);
  }
}

// Returns a copy of text with the case of each ASCII letter flipped where mask says.
std::string FlipCase(const char* text, uint8_t mask) {
  std::string flipped(text);
  for (size_t i = 0; i < flipped.size(); ++i) {
    char c = flipped[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && ((mask >> (i % 8)) & 1)) flipped[i] = static_cast<char>(c ^ 0x20);
  }
  return flipped;
}

// Returns 1 when every byte of text is 7-bit ASCII.
int IsAscii(const uint8_t* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (text[i] >= 0x80) return 0;
  }
  return 1;
}

// Returns text as a UTF-16LE file with its byte order mark.
std::string ToUtf16(const uint8_t* text, size_t size) {
  std::string wide("\xFF\xFE", 2);
  for (size_t i = 0; i < size; ++i) {
    wide.push_back(static_cast<char>(text[i]));
    wide.push_back('\0');
  }
  return wide;
}

}  // namespace

// Looks one value up and checks the variants that must give the same answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  unsigned long hive = kHandles[TakeByte(&in) % 8];
  uint8_t flags = TakeByte(&in);
  char* keyPath = TakeText(&in);
  char* valueName = TakeText(&in);

  const Answer first = Look(in.data, in.size, hive, keyPath, valueName);
  CheckSameAnswer(first, Look(in.data, in.size, hive, keyPath, valueName));

  std::string key = FlipCase(keyPath, flags);
  std::string value = FlipCase(valueName, static_cast<uint8_t>(~flags));
  CheckSameAnswer(first, Look(in.data, in.size, hive, key.c_str(), value.c_str()));

  if (valueName[0] == '\0') CheckSameAnswer(first, Look(in.data, in.size, hive, keyPath, nullptr));

  if (IsAscii(in.data, in.size)) {
    std::string wide = ToUtf16(in.data, in.size);
    CheckSameAnswer(first, Look(reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), hive,
                                keyPath, valueName));
  }
  free(valueName);
  free(keyPath);
  return 0;
}
