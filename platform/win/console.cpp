// Windows backend: standard input and output, read and written as the console's characters.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "platform/win/console_control.h"
#include "platform/win/wide.h"

namespace {

// Units asked of ReadConsoleW at a time; any line the program can take fits in one.
enum { kConsoleChunk = 1024, kOutputUnits = 2048, kLegacyUnits = 2048, kHandlerWaitMs = 1000 };
const char16_t kCtrlZ = 0x1A;
const char16_t kReplacement = 0xFFFD;

// What was read from the console and not yet handed out, in UTF-8.
struct ConsoleInput {
  char bytes[3 * kConsoleChunk + 1];
  size_t at;
  size_t length;
  bool lineStart;
  char16_t heldSurrogate;  // a high surrogate whose partner comes with the next chunk
};

ConsoleInput console = {{}, 0, 0, true, 0};

// Returns 1 when the standard handle (STD_INPUT_HANDLE or STD_OUTPUT_HANDLE) is a console.
// Asked once per handle: the program never changes them, and every GetConsoleMode on a
// file or pipe costs Wine a round trip to its server.
int IsStandardConsole(DWORD which) {
  static int input = -1;
  static int output = -1;
  int* known = which == STD_INPUT_HANDLE ? &input : &output;
  DWORD mode = 0;
  if (*known < 0) *known = GetConsoleMode(GetStdHandle(which), &mode) != 0;
  return *known;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Replaces every unpaired surrogate in units[0..count) with U+FFFD.
void ReplaceUnpairedSurrogates(char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
      units[i] = kReplacement;
    }
  }
}

// Reads typed characters into units (capacity units), with the line modes on. Returns
// their number, or 0 at the end of the input. A read that Ctrl+C or Ctrl+Break cut short
// is no end: the control handler ends the program; when no handler comes (this process
// ignores Ctrl+C) the read starts again.
DWORD ReadTypedUnits(HANDLE input, char16_t* units, DWORD capacity) {
  for (;;) {
    DWORD got = 0;
    BeginLineRead(input);
    SetLastError(ERROR_SUCCESS);
    BOOL read = ReadConsoleW(input, Wide(units), capacity, &got, nullptr);
    DWORD error = GetLastError();
    EndLineRead();
    if (read && got > 0) return got;
    if (error != ERROR_OPERATION_ABORTED) return 0;
    // Windows ends a pending cooked read as Ctrl+C arrives and runs the handlers later,
    // on a thread of their own: the handler gets this long to end the program.
    Sleep(kHandlerWaitMs);
  }
}

// Reads the next chunk of typed characters into console. Returns 0 at the end of the
// input: a failed read, or a line that begins with Ctrl+Z.
int ReadConsoleChunk(HANDLE input) {
  char16_t units[kConsoleChunk];
  size_t count = 0;
  if (console.heldSurrogate != 0) units[count++] = console.heldSurrogate;
  console.heldSurrogate = 0;
  DWORD got = ReadTypedUnits(input, units + count, static_cast<DWORD>(kConsoleChunk - count));
  if (got == 0) return 0;
  count += got;
  // ReadFile on a console reports a line that begins with Ctrl+Z as the end of input.
  if (console.lineStart && units[0] == kCtrlZ) return 0;
  if (count > 1 && IsHighSurrogate(units[count - 1])) console.heldSurrogate = units[--count];
  ReplaceUnpairedSurrogates(units, count);
  if (!Utf16ToUtf8(units, count, console.bytes, sizeof console.bytes, &console.length)) return 0;
  console.at = 0;
  console.lineStart = console.length > 0 && console.bytes[console.length - 1] == '\n';
  return 1;
}

}  // namespace

int ReadInputByte(unsigned char* value) {
  WatchForControl();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (IsStandardConsole(STD_INPUT_HANDLE)) {
    if (console.at == console.length && !ReadConsoleChunk(input)) return 0;
    *value = static_cast<unsigned char>(console.bytes[console.at++]);
    return 1;
  }
  DWORD got = 0;
  // A message-mode pipe fails a read shorter than its message with ERROR_MORE_DATA, yet
  // delivers the byte; the rest of the message comes with the next reads.
  BOOL read = ReadFile(input, value, 1, &got, nullptr);
  if ((read || GetLastError() == ERROR_MORE_DATA) && got == 1) return 1;
  SettleEndOfInput();
  return 0;
}

int ConvertLegacyText(const char* text, char* buffer, size_t capacity) {
  char16_t units[kLegacyUnits];
  int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, Wide(units),
                                  kLegacyUnits);
  size_t length = 0;
  return count > 0 && Utf16ToUtf8(units, static_cast<size_t>(count) - 1, buffer, capacity, &length);
}

int WriteOutput(const char* text) {
  WatchForControl();
  char16_t units[kOutputUnits];
  if (!IsStandardConsole(STD_OUTPUT_HANDLE) || !Utf8ToUtf16(text, units, kOutputUnits)) {
    // msvcrt leaves a character device such as NUL unbuffered, and its fputs then writes
    // byte by byte; printf writes the whole text at once.
    return printf("%s", text) >= 0 && fflush(stdout) == 0;
  }
  DWORD length = static_cast<DWORD>(WideLength(units));
  DWORD written = 0;
  return WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), Wide(units), length, &written, nullptr) &&
         written == length;
}
