// Reading values out of a registry export file (regedit's text format); the host's registry.
//
// The file is decoded to UTF-8 lines first (a UTF-16LE file is converted, any other is
// taken byte for byte), then read top to bottom the way regedit imports it: only the one
// value asked for is tracked, so later definitions and deletions simply overwrite it.
// Everything is bounded by the given size; no input makes it read outside text[0..size).
#include "platform/posix/reg_file.h"

#include <string_view>

#include "platform/platform.h"

namespace {

using Text = std::string_view;

const unsigned long kRegistryBinary = 3;
const unsigned long kRegistryMultiString = 7;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b are the same text in any ASCII letter case.
bool SameText(Text a, Text b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithText(Text s, Text prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

Text Trim(Text s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

void AppendUtf8(unsigned long c, std::string* out) {
  const int tail = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;  // continuation bytes
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out->push_back(static_cast<char>(kLead[tail] | (c >> (6 * tail))));
  for (int i = tail - 1; i >= 0; --i)
    out->push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
}

// Converts UTF-16LE bytes to UTF-8, keeping every code unit present (a NUL stays a NUL).
// An odd last byte is dropped; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const unsigned char* bytes, size_t size) {
  std::string out;
  const size_t units = size / 2;
  auto unit = [bytes](size_t i) {
    return bytes[2 * i] | static_cast<unsigned long>(bytes[2 * i + 1]) << 8;
  };
  for (size_t i = 0; i < units; ++i) {
    unsigned long c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(c, &out);
  }
  return out;
}

// The file's text as UTF-8 (or ANSI) bytes without a byte order mark; a UTF-16LE file is
// converted into *storage.
Text DecodeFile(const char* text, size_t size, std::string* storage) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    *storage = Utf16ToUtf8(bytes + 2, size - 2);
    return *storage;
  }
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return Text(text + 3, size - 3);
  return Text(text, size);
}

// Takes the next line (LF or CRLF ended) off *rest, without surrounding blanks.
Text NextLine(Text* rest) {
  const size_t end = rest->find('\n');
  const Text line = rest->substr(0, end);
  rest->remove_prefix(end == Text::npos ? rest->size() : end + 1);
  return Trim(line);
}

// Parses "[HIVE\key\path]" or "[-HIVE\key\path]" (the latter deletes the key).
bool ParseSection(Text line, bool* remove, unsigned long* hive, Text* path) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  Text inner = line.substr(1, line.size() - 2);
  *remove = !inner.empty() && inner.front() == '-';
  if (*remove) inner.remove_prefix(1);
  const size_t slash = inner.find('\\');
  const Text hiveName = inner.substr(0, slash);
  *path = slash == Text::npos ? Text() : inner.substr(slash + 1);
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
    if (SameText(hiveName, h.name) || (h.shortName != nullptr && SameText(hiveName, h.shortName))) {
      *hive = h.hive;
      return true;
    }
  }
  return false;
}

// Parses a quoted string with \\ and \" escapes off the front of *s (any other backslash
// is kept as it is). False when it does not start with a quote or has no closing one.
bool ParseQuoted(Text* s, std::string* out) {
  if (s->empty() || s->front() != '"') return false;
  out->clear();
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s->size() && ((*s)[i + 1] == '\\' || (*s)[i + 1] == '"'))
      c = (*s)[++i];
    out->push_back(c);
  }
  return false;
}

// Parses 1 to 8 hex digits, nothing else.
bool ParseHexNumber(Text s, unsigned long* value) {
  if (s.empty() || s.size() > 8) return false;
  *value = 0;
  for (char c : s) {
    const char l = Lower(c);
    const int digit = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<unsigned long>(digit);
  }
  return true;
}

