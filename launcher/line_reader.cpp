// Reading one line of standard input without reading past its line feed.
#include "launcher/line_reader.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

// Appends byte to the line being built, or notes that it no longer fits.
void Store(char* buffer, size_t capacity, size_t* length, bool* tooLong, char byte) {
  if (*length + 1 < capacity) {
    buffer[(*length)++] = byte;
  } else {
    *tooLong = true;
  }
}

// ByteSource over standard input.
int StandardInputSource(void*, unsigned char* byte) { return ReadInputByte(byte); }

}  // namespace

LineResult ReadLine(ByteSource source, void* context, char* buffer, size_t capacity) {
  size_t length = 0;
  bool tooLong = false;
  bool pendingReturn = false;
  bool readAny = false;
  bool lineFeed = false;
  unsigned char byte = 0;
  while (source(context, &byte)) {
    readAny = true;
    if (byte == '\n') {
      lineFeed = true;
      break;
    }
    if (pendingReturn) Store(buffer, capacity, &length, &tooLong, '\r');
    pendingReturn = (byte == '\r');
    if (!pendingReturn) Store(buffer, capacity, &length, &tooLong, static_cast<char>(byte));
  }
  if (pendingReturn && !lineFeed) Store(buffer, capacity, &length, &tooLong, '\r');
  buffer[length] = '\0';
  if (!readAny) return kInputEnded;
  return tooLong ? kLineTooLong : kLineRead;
}

LineResult ReadInputLine(char* buffer, size_t capacity) {
  LineResult result = ReadLine(StandardInputSource, nullptr, buffer, capacity);
  if (result != kLineRead || IsValidUtf8(buffer, strlen(buffer))) return result;
  char converted[kMaxLegacyLine];
  if (capacity > sizeof converted || !ConvertLegacyText(buffer, converted, capacity)) {
    return kLineTooLong;
  }
  memcpy(buffer, converted, strlen(converted) + 1);
  return kLineRead;
}
