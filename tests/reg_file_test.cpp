// Tests of FindRegFileValue, the reader of registry export files.
#include "platform/posix/reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

using namespace std::string_literals;

namespace {

const unsigned long kHklm = kHiveLocalMachine;
const char kKey[] = "SOFTWARE\\Amberlode\\QuorVale";

// How a test file is written around its body (whose lines end in "\n").
enum Form {
  kV5Utf16,    // "Version 5.00", UTF-16LE with BOM, CRLF: what regedit writes
  kV5Utf8,     // "Version 5.00" header, UTF-8 without BOM, LF
  kV5Utf8Bom,  // "Version 5.00" header, UTF-8 with BOM, CRLF
  kV4,         // "REGEDIT4", ANSI, CRLF
  kRaw,        // the body alone, as it is
};

std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\r\n" : std::string(1, c);
  return out;
}

// UTF-8 to UTF-16LE with a byte order mark (the test's UTF-8 is well formed).
std::string Utf16File(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int tail = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    unsigned long c = tail == 0 ? b : b & (0x3F >> tail);
    for (int k = 1; k <= tail; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += tail + 1;
    std::vector<unsigned long> units = {c};
    if (c >= 0x10000) units = {0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)};
    for (unsigned long u : units) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
  }
  return out;
}

std::string MakeFile(Form form, const std::string& body) {
  const std::string v5 = "Windows Registry Editor Version 5.00\n\n" + body;
  switch (form) {
    case kV5Utf16:
      return Utf16File(WithCrlf(v5));
    case kV5Utf8:
      return v5;
    case kV5Utf8Bom:
      return "\xEF\xBB\xBF" + WithCrlf(v5);
    case kV4:
      return WithCrlf("REGEDIT4\n\n" + body);
    case kRaw:
      break;
  }
  return body;
}

// Looks the value up in a copy of file that has exactly its size, so that ASan sees any
// read past the end, into a buffer of capacity bytes (by default room for any value of
// the file); *data gets the bytes stored only when it is found.
int Find(const std::string& file, unsigned long hive, const char* key, const char* value,
         unsigned long* type, std::string* data, size_t capacity = 0) {
  const std::vector<char> exact(file.begin(), file.end());
  if (capacity == 0) capacity = 2 * file.size() + 1;
  std::vector<unsigned char> buffer(capacity);
  size_t stored = 0;
  const int found = FindRegFileValue(exact.data(), exact.size(), hive, key, value, type,
                                     buffer.data(), capacity, &stored);
  if (found) data->assign(buffer.begin(), buffer.begin() + static_cast<long>(stored));
  return found;
}

// The usual file: what the installer leaves in the registry.
const char kUsual[] = R"([HKEY_LOCAL_MACHINE\SOFTWARE\Amberlode\QuorVale]
"InstallDir"="C:\\Program Files\\Amberlode\\QuorVale"
"CDDir"="D:\\"
)";

struct Case {
  const char* what;
  Form form;
  const char* body;
  unsigned long hive;
  const char* key;
  const char* value;  // may be null: the default value
  bool found;
  unsigned long type;
  std::string bytes;
};

