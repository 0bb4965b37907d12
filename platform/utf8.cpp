// UTF-8 and UTF-16 text: checking, measuring and converting.
#include "platform/utf8.h"

#include <string.h>

namespace {

// Decodes the well-formed UTF-8 sequence at text[0..available). Returns its length in
// bytes with *point set, or 0 when no well-formed sequence starts there.
size_t DecodeUtf8(const unsigned char* text, size_t available, unsigned long* point) {
  // Callers pass at least one available byte, so the lead byte is read before any length check.
  unsigned char lead = text[0];
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  // A continuation byte (0x80 to 0xBF) as lead gives length 0 and is rejected; 0xC0 and 0xC1 pass
  // here but fail the shortest-form check below.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || available < length) return 0;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2 to 4. For E2 82 AC,
  // value goes 0x2, 0x82, then 0x20AC.
  unsigned long value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3F);
  }
  // Indexed by length, so an overlong form such as C0 80, which decodes to 0, falls below 0x80 and
  // is refused.
  static const unsigned long kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *point = value;
  return length;
}

// Appends code point to buffer at *at, if it fits before the last byte of capacity.
int PutUtf8(unsigned long point, char* buffer, size_t capacity, size_t* at) {
  size_t length = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
  // The test uses >= so one byte always stays free for the terminator Utf16ToUtf8 writes after the
  // last point.
  if (*at + length >= capacity) return 0;
  static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer) + *at;
  // Continuation bytes fill from the end; for U+00E9 out[1] becomes 0xA9, point shifts to 3, and
  // out[0] becomes 0xC3.
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (point & 0x3F));
    point >>= 6;
  }
  out[0] = static_cast<unsigned char>(kLead[length] | point);
  *at += length;
  return 1;
}

}  // namespace

int IsValidUtf8(const char* text, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t at = 0; at < length;) {
    unsigned long point = 0;
    size_t step = DecodeUtf8(bytes + at, length - at, &point);
    if (step == 0) return 0;
    at += step;
  }
  return 1;
}

size_t Utf16Length(const char* text) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t length = strlen(text);
  size_t units = 0;
  for (size_t at = 0; at < length;) {
    unsigned long point = 0;
    size_t step = DecodeUtf8(bytes + at, length - at, &point);
    // A code point from U+10000 on takes a surrogate pair; a malformed byte counts as one unit and
    // is stepped over singly.
    units += point >= 0x10000 && step != 0 ? 2 : 1;
    at += step != 0 ? step : 1;
  }
  return units;
}

int Utf8ToUtf16(const char* text, char16_t* units, size_t capacity) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t length = strlen(text);
  size_t out = 0;
  for (size_t at = 0; at < length;) {
    unsigned long point = 0;
    size_t step = DecodeUtf8(bytes + at, length - at, &point);
    size_t needed = point >= 0x10000 ? 2 : 1;
    // The >= keeps one unit for the terminator.
    if (step == 0 || out + needed >= capacity) return 0;
    if (needed == 2) {
      // U+1F600 gives 0xF600 after subtracting, so 0xD83D then 0xDE00.
      units[out++] = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      units[out++] = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
      units[out++] = static_cast<char16_t>(point);
    }
    at += step;
  }
  // Only empty text reaches this with capacity 0, where no terminator could be written.
  if (capacity == 0) return 0;
  units[out] = u'\0';
  return 1;
}

int Utf16ToUtf8(const char16_t* units, size_t count, char* buffer, size_t capacity,
                size_t* length) {
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned long point = units[i];
    // A low surrogate here has no high one before it.
    if (point >= 0xDC00 && point <= 0xDFFF) return 0;
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (i + 1 == count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return 0;
      point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00UL);
    }
    if (!PutUtf8(point, buffer, capacity, &at)) return 0;
  }
  if (capacity == 0) return 0;
  buffer[at] = '\0';
  *length = at;
  return 1;
}
