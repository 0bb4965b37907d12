// Reading values out of a registry export file (regedit's text format); the host's registry.
//
// The file is decoded to UTF-8 lines first (a UTF-16LE file is converted, any other is
// taken byte for byte), then read top to bottom the way regedit imports it: only the one
// value asked for is tracked, so later definitions and deletions simply overwrite it.
// Everything is bounded by the given size; no input makes it read outside text[0..size),
// and every byte written goes through a Sink that knows its capacity.
#include "platform/posix/reg_file.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

namespace {

const unsigned long kRegistryBinary = 3;
const unsigned long kRegistryMultiString = 7;

// A piece of text: size bytes at data, not terminated.
struct Text {
  const char* data;
  size_t size;
};

// The text of a terminated string (null: the empty text).
Text TextOf(const char* s) { return Text{s != nullptr ? s : "", s != nullptr ? strlen(s) : 0}; }

// At most count bytes of t from byte from on (nothing when from lies past its end).
Text Slice(Text t, size_t from, size_t count = SIZE_MAX) {
  if (from > t.size) from = t.size;
  if (count > t.size - from) count = t.size - from;
  return Text{t.data + from, count};
}

// The index of the first c in t, or t.size when there is none.
size_t IndexOf(Text t, char c) {
  const void* at = t.size > 0 ? memchr(t.data, c, t.size) : nullptr;
  return at != nullptr ? static_cast<size_t>(static_cast<const char*>(at) - t.data) : t.size;
}

// True when a holds exactly the bytes of b.
bool SameBytes(Text a, const char* b) {
  return a.size == strlen(b) && (a.size == 0 || memcmp(a.data, b, a.size) == 0);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b are the same text in any ASCII letter case.
bool SameText(Text a, Text b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (Lower(a.data[i]) != Lower(b.data[i])) return false;
  }
  return true;
}

bool StartsWithText(Text s, const char* prefix) {
  const Text p = TextOf(prefix);
  return s.size >= p.size && SameText(Slice(s, 0, p.size), p);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

Text Trim(Text s) {
  while (s.size > 0 && IsBlank(s.data[0])) s = Slice(s, 1);
  while (s.size > 0 && IsBlank(s.data[s.size - 1])) --s.size;
  return s;
}

// Bytes written into capacity bytes at data; size counts every byte offered, so a size
// past the capacity means the bytes did not fit.
struct Sink {
  unsigned char* data;
  size_t capacity;
  size_t size;
};

void Put(Sink* sink, unsigned long byte) {
  if (sink->size < sink->capacity) sink->data[sink->size] = static_cast<unsigned char>(byte);
  ++sink->size;
}

bool Fits(const Sink& sink) { return sink.size <= sink.capacity; }

// The bytes a sink holds, as text (nothing when they did not fit).
Text Held(const Sink& sink) {
  return Text{reinterpret_cast<const char*>(sink.data), Fits(sink) ? sink.size : 0};
}

// Memory from malloc, freed when it goes out of scope.
struct Block {
  unsigned char* data = nullptr;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { free(data); }
  bool Allocate(size_t size) {
    data = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
    return data != nullptr;
  }
};

void PutUtf8(Sink* out, unsigned long c) {
  const int tail = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;  // continuation bytes
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  Put(out, kLead[tail] | (c >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) Put(out, 0x80 | ((c >> (6 * i)) & 0x3F));
}

// Converts UTF-16LE bytes to UTF-8, keeping every code unit present (a NUL stays a NUL).
// An odd last byte is dropped and a lone surrogate is written in UTF-8's form for its
// number, which is no well-formed UTF-8 (HoldsSurrogate finds it); when exact, either
// makes it return false instead, as a string value that Windows cannot convert exactly.
// Writes at most 3 bytes for every 2 read.
bool DecodeUtf16(const unsigned char* bytes, size_t size, Sink* out, bool exact) {
  const size_t units = size / 2;
  if (exact && size % 2 != 0) return false;
  auto unit = [bytes](size_t i) {
    return bytes[2 * i] | static_cast<unsigned long>(bytes[2 * i + 1]) << 8;
  };
  for (size_t i = 0; i < units; ++i) {
    unsigned long c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000 && exact) {
      return false;
    }
    PutUtf8(out, c);
  }
  return true;
}

// True when the UTF-8 text holds a surrogate's number, as DecodeUtf16 writes a lone one.
bool HoldsSurrogate(const Sink& text) {
  for (size_t i = 0; i + 1 < text.size && i + 1 < text.capacity; ++i) {
    if (text.data[i] == 0xED && text.data[i + 1] >= 0xA0 && text.data[i + 1] <= 0xBF) return true;
  }
  return false;
}

// Sets *decoded to the file's text as UTF-8 (or ANSI) bytes without a byte order mark;
// a UTF-16LE file is converted into storage. False when there is no memory for that.
bool DecodeFile(const char* text, size_t size, Block* storage, Text* decoded) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  *decoded = Text{text, size};
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    const size_t capacity = (size - 2) / 2 * 3;
    if (!storage->Allocate(capacity)) return false;
    Sink out{storage->data, capacity, 0};
    DecodeUtf16(bytes + 2, size - 2, &out, false);
    *decoded = Held(out);
  } else if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    *decoded = Slice(*decoded, 3);
  }
  return true;
}