const Case kCases[] = {
    // The usual values, in every form of file.
    {"install dir utf16", kV5Utf16, kUsual, kHklm, kKey, "InstallDir", true, 1,
     "C:\\Program Files\\Amberlode\\QuorVale\0"s},
    {"cd dir utf16", kV5Utf16, kUsual, kHklm, kKey, "CDDir", true, 1, "D:\\\0"s},
    {"cd dir utf8 lf", kV5Utf8, kUsual, kHklm, kKey, "CDDir", true, 1, "D:\\\0"s},
    {"cd dir utf8 bom", kV5Utf8Bom, kUsual, kHklm, kKey, "CDDir", true, 1, "D:\\\0"s},
    {"install dir regedit4", kV4, kUsual, kHklm, kKey, "InstallDir", true, 1,
     "C:\\Program Files\\Amberlode\\QuorVale\0"s},
    // Names in any letter case; short hive names.
    {"key and value case", kV5Utf16,
     "[HKEY_LOCAL_MACHINE\\software\\amberlode\\quorvale]\n\"cddir\"=\"E:\\\\\"\n", kHklm, kKey,
     "CDDIR", true, 1, "E:\\\0"s},
    {"short hive", kV5Utf8, "[HKLM\\SOFTWARE\\Amberlode\\QuorVale]\n\"CDDir\"=\"F:\"\n", kHklm,
     kKey, "CDDir", true, 1, "F:\0"s},
    {"current user", kV4, "[hkcu\\Software\\Q]\n\"A\"=\"u\"\n", kHiveCurrentUser, "Software\\Q",
     "A", true, 1, "u\0"s},
    {"dyn data", kV4, "[HKEY_DYN_DATA\\Q]\n\"A\"=\"d\"\n", kHiveDynData, "Q", "A", true, 1, "d\0"s},
    // The default value, asked for by null and by "".
    {"default by null", kV5Utf16, "[HKEY_CLASSES_ROOT\\.qv]\n@=\"QuorVale.File\"\n",
     kHiveClassesRoot, ".qv", nullptr, true, 1, "QuorVale.File\0"s},
    {"default by empty", kV4, "[HKEY_CLASSES_ROOT\\.qv]\n@=\"QuorVale.File\"\n", kHiveClassesRoot,
     ".qv", "", true, 1, "QuorVale.File\0"s},
    {"default is not named", kV4, "[HKEY_CLASSES_ROOT\\.qv]\n\"Other\"=\"x\"\n", kHiveClassesRoot,
     ".qv", nullptr, false, 0, ""},
    {"empty string", kV5Utf16, "[HKLM\\K]\n\"E\"=\"\"\n", kHklm, "K", "E", true, 1, "\0"s},
    // Escapes in names and in text; blanks around '='.
    {"escapes", kV5Utf16, "[HKLM\\K]\n\"Say \\\"hi\\\"\\\\\" = \"a\\\\b\\\"c\\n\"\n", kHklm, "K",
     "say \"HI\"\\", true, 1, "a\\b\"c\\n\0"s},
    // Typed data.
    {"dword", kV5Utf16, "[HKLM\\K]\n\"Count\"=dword:0000002a\n", kHklm, "K", "Count", true, 4,
     "\x2a\0\0\0"s},
    {"dword max", kV4, "[HKLM\\K]\n\"Count\"=dword:FFFFFFFE\n", kHklm, "K", "Count", true, 4,
     "\xfe\xff\xff\xff"s},
    {"binary", kV5Utf16, "[HKLM\\K]\n\"Bin\"=hex:01,02,ff\n", kHklm, "K", "Bin", true, 3,
     "\x01\x02\xff"s},
    {"none empty", kV5Utf16, "[HKLM\\K]\n\"N\"=hex(0):\n", kHklm, "K", "N", true, 0, ""},
    {"expand utf16", kV5Utf16, "[HKLM\\K]\n\"P\"=hex(2):25,00,41,00,25,00,00,00\n", kHklm, "K", "P",
     true, 2, "%A%\0"s},
    {"hex1 no nul v5", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):41,00,42,00\n", kHklm, "K", "S", true, 1,
     "AB"},
    {"hex1 nul v5", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):41,00,42,00,00,00\n", kHklm, "K", "S", true,
     1, "AB\0"s},
    {"hex1 odd byte: not a string", kV5Utf8, "[HKLM\\K]\n\"S\"=hex(1):41,00,42\n", kHklm, "K", "S",
     false, 0, ""},
    {"hex2 odd byte: not a string", kV5Utf8, "[HKLM\\K]\n\"S\"=hex(2):41,00,42\n", kHklm, "K", "S",
     false, 0, ""},
    {"hex1 no nul v4", kV4, "[HKLM\\K]\n\"S\"=hex(1):41,42\n", kHklm, "K", "S", true, 1, "AB"},
    {"hex1 nul v4", kV4, "[HKLM\\K]\n\"S\"=hex(1):41,42,00\n", kHklm, "K", "S", true, 1, "AB\0"s},
    {"multi utf16", kV5Utf16, "[HKLM\\K]\n\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n", kHklm, "K",
     "M", true, 7, "a\0b\0\0"s},
    {"hex4 stays raw", kV5Utf16, "[HKLM\\K]\n\"D\"=hex(4):2a,00,00,00\n", kHklm, "K", "D", true, 4,
     "\x2a\0\0\0"s},
    // Non-ASCII text becomes UTF-8.
    {"utf16 text e acute", kV5Utf16, "[HKLM\\K\\Caf\xC3\xA9]\n\"Caf\xC3\xA9\"=\"caf\xC3\xA9\"\n",
     kHklm, "K\\Caf\xC3\xA9", "Caf\xC3\xA9", true, 1, "caf\xC3\xA9\0"s},
    {"utf16 surrogate pair", kV5Utf16, "[HKLM\\K]\n\"S\"=\"\xF0\x9F\x98\x80\"\n", kHklm, "K", "S",
     true, 1, "\xF0\x9F\x98\x80\0"s},
    {"hex1 e acute", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):e9,00\n", kHklm, "K", "S", true, 1,
     "\xC3\xA9"},
    {"lone high surrogate: not a string", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):00,d8,41,00\n", kHklm,
     "K", "S", false, 0, ""},
    {"lone low surrogate: not a string", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):41,00,1e,dd\n", kHklm,
     "K", "S", false, 0, ""},
    {"surrogate pair", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):34,d8,1e,dd\n", kHklm, "K", "S", true, 1,
     "\xF0\x9D\x84\x9E"},
    {"utf16 text U+10FFFD", kV5Utf16, "[HKLM\\K]\n\"S\"=\"\xF4\x8F\xBF\xBD\"\n", kHklm, "K", "S",
     true, 1, "\xF4\x8F\xBF\xBD\0"s},
    {"hex1 U+10FFFD", kV5Utf16, "[HKLM\\K]\n\"S\"=hex(1):ff,db,fd,df,00,00\n", kHklm, "K", "S",
     true, 1, "\xF4\x8F\xBF\xBD\0"s},
    // A lone surrogate in a UTF-16 file (written here in UTF-8's form for its number).
    {"quoted lone high surrogate: not read", kV5Utf16, "[HKLM\\K]\n\"S\"=\"D:\\\\\xED\xA0\x80\"\n",
     kHklm, "K", "S", false, 0, ""},
    {"quoted lone low surrogate: not read", kV5Utf16, "[HKLM\\K]\n\"S\"=\"\xED\xB4\x9Ex\"\n", kHklm,
     "K", "S", false, 0, ""},
    {"lone surrogate elsewhere: value read", kV5Utf16,
     "; \xED\xA0\x80\n[HKLM\\K]\n\"\xED\xB0\x80\"=\"x\"\n\"S\"=\"s\"\n", kHklm, "K", "S", true, 1,
     "s\0"s},
    {"lone surrogate then a good line: the good value", kV5Utf16,
     "[HKLM\\K]\n\"S\"=\"\xED\xA0\x80\"\n\"S\"=\"ok\"\n", kHklm, "K", "S", true, 1, "ok\0"s},
    {"ansi bytes kept", kV4, "[HKLM\\K]\n\"S\"=\"caf\xE9\"\n", kHklm, "K", "S", true, 1,
     "caf\xE9\0"s},
    // A hex list over several lines.
    {"continuation", kV5Utf16,
     "[HKLM\\K]\n\"P\"=hex(2):43,00,3a,00,\\\n  5c,00,\\\n\t51,00,00,00\n\"Q\"=\"q\"\n", kHklm, "K",
     "P", true, 2, "C:\\Q\0"s},
    {"after continuation", kV4, "[HKLM\\K]\n\"P\"=hex:01,\\\n  02\n\"Q\"=\"q\"\n", kHklm, "K", "Q",
     true, 1, "q\0"s},
    {"continuation at end of file", kV4, "[HKLM\\K]\n\"P\"=hex:01,\\", kHklm, "K", "P", false, 0,
     ""},
    // Import semantics: deletions and redefinitions, in order.
    {"value deleted", kV5Utf16, "[HKLM\\K]\n\"A\"=\"1\"\n\"a\"=-\n", kHklm, "K", "A", false, 0, ""},
    {"value deleted then set", kV5Utf16, "[HKLM\\K]\n\"A\"=\"1\"\n\"A\"=-\n\"A\"=\"2\"\n", kHklm,
     "K", "A", true, 1, "2\0"s},
    {"key deleted", kV5Utf16, "[HKLM\\K\\Q]\n\"A\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\k\\q]\n", kHklm,
     "K\\Q", "A", false, 0, ""},
    {"parent key deleted", kV5Utf16, "[HKLM\\K\\Q]\n\"A\"=\"1\"\n[-HKLM\\K]\n", kHklm, "K\\Q", "A",
     false, 0, ""},
    {"sibling deleted", kV5Utf16, "[HKLM\\K\\Q]\n\"A\"=\"1\"\n[-HKLM\\K\\Qu]\n[-HKCU\\K\\Q]\n",
     kHklm, "K\\Q", "A", true, 1, "1\0"s},
    {"values under a deletion ignored", kV4, "[HKLM\\K]\n\"A\"=\"1\"\n[-HKLM\\K]\n\"A\"=\"x\"\n",
     kHklm, "K", "A", false, 0, ""},
    {"key deleted then set", kV4, "[HKLM\\K]\n\"A\"=\"1\"\n[-HKLM\\K]\n[HKLM\\K]\n\"A\"=\"2\"\n",
     kHklm, "K", "A", true, 1, "2\0"s},
    {"later wins", kV5Utf16,
     "[HKLM\\K]\n\"A\"=\"1\"\n[HKLM\\Other]\n\"A\"=\"o\"\n[hklm\\k]\n\"a\"=dword:00000002\n", kHklm,
     "K", "A", true, 4, "\x02\0\0\0"s},
    // Missing things.
    {"missing key", kV5Utf16, kUsual, kHklm, "SOFTWARE\\Amberlode", "CDDir", false, 0, ""},
    {"subkey is not the key", kV5Utf16, kUsual, kHklm, "SOFTWARE\\Amberlode\\QuorVale\\Sub",
     "CDDir", false, 0, ""},
    {"missing value", kV5Utf16, kUsual, kHklm, kKey, "CDDir2", false, 0, ""},
    {"wrong hive", kV5Utf16, kUsual, kHiveCurrentUser, kKey, "CDDir", false, 0, ""},
    // Not an export file.
    {"no header", kRaw, kUsual, kHklm, kKey, "CDDir", false, 0, ""},
    {"wrong version", kRaw, "REGEDIT5\n[HKLM\\K]\n\"A\"=\"1\"\n", kHklm, "K", "A", false, 0, ""},
    {"header not first", kRaw, "\nREGEDIT4\n[HKLM\\K]\n\"A\"=\"1\"\n", kHklm, "K", "A", false, 0,
     ""},
    {"empty file", kRaw, "", kHklm, "K", "A", false, 0, ""},
    // Malformed lines are skipped, the rest is read.
    {"comment", kV4, "[HKLM\\K]\n;\"A\"=\"1\"\n", kHklm, "K", "A", false, 0, ""},
    {"bad lines skipped", kV5Utf16,
     "[HKLM\\K]\n\"A\"=\"2\"\n"
     "\"A\"=\"open\n\"A\" \"x\"\n\"A\"=\"x\" tail\n\"A\"=str:\"x\"\n\"A\n"
     "\"A\"=dword:zz\n\"A\"=dword:123456789\n\"A\"=hex:1,,2\n\"A\"=hex:100\n\"A\"=hex(x):00\n",
     kHklm, "K", "A", true, 1, "2\0"s},
    {"open quote, then hex(1) v5", kV5Utf16,
     "[HKLM\\K]\n\"A\"=\"a broken value\n\"A\"=hex(1):41,00,42,00,00,00\n", kHklm, "K", "A", true,
     1, "AB\0"s},
    {"open quote, then hex(1) v4", kV4,
     "[HKLM\\K]\n\"A\"=\"a broken value\n\"A\"=hex(1):41,42,00\n", kHklm, "K", "A", true, 1,
     "AB\0"s},
    {"open quote, then hex(1) utf8", kV5Utf8,
     "[HKLM\\K]\n\"A\"=\"a broken value\n\"A\"=hex(1):41,00,00,00\n", kHklm, "K", "A", true, 1,
     "A\0"s},
    {"bad section ends the key", kV4,
     "[HKLM\\K]\n\"A\"=\"1\"\n[HKEY_NOWHERE\\K]\n\"A\"=\"2\"\n[HKLM\\K\n\"A\"=\"3\"\n", kHklm, "K",
     "A", true, 1, "1\0"s},
    {"whole hive is not deleted", kV4, "[HKLM\\K]\n\"A\"=\"1\"\n[-HKLM]\n", kHklm, "K", "A", true,
     1, "1\0"s},
};

