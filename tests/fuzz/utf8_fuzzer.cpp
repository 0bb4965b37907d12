// Fuzzes the UTF-8 routines against the table of well-formed byte sequences in the Unicode
// standard: IsValidUtf8 must agree with it, valid text must survive the trip to UTF-16 and
// back with Utf16Length units, invalid text and unpaired surrogates must be refused, and
// nothing may be written past a capacity.
//
// Input: one byte choosing a capacity, then the text (also read as UTF-16LE units).
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/utf8.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// The well-formed sequences: first byte range, then the range of the second byte; the
// bytes after it are 80..BF.
struct SequenceRow {
  uint8_t firstLow, firstHigh, secondLow, secondHigh;
  size_t length;
};

const SequenceRow kWellFormed[] = {
    {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

// Returns the length of the well-formed sequence at data[0..size), or 0; counts the
// UTF-16 units it takes into *units.
size_t ReferenceSequence(const uint8_t* data, size_t size, size_t* units) {
  for (const SequenceRow& row : kWellFormed) {
    if (data[0] < row.firstLow || data[0] > row.firstHigh) continue;
    if (size < row.length) return 0;
    if (row.length > 1 && (data[1] < row.secondLow || data[1] > row.secondHigh)) return 0;
    for (size_t i = 2; i < row.length; ++i) {
      if (data[i] < 0x80 || data[i] > 0xBF) return 0;
    }
    *units += row.length == 4 ? 2 : 1;
    return row.length;
  }
  return 0;
}

// Returns 1 when data[0..size) is well-formed, with *units set.
int ReferenceValid(const uint8_t* data, size_t size, size_t* units) {
  *units = 0;
  for (size_t at = 0; at < size;) {
    size_t step = ReferenceSequence(data + at, size - at, units);
    if (step == 0) return 0;
    at += step;
  }
  return 1;
}

// Checks the UTF-8 side: validity, length, both conversions and the capacity.
void CheckUtf8(const char* text, size_t capacity) {
  size_t length = strlen(text);
  size_t units = 0;
  int valid = ReferenceValid(reinterpret_cast<const uint8_t*>(text), length, &units);
  FUZZ_CHECK(IsValidUtf8(text, length) == valid);
  if (valid) FUZZ_CHECK(Utf16Length(text) == units);

  std::u16string wide(length + 1, u'\x7777');
  FUZZ_CHECK(Utf8ToUtf16(text, &wide[0], wide.size()) == valid);
  if (!valid) return;
  FUZZ_CHECK(wide[units] == u'\0');
  std::string back(length + 1, '\x77');
  size_t backLength = 0;
  FUZZ_CHECK(Utf16ToUtf8(wide.data(), units, &back[0], back.size(), &backLength) == 1);
  FUZZ_CHECK(backLength == length && memcmp(back.data(), text, length + 1) == 0);

  std::u16string small(capacity + 1, u'\x7777');
  FUZZ_CHECK(Utf8ToUtf16(text, &small[0], capacity) == (units + 1 <= capacity));
  FUZZ_CHECK(small[capacity] == u'\x7777');
}

// Checks the UTF-16 side on units: refuses exactly the unpaired surrogates, and what it
// gives is well-formed UTF-8 within capacity.
void CheckUtf16(const std::u16string& units, size_t capacity) {
  bool paired = true;
  for (size_t i = 0; i < units.size(); ++i) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      paired = false;
    }
  }
  std::string out(4 * units.size() + 1, '\x77');
  size_t length = 0;
  FUZZ_CHECK(Utf16ToUtf8(units.data(), units.size(), &out[0], out.size(), &length) == paired);
  if (!paired) return;
  FUZZ_CHECK(IsValidUtf8(out.data(), length) == 1 && out[length] == '\0');
  std::string small(capacity + 1, '\x77');
  size_t smallLength = 0;
  FUZZ_CHECK(Utf16ToUtf8(units.data(), units.size(), &small[0], capacity, &smallLength) ==
             (length + 1 <= capacity));
  FUZZ_CHECK(small[capacity] == '\x77');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  size_t capacity = TakeByte(&in);
  std::u16string units;
  for (size_t i = 0; i + 1 < in.size; i += 2) {
    units.push_back(static_cast<char16_t>(in.data[i] | in.data[i + 1] << 8));
  }
  char* text = TakeText(&in);
  CheckUtf8(text, capacity);
  free(text);
  CheckUtf16(units, capacity);
  return 0;
}
