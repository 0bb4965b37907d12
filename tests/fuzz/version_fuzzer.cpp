// Fuzzes ReadVersion: on any bytes it must read what fscanf(file, "%d.%d") reads and
// leave the stream where fscanf leaves it; a number too large for an int is never
// reported as assigned.
//
// Input: the text of the version file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/fuzz_input.h"
#include "version_check/version_check.h"

namespace {

const int kUnassigned = 0x5EED;

// What reading "%d.%d" yields.
struct Reading {
  int count;      // numbers assigned
  int first;      // kUnassigned unless assigned
  int second;     // kUnassigned unless assigned
  long position;  // stream position afterwards
  bool overflow;  // a number did not fit an int (position then unchecked)
};

// True for the bytes that fscanf's white space skipping skips.
bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// True for 0 to 9.
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Returns the length of the longest run of decimal digits in data.
size_t LongestDigitRun(const uint8_t* data, size_t size) {
  size_t longest = 0;
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    run = IsDigit(data[i]) ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

// Model of one "%d" at *position that stops on a number too large for an int. Returns 1
// with *value set when it assigned a number.
int ScanNumber(const uint8_t* data, size_t size, size_t* position, int* value, bool* overflow) {
  size_t i = *position;
  while (i < size && IsSpace(data[i])) ++i;
  bool negative = false;
  if (i < size && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
  *position = i;
  if (i >= size || !IsDigit(data[i])) return 0;
  const long long limit = negative ? 2147483648LL : 2147483647LL;
  long long magnitude = 0;
  for (; i < size && IsDigit(data[i]); ++i) {
    magnitude = magnitude * 10 + (data[i] - '0');
    if (magnitude > limit) {
      *overflow = true;
      magnitude = limit + 1;
    }
  }
  *position = i;
  if (magnitude > limit) return 0;
  *value = static_cast<int>(negative ? -magnitude : magnitude);
  return 1;
}

// Model of "%d.%d" on data.
Reading ModelReading(const uint8_t* data, size_t size) {
  Reading r{0, kUnassigned, kUnassigned, 0, false};
  size_t position = 0;
  if (ScanNumber(data, size, &position, &r.first, &r.overflow)) {
    r.count = 1;
    if (position < size && data[position] == '.') {
      ++position;
      if (ScanNumber(data, size, &position, &r.second, &r.overflow)) r.count = 2;
    }
  }
  r.position = static_cast<long>(position);
  return r;
}

// Opens a read-only stream over a private copy of data (*copy, freed by the caller).
FILE* OpenBytes(const uint8_t* data, size_t size, char** copy) {
  *copy = static_cast<char*>(malloc(size + 1));
  if (size > 0) memcpy(*copy, data, size);
  FILE* file = fmemopen(*copy, size, "r");
  FUZZ_CHECK(file != nullptr);
  return file;
}

// Reads data with ReadVersion or, when reference is set, with fscanf.
Reading ReadBytes(const uint8_t* data, size_t size, bool reference) {
  char* copy = nullptr;
  FILE* file = OpenBytes(data, size, &copy);
  Reading r{0, kUnassigned, kUnassigned, 0, false};
  if (reference) {
    r.count = fscanf(file, "%d.%d", &r.first, &r.second);
    if (r.count == EOF) r.count = 0;
  } else {
    r.count = ReadVersion(file, &r.first, &r.second);
  }
  r.position = ftell(file);
  fclose(file);
  free(copy);
  return r;
}

// Checks that got reads the same as expected.
void CheckSame(const Reading& got, const Reading& expected, bool comparePosition) {
  FUZZ_CHECK(got.count == expected.count);
  FUZZ_CHECK(got.first == expected.first);
  FUZZ_CHECK(got.second == expected.second);
  if (comparePosition) FUZZ_CHECK(got.position == expected.position);
}

}  // namespace

// Checks ReadVersion against fscanf, or the model where fscanf would overflow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Reading got = ReadBytes(data, size, false);
  const Reading model = ModelReading(data, size);
  if (LongestDigitRun(data, size) <= 9) {
    const Reading scanned = ReadBytes(data, size, true);
    // The model must agree with the C library wherever the library is well defined.
    CheckSame(model, scanned, true);
    CheckSame(got, scanned, true);
  } else {
    CheckSame(got, model, !model.overflow);
  }
  return 0;
}
