// The version file check.
#include "version_check/version_check.h"

#include <limits.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

const char kVersionFileName[] = "quorvale.ver";
// A file name holds at most 255 UTF-16 units (MAX_PATH less the terminator), so the
// directory before the version file's name at most 243. A unit takes at most three bytes
// of UTF-8 (a byte that is no UTF-8 counts as one unit).
const size_t kMaxDirectoryUnits = 256 - sizeof kVersionFileName;
const size_t kFileNameCapacity = 3 * kMaxDirectoryUnits + sizeof kVersionFileName;

// Closes the file it holds when it goes out of scope. The file was only read: a failed
// close loses nothing.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file != nullptr) (void)fclose(file);
  }
};

// Pushes c, read from file, back unless it is EOF; C guarantees one character of push-back.
void PutBack(int c, FILE* file) {
  if (c != EOF) (void)ungetc(c, file);
}

// Returns 1 for the characters that scanf's white space skipping skips.
int IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one "%d" conversion from file into *value. Returns 1 when it assigned a number,
// 0 when the input holds none or one that does not fit an int.
int ReadNumber(FILE* file, int* value) {
  int c = getc(file);
  while (IsSpace(c)) c = getc(file);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = (c == '-');
    c = getc(file);
  }
  if (c < '0' || c > '9') {
    PutBack(c, file);
    return 0;
  }
  const unsigned long long limit = negative ? 0x80000000ULL : 0x7FFFFFFFULL;
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; c >= '0' && c <= '9'; c = getc(file)) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > limit) {
      overflow = true;
      magnitude = limit;
    }
  }
  PutBack(c, file);
  if (overflow) return 0;
  *value = negative ? static_cast<int>(-static_cast<long long>(magnitude))
                    : static_cast<int>(magnitude);
  return 1;
}

}  // namespace

int ReadVersion(FILE* file, int* first, int* second) {
  if (!ReadNumber(file, first)) return 0;
  int c = getc(file);
  if (c != '.') {
    PutBack(c, file);
    return 1;
  }
  return ReadNumber(file, second) ? 2 : 1;
}

int CheckVersionFile(const char* directory, int major, int minor) {
  if (Utf16Length(directory) > kMaxDirectoryUnits) return 0;
  char name[kFileNameCapacity];
  size_t length = strnlen(directory, sizeof name);  // three bytes a unit at most: it fits
  memcpy(name, directory, length);
  memcpy(name + length, kVersionFileName, sizeof kVersionFileName);

  FileCloser version{OpenFileForReading(name)};
  if (version.file == nullptr) return 0;
  int first = 0;
  int second = 0;
  if (ReadVersion(version.file, &first, &second) != 2) return 0;
  return first == major && second == minor;
}