TEST(RegFileTest, FindsValuesAsQueryRegistryValueStoresThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    unsigned long type = 99;
    std::string data = "untouched";
    const int found = Find(MakeFile(c.form, c.body), c.hive, c.key, c.value, &type, &data);
    EXPECT_EQ(found, c.found ? 1 : 0);
    if (c.found) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(data, c.bytes);
    } else {
      EXPECT_EQ(type, 99UL);
      EXPECT_EQ(data, "untouched");
    }
  }
}

// Every prefix of a file, and the file with garbage in it, is read without a crash (run
// under ASan to see that nothing is read outside the text).
TEST(RegFileTest, SurvivesTruncatedAndGarbageFiles) {
  const std::string body = std::string(kUsual) +
                           "\"P\"=hex(2):43,00,\\\n  3a,00\n\"D\"=dword:00000001\n[-HKLM\\X]\n";
  for (Form form : {kV5Utf16, kV5Utf8Bom, kV4}) {
    const std::string file = MakeFile(form, body);
    for (size_t n = 0; n <= file.size(); ++n) {
      for (const char* value : {"InstallDir", "P", "D"}) {
        unsigned long type = 0;
        std::string data;
        Find(file.substr(0, n), kHklm, kKey, value, &type, &data);
      }
    }
    unsigned long type = 0;
    std::string data;
    EXPECT_EQ(Find(file, kHklm, kKey, "D", &type, &data), 1);
    EXPECT_EQ(data, "\x01\0\0\0"s);
  }
  const char kAlphabet[] = "[]\\\"=@-;,:(hex)01\xFF\xFE\r\n\t ";
  std::string garbage = MakeFile(kV5Utf8, "");
  for (unsigned i = 0; i < 4096; ++i)
    garbage += kAlphabet[(i * 2654435761u >> 7) % (sizeof kAlphabet - 1)];
  for (const std::string& file :
       {garbage, "\xFF\xFE"s + garbage, "\xFF"s, "\xFF\xFE\x57"s, "\xEF\xBB"s}) {
    std::string data;
    unsigned long type = 0;
    EXPECT_EQ(Find(file, kHklm, "K", nullptr, &type, &data), 0);
  }
  EXPECT_EQ(FindRegFileValue(nullptr, 0, kHklm, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
}

// A value is read only when all the bytes RegQueryValueExA would store fit the buffer;
// an earlier definition that would fit does not stand in for a later one that does not.
TEST(RegFileTest, ReadsAValueOnlyWhenItFits) {
  struct {
    const char* what;
    const char* body;
    size_t fits;  // the bytes the value holds
  } kSizes[] = {
      {"string", "\"A\"=\"abc\"\n", 4},
      {"dword", "\"A\"=dword:00000001\n", 4},
      {"binary", "\"A\"=hex:01,02,03,04,05\n", 5},
      {"utf16 string", "\"A\"=hex(2):41,00,42,00,00,00\n", 3},
      {"e acute", "\"A\"=hex(1):e9,00,e9,00\n", 4},
      {"later definition", "\"A\"=\"x\"\n\"A\"=\"later\"\n", 6},
      {"continued list", "\"A\"=hex:01,\\\n  02,03\n", 3},
  };
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.what);
    const std::string file = MakeFile(kV5Utf16, std::string("[HKLM\\K]\n") + c.body);
    unsigned long type = 99;
    std::string data = "untouched";
    EXPECT_EQ(Find(file, kHklm, "K", "A", &type, &data, c.fits - 1), 0);
    EXPECT_EQ(type, 99UL);
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(Find(file, kHklm, "K", "A", &type, &data, c.fits), 1);
    EXPECT_EQ(data.size(), c.fits);
  }
}

}  // namespace
