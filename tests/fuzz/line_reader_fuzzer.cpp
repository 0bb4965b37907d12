// Fuzzes ReadLine: reads every line of an input served in fuzz-chosen chunks and checks
// each against the line cut out of the whole input.
//
// Input: capacity byte, mode byte, end byte, then chunks, each a length byte followed
// by that many bytes of the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/line_reader.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

enum { kMaxChunks = 64, kFill = 0xEE };

// The stream as ReadLine's source serves it, and what the source has seen.
struct Source {
  uint8_t* chunks[kMaxChunks];  // each allocated to its exact length
  size_t lengths[kMaxChunks];
  size_t count;
  size_t chunk;     // chunk being served
  size_t offset;    // next byte in it
  size_t served;    // bytes served so far
  int endCalls;     // calls answered with "end" during the current ReadLine
  bool writeAtEnd;  // at the end, store endByte into *byte (only a 1 promises *byte)
  uint8_t endByte;
};

// ByteSource over the chunks.
int ServeByte(void* context, unsigned char* byte) {
  Source* s = static_cast<Source*>(context);
  while (s->chunk < s->count && s->offset == s->lengths[s->chunk]) {
    ++s->chunk;
    s->offset = 0;
  }
  if (s->chunk == s->count) {
    ++s->endCalls;
    if (s->writeAtEnd) *byte = s->endByte;
    return 0;
  }
  *byte = s->chunks[s->chunk][s->offset++];
  ++s->served;
  return 1;
}

// Splits the rest of in into chunks; copies the whole stream into *stream (freed by the
// caller) and returns its length.
size_t TakeChunks(FuzzInput* in, Source* s, uint8_t** stream) {
  *stream = static_cast<uint8_t*>(malloc(in->size + 1));
  size_t total = 0;
  s->count = 0;
  while (in->size > 0 && s->count < kMaxChunks) {
    size_t length = TakeByte(in);
    if (length > in->size || s->count == kMaxChunks - 1) length = in->size;
    s->chunks[s->count] = static_cast<uint8_t*>(malloc(length + 1));
    if (length > 0) memcpy(s->chunks[s->count], in->data, length);
    memcpy(*stream + total, in->data, length);
    s->lengths[s->count++] = length;
    total += length;
    in->data += length;
    in->size -= length;
  }
  return total;
}

// Checks one ReadLine call on the stream from position start; returns the bytes the
// call should have consumed (0 at the end of the stream).
size_t CheckOneLine(Source* s, const uint8_t* stream, size_t total, size_t start, size_t capacity) {
  const uint8_t* feed = static_cast<const uint8_t*>(memchr(stream + start, '\n', total - start));
  size_t end = feed != nullptr ? static_cast<size_t>(feed - stream) : total;
  size_t consumed = feed != nullptr ? end - start + 1 : total - start;
  size_t length = end - start;
  if (feed != nullptr && length > 0 && stream[end - 1] == '\r') --length;

  char* buffer = static_cast<char*>(malloc(capacity));
  memset(buffer, kFill, capacity);
  s->endCalls = 0;
  size_t servedBefore = s->served;
  LineResult result = ReadLine(ServeByte, s, buffer, capacity);

  FUZZ_CHECK(s->served - servedBefore == consumed);  // never past the line feed
  FUZZ_CHECK(s->endCalls <= 1);                      // no reading on after the end
  FUZZ_CHECK((result == kInputEnded) == (start == total));
  if (result != kInputEnded) {
    size_t stored = length < capacity ? length : capacity - 1;
    bool holdsNul = memchr(stream + start, '\0', length) != nullptr;
    FUZZ_CHECK(result == (holdsNul ? kLineRefused : length < capacity ? kLineRead : kLineTooLong));
    FUZZ_CHECK(memcmp(buffer, stream + start, stored) == 0);
    FUZZ_CHECK(buffer[stored] == '\0');
  }
  free(buffer);
  return consumed;
}

}  // namespace

// Reads every line of the input, checking each.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  size_t capacity = 1 + TakeByte(&in) % 48;
  Source s{};
  s.writeAtEnd = (TakeByte(&in) & 1) != 0;
  s.endByte = TakeByte(&in);
  uint8_t* stream = nullptr;
  size_t total = TakeChunks(&in, &s, &stream);

  size_t position = 0;
  for (;;) {
    size_t consumed = CheckOneLine(&s, stream, total, position, capacity);
    if (consumed == 0) break;
    position += consumed;
  }
  for (size_t i = 0; i < s.count; ++i) free(s.chunks[i]);
  free(stream);
  return 0;
}