// Parses a list of hex bytes "01,ab,2" (blanks allowed around each) into *out.
bool ParseHexList(Text s, std::string* out) {
  out->clear();
  if (Trim(s).empty()) return true;
  for (;;) {
    const size_t comma = s.find(',');
    const Text item = Trim(s.substr(0, comma));
    unsigned long byte = 0;
    if (item.size() > 2 || !ParseHexNumber(item, &byte)) return false;
    out->push_back(static_cast<char>(byte));
    if (comma == Text::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Parses the data right of '=' into a type and the bytes RegQueryValueExA would store.
bool ParseData(Text s, bool version5, unsigned long* type, std::string* out) {
  if (!s.empty() && s.front() == '"') {
    if (!ParseQuoted(&s, out) || !Trim(s).empty()) return false;
    out->push_back('\0');
    *type = kRegistryString;
    return true;
  }
  if (StartsWithText(s, "dword:")) {
    unsigned long value = 0;
    if (!ParseHexNumber(Trim(s.substr(6)), &value)) return false;
    out->clear();
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    *type = kRegistryDword;
    return true;
  }
  if (StartsWithText(s, "hex:")) {
    *type = kRegistryBinary;
    return ParseHexList(s.substr(4), out);
  }
  const size_t close = s.find("):");
  if (!StartsWithText(s, "hex(") || close == Text::npos ||
      !ParseHexNumber(s.substr(4, close - 4), type) || !ParseHexList(s.substr(close + 2), out)) {
    return false;
  }
  // A "Version 5.00" file holds the strings of hex(1), hex(2) and hex(7) as UTF-16LE.
  if (version5 && (*type == kRegistryString || *type == kRegistryExpandString ||
                   *type == kRegistryMultiString)) {
    *out = Utf16ToUtf8(reinterpret_cast<const unsigned char*>(out->data()), out->size());
  }
  return true;
}

// Splits a value line `"Name"=data` or `@=data` into its name ("" for the default value)
// and its data text.
bool ParseValueLine(Text line, std::string* name, Text* data) {
  if (!line.empty() && line.front() == '@') {
    name->clear();
    line.remove_prefix(1);
  } else if (!ParseQuoted(&line, name)) {
    return false;
  }
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  *data = Trim(line.substr(1));
  return true;
}

// A hex list goes on over the following lines while a line ends in a backslash; joins
// the pieces into *joined.
Text JoinContinuations(Text data, Text* rest, std::string* joined) {
  if (!StartsWithText(data, "hex") || data.back() != '\\') return data;
  joined->assign(data.data(), data.size() - 1);
  for (bool more = true; more;) {
    Text next = NextLine(rest);
    more = !next.empty() && next.back() == '\\';
    if (more) next.remove_suffix(1);
    joined->append(next.data(), next.size());
  }
  return *joined;
}

// True when deleting key `deleted` removes key `key` (the same key or one below it).
bool DeletesKey(Text deleted, Text key) {
  if (deleted.empty() || !StartsWithText(key, deleted)) return false;
  return key.size() == deleted.size() || key[deleted.size()] == '\\';
}

}  // namespace

int FindRegFileValue(const char* text, size_t size, unsigned long hive, const char* keyPath,
                     const char* valueName, unsigned long* type, std::string* data) {
  if (text == nullptr) size = 0;
  std::string storage;
  Text rest = DecodeFile(text, size, &storage);
  const Text header = NextLine(&rest);
  const bool version5 = header == "Windows Registry Editor Version 5.00";
  if (!version5 && header != "REGEDIT4") return 0;

  const Text key = keyPath != nullptr ? keyPath : "";
  const Text wanted = valueName != nullptr ? valueName : "";
  bool inKey = false;  // the current section is the key asked for
  bool found = false;
  unsigned long foundType = 0;
  std::string foundData, name, joined, parsed;
  while (!rest.empty()) {
    const Text line = NextLine(&rest);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      bool remove = false;
      unsigned long sectionHive = 0;
      Text path;
      const bool ok = ParseSection(line, &remove, &sectionHive, &path);
      inKey = ok && !remove && sectionHive == hive && SameText(path, key);
      if (ok && remove && sectionHive == hive && DeletesKey(path, key)) found = false;
      continue;
    }
    Text valueText;
    if (!ParseValueLine(line, &name, &valueText)) continue;
    valueText = JoinContinuations(valueText, &rest, &joined);
    if (!inKey || !SameText(name, wanted)) continue;
    unsigned long parsedType = 0;
    if (valueText == "-") {
      found = false;
    } else if (ParseData(valueText, version5, &parsedType, &parsed)) {
      found = true;
      foundType = parsedType;
      foundData.swap(parsed);
    }
  }
  if (!found) return 0;
  if (type != nullptr) *type = foundType;
  if (data != nullptr) data->swap(foundData);
  return 1;
}