// Takes the next line (LF or CRLF ended) off *rest, without surrounding blanks.
Text NextLine(Text* rest) {
  const size_t end = IndexOf(*rest, '\n');
  const Text line = Slice(*rest, 0, end);
  *rest = Slice(*rest, end + 1);
  return Trim(line);
}

// Parses "[HIVE\key\path]" or "[-HIVE\key\path]" (the latter deletes the key).
bool ParseSection(Text line, bool* remove, unsigned long* hive, Text* path) {
  if (line.size < 2 || line.data[0] != '[' || line.data[line.size - 1] != ']') return false;
  Text inner = Slice(line, 1, line.size - 2);
  *remove = inner.size > 0 && inner.data[0] == '-';
  if (*remove) inner = Slice(inner, 1);
  const size_t slash = IndexOf(inner, '\\');
  const Text hiveName = Slice(inner, 0, slash);
  *path = Slice(inner, slash + 1);
  static const struct {
    const char* name;
    const char* shortName;
    unsigned long hive;
  } kHives[] = {
      {"HKEY_CLASSES_ROOT", "HKCR", kHiveClassesRoot},
      {"HKEY_CURRENT_USER", "HKCU", kHiveCurrentUser},
      {"HKEY_LOCAL_MACHINE", "HKLM", kHiveLocalMachine},
      {"HKEY_USERS", "HKU", kHiveUsers},
      {"HKEY_CURRENT_CONFIG", "HKCC", kHiveCurrentConfig},
      {"HKEY_DYN_DATA", nullptr, kHiveDynData},
  };
  for (const auto& h : kHives) {
    if (SameText(hiveName, TextOf(h.name)) ||
        (h.shortName != nullptr && SameText(hiveName, TextOf(h.shortName)))) {
      *hive = h.hive;
      return true;
    }
  }
  return false;
}

