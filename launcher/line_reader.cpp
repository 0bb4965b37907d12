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

// Standard input, with the bytes read ahead while looking for a byte order mark.
struct StandardInput {
  bool started;
  bool endSeen;  // the input ended while reading ahead: a console must not be read again
  unsigned char ahead[3];
  size_t count;
  size_t at;
};

StandardInput standardInput = {false, false, {}, 0, 0};

// Reads the first bytes of input while they match a UTF-8 byte order mark; keeps them to
// be read again unless they are the whole mark.
void SkipByteOrderMark(StandardInput* input) {
  static const unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
  while (input->count < sizeof kMark) {
    if (!ReadInputByte(&input->ahead[input->count])) {
      input->endSeen = true;
      return;
    }
    unsigned char byte = input->ahead[input->count++];
    if (byte != kMark[input->count - 1]) return;
  }
  input->count = 0;
}

// ByteSource over standard input; it reports the end of the input once, as the input does.
int StandardInputSource(void* context, unsigned char* byte) {
  StandardInput* input = static_cast<StandardInput*>(context);
  if (!input->started) {
    input->started = true;
    SkipByteOrderMark(input);
  }
  if (input->at < input->count) {
    *byte = input->ahead[input->at++];
    return 1;
  }
  if (input->endSeen) {
    input->endSeen = false;
    return 0;
  }
  return ReadInputByte(byte);
}

}  // namespace

LineResult ReadLine(ByteSource source, void* context, char* buffer, size_t capacity) {
  size_t length = 0;
  bool tooLong = false;
  bool pendingReturn = false;
  bool readAny = false;
  bool lineFeed = false;
  bool holdsNul = false;
  unsigned char byte = 0;
  while (source(context, &byte)) {
    readAny = true;
    if (byte == '\n') {
      lineFeed = true;
      break;
    }
    holdsNul = holdsNul || byte == '\0';
    if (pendingReturn) Store(buffer, capacity, &length, &tooLong, '\r');
    pendingReturn = (byte == '\r');
    if (!pendingReturn) Store(buffer, capacity, &length, &tooLong, static_cast<char>(byte));
  }
  if (pendingReturn && !lineFeed) Store(buffer, capacity, &length, &tooLong, '\r');
  buffer[length] = '\0';
  if (!readAny) return kInputEnded;
  if (holdsNul) return kLineRefused;
  return tooLong ? kLineTooLong : kLineRead;
}

LineResult ReadInputLine(char* buffer, size_t capacity) {
  LineResult result = ReadLine(StandardInputSource, &standardInput, buffer, capacity);
  if (result != kLineRead || IsValidUtf8(buffer, strlen(buffer))) return result;
  char converted[kMaxLegacyLine];
  if (capacity > sizeof converted || !ConvertLegacyText(buffer, converted, capacity)) {
    return kLineRefused;
  }
  memcpy(buffer, converted, strlen(converted) + 1);
  return kLineRead;
}
