// Reading one line of standard input without reading past its line feed.
#pragma once

#include <stddef.h>

// What ReadLine found.
enum LineResult {
  kLineRead,     // a whole line is in the buffer
  kLineTooLong,  // the line was consumed whole but holds more than capacity - 1 bytes
  kLineRefused,  // the line was consumed whole but is no text: it holds a NUL byte, or
                 // (ReadInputLine) cannot be taken in any encoding the system knows
  kInputEnded,   // standard input ended before any byte of a line
};

// Supplies one byte at a time: returns 1 with *byte set, or 0 at the end of the input.
typedef int (*ByteSource)(void* context, unsigned char* byte);

// Reads bytes from source up to and including the next line feed, which is not stored; a
// carriage return directly before it is dropped too. Stores the line, terminated, into
// buffer (capacity bytes, at least 1). A last line without a line feed counts as a line.
LineResult ReadLine(ByteSource source, void* context, char* buffer, size_t capacity);

// Longest line, terminator included, that ReadInputLine converts from the legacy code page.
enum { kMaxLegacyLine = 1024 };

// ReadLine on standard input, whose very first bytes are skipped when they are a UTF-8
// byte order mark. A line that is not well-formed UTF-8 is taken in the system's legacy
// code page; it is refused when it is not valid there either, when its UTF-8 form does
// not fit, or when capacity is over kMaxLegacyLine.
LineResult ReadInputLine(char* buffer, size_t capacity);