// Parses a quoted string with \\ and \" escapes off the front of *s (any other backslash
// is kept as it is) into out. False when it does not start with a quote or has no
// closing one.
bool ParseQuoted(Text* s, Sink* out) {
  if (s->size == 0 || s->data[0] != '"') return false;
  out->size = 0;
  for (size_t i = 1; i < s->size; ++i) {
    char c = s->data[i];
    if (c == '"') {
      *s = Slice(*s, i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s->size && (s->data[i + 1] == '\\' || s->data[i + 1] == '"'))
      c = s->data[++i];
    Put(out, static_cast<unsigned char>(c));
  }
  return false;
}

// Parses 1 to 8 hex digits, nothing else.
bool ParseHexNumber(Text s, unsigned long* value) {
  if (s.size == 0 || s.size > 8) return false;
  *value = 0;
  for (size_t i = 0; i < s.size; ++i) {
    const char c = s.data[i];
    const char l = Lower(c);
    const int digit = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<unsigned long>(digit);
  }
  return true;
}

// Parses a list of hex bytes "01,ab,2" (blanks allowed around each) into out.
bool ParseHexList(Text s, Sink* out) {
  out->size = 0;
  if (Trim(s).size == 0) return true;
  for (;;) {
    const size_t comma = IndexOf(s, ',');
    const Text item = Trim(Slice(s, 0, comma));
    unsigned long byte = 0;
    if (item.size > 2 || !ParseHexNumber(item, &byte)) return false;
    Put(out, byte);
    if (comma == s.size) return true;
    s = Slice(s, comma + 1);
  }
}

// Parses the data right of '=' into a type and the bytes RegQueryValueExA would store.
// scratch takes the UTF-16 bytes of a string in hex form: at twice out's capacity plus 2
// bytes, it overflows only with a string that cannot fit out either.
bool ParseData(Text s, bool version5, unsigned long* type, Sink* out, Sink* scratch) {
  if (s.size > 0 && s.data[0] == '"') {
    if (!ParseQuoted(&s, out) || Trim(s).size != 0) return false;
    Put(out, 0);
    *type = kRegistryString;
    // A string that does not convert exactly is not read, as in hex(1) form below.
    if (version5 && HoldsSurrogate(*out)) out->size = out->capacity + 1;
    return true;
  }
  if (StartsWithText(s, "dword:")) {
    unsigned long value = 0;
    if (!ParseHexNumber(Trim(Slice(s, 6)), &value)) return false;
    out->size = 0;
    for (int i = 0; i < 4; ++i) Put(out, (value >> (8 * i)) & 0xFF);
    *type = kRegistryDword;
    return true;
  }
  if (StartsWithText(s, "hex:")) {
    *type = kRegistryBinary;
    return ParseHexList(Slice(s, 4), out);
  }
  size_t close = 4;  // "hex(N):" ends at the first "):"
  while (close + 1 < s.size && !(s.data[close] == ')' && s.data[close + 1] == ':')) ++close;
  if (!StartsWithText(s, "hex(") || close + 1 >= s.size ||
      !ParseHexNumber(Slice(s, 4, close - 4), type)) {
    return false;
  }
  // A "Version 5.00" file holds the strings of hex(1), hex(2) and hex(7) as UTF-16LE.
  if (!version5 || (*type != kRegistryString && *type != kRegistryExpandString &&
                    *type != kRegistryMultiString)) {
    return ParseHexList(Slice(s, close + 2), out);
  }
  if (!ParseHexList(Slice(s, close + 2), scratch)) return false;
  // A value too large, or one that does not convert exactly, is not read.
  out->size = 0;
  if (!Fits(*scratch) || !DecodeUtf16(scratch->data, scratch->size, out, true)) {
    out->size = out->capacity + 1;
  }
  return true;
}

// Splits a value line `"Name"=data` or `@=data` into its name ("" for the default value)
// and its data text.
bool ParseValueLine(Text line, Sink* name, Text* data) {
  if (line.size > 0 && line.data[0] == '@') {
    name->size = 0;
    line = Slice(line, 1);
  } else if (!ParseQuoted(&line, name)) {
    return false;
  }
  line = Trim(line);
  if (line.size == 0 || line.data[0] != '=') return false;
  *data = Trim(Slice(line, 1));
  return true;
}

// True when the data of a value line goes on over the following lines: a hex list whose
// line ends in a backslash.
bool IsContinued(Text data) {
  return StartsWithText(data, "hex") && data.data[data.size - 1] == '\\';
}

// Joins the pieces of a continued hex list into joined (room for data and all of *rest),
// taking its lines off *rest. Returns the data to parse.
Text JoinContinuations(Text data, Text* rest, Sink* joined) {
  joined->size = 0;
  for (size_t i = 0; i + 1 < data.size; ++i) Put(joined, static_cast<unsigned char>(data.data[i]));
  for (bool more = true; more;) {
    Text next = NextLine(rest);
    more = next.size > 0 && next.data[next.size - 1] == '\\';
    if (more) --next.size;
    for (size_t i = 0; i < next.size; ++i) Put(joined, static_cast<unsigned char>(next.data[i]));
  }
  return Held(*joined);
}

// True when deleting key `deleted` removes key `key` (the same key or one below it).
bool DeletesKey(Text deleted, Text key) {
  if (deleted.size == 0 || !SameText(Slice(key, 0, deleted.size), deleted)) return false;
  return key.size == deleted.size || key.data[deleted.size] == '\\';
}

}  // namespace

