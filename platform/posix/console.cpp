// Host backend: standard input and output, which are UTF-8 already.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

// Reads a single byte per call, so nothing past a line feed is taken from the stream.
int ReadInputByte(unsigned char* byte) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, byte, 1);
    if (got == 1) return 1;
    // A read interrupted by a signal is retried; end of file or any other error ends the input.
    if (got == 0 || errno != EINTR) return 0;
  }
}

int ConvertLegacyText(const char* text, char* buffer, size_t capacity) {
  size_t length = strnlen(text, capacity);
  // No terminator within capacity bytes means the copy would not fit: "abcde" with capacity 5
  // fails.
  if (length == capacity) return 0;
  memcpy(buffer, text, length + 1);
  return 1;
}

// Flushing shows a prompt before the next read waits.
int WriteOutput(const char* text) { return fputs(text, stdout) >= 0 && fflush(stdout) == 0; }