int FindRegFileValue(const char* text, size_t size, unsigned long hive, const char* keyPath,
                     const char* valueName, unsigned long* type, unsigned char* data,
                     size_t capacity, size_t* dataSize) {
  if (text == nullptr) size = 0;
  Block storage;
  Text rest;
  if (!DecodeFile(text, size, &storage, &rest)) return 0;
  const Text header = NextLine(&rest);
  const bool version5 = SameBytes(header, "Windows Registry Editor Version 5.00");
  if (!version5 && !SameBytes(header, "REGEDIT4")) return 0;

  // One block for the value found, the one being parsed, the UTF-16 scratch and the name
  // of the line read (a longer one cannot match); joined lines get theirs when they come.
  const Text key = TextOf(keyPath);
  const Text wanted = TextOf(valueName);
  const size_t limit = (SIZE_MAX - wanted.size - 2) / 4;
  if (capacity > limit) capacity = limit;  // more than any value can need
  Block memory;
  Block joinedMemory;
  if (!memory.Allocate(4 * capacity + 2 + wanted.size)) return 0;
  Sink found{memory.data, capacity, 0};
  Sink parsed{found.data + capacity, capacity, 0};
  Sink scratch{parsed.data + capacity, 2 * capacity + 2, 0};
  Sink name{scratch.data + scratch.capacity, wanted.size, 0};
  Sink joined{nullptr, 0, 0};

  bool inKey = false;  // the current section is the key asked for
  bool isFound = false;
  unsigned long foundType = 0;
  while (rest.size > 0) {
    const Text line = NextLine(&rest);
    if (line.size == 0 || line.data[0] == ';') continue;
    if (line.data[0] == '[') {
      bool remove = false;
      unsigned long sectionHive = 0;
      Text path;
      const bool ok = ParseSection(line, &remove, &sectionHive, &path);
      inKey = ok && !remove && sectionHive == hive && SameText(path, key);
      if (ok && remove && sectionHive == hive && DeletesKey(path, key)) isFound = false;
      continue;
    }
    Text valueText;
    if (!ParseValueLine(line, &name, &valueText)) continue;
    if (IsContinued(valueText)) {
      // The first continued list gets room for the rest of the file, all any can need.
      if (joined.data == nullptr) {
        if (!joinedMemory.Allocate(valueText.size + rest.size)) return 0;
        joined = Sink{joinedMemory.data, valueText.size + rest.size, 0};
      }
      valueText = JoinContinuations(valueText, &rest, &joined);
    }
    if (!inKey || !Fits(name) || !SameText(Held(name), wanted)) continue;
    unsigned long parsedType = 0;
    if (SameBytes(valueText, "-")) {
      isFound = false;
    } else if (ParseData(valueText, version5, &parsedType, &parsed, &scratch)) {
      isFound = true;
      foundType = parsedType;
      const Sink swapped = found;
      found = parsed;
      parsed = swapped;
    }
  }
  if (!isFound || !Fits(found)) return 0;
  if (found.size > 0) memcpy(data, found.data, found.size);
  if (type != nullptr) *type = foundType;
  if (dataSize != nullptr) *dataSize = found.size;
  return 1;
}
