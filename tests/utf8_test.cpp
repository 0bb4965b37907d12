// UTF-8 and UTF-16 text: well-formedness, lengths in UTF-16 units, conversions both ways.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

struct TextCase {
  const char* what;
  std::string bytes;
  int valid;
  size_t units;  // Utf16Length
};

const TextCase kTexts[] = {
    {"empty", "", 1, 0},
    {"ASCII", "C:\\Games\\QV\\", 1, 12},
    {"accented, two bytes a letter", "D:\\\xC3\x89t\xC3\xA9", 1, 6},
    {"Cyrillic", "\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B", 1, 4},
    {"Chinese, three bytes a letter", "\xE6\xB8\xB8\xE6\x88\x8F", 1, 2},
    {"beyond 16 bits: four bytes, two units", "\xF0\x9D\x84\x9E", 1, 2},
    {"highest code point", "\xF4\x8F\xBF\xBF", 1, 2},
    {"windows-1252 text", "D:\\\xC9t\xE9", 0, 6},
    {"overlong slash, two bytes", "\xC0\xAF", 0, 2},
    {"overlong, three bytes", "\xE0\x80\xAF", 0, 3},
    {"overlong, four bytes", "\xF0\x80\x80\xAF", 0, 4},
    {"encoded high surrogate", "\xED\xA0\x80", 0, 3},
    {"encoded low surrogate", "\xED\xBF\xBF", 0, 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 4},
    {"lead byte F5", "\xF5\x80\x80\x80", 0, 4},
    {"lone continuation byte", "a\x80z", 0, 3},
    {"sequence cut short at the end", "a\xE2\x82", 0, 3},
    // Kept as written: clang-format splits adjacent literals, and a hex escape needs them.
    // clang-format off
    {"sequence cut short by ASCII", "\xE2\x82" "A", 0, 3},
    // clang-format on
};

TEST(Utf8, TellsWellFormedTextAndCountsItsUnits) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.valid, IsValidUtf8(c.bytes.data(), c.bytes.size()));
    // Utf16Length reads up to the terminator while IsValidUtf8 takes a size; no case holds a NUL,
    // so both see the same bytes.
    EXPECT_EQ(c.units, Utf16Length(c.bytes.c_str()));
  }
}

TEST(Utf8, ConvertsToUtf16AndBackUnchanged) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.what);
    char16_t units[32];
    // Invalid text must be refused, so only valid text reaches the round trip; 32 units hold the
    // longest case, 12 units and the terminator.
    ASSERT_EQ(c.valid, Utf8ToUtf16(c.bytes.c_str(), units, 32));
    if (!c.valid) continue;
    size_t count = 0;
    while (units[count] != u'\0') ++count;
    EXPECT_EQ(c.units, count);
    char back[64];
    // 99 is no possible length here, so the check shows the call set it.
    size_t length = 99;
    ASSERT_EQ(1, Utf16ToUtf8(units, count, back, sizeof back, &length));
    EXPECT_EQ(c.bytes, std::string(back, length));
    // The terminator lands after length, which counts only the text.
    EXPECT_EQ('\0', back[length]);
  }
}

// U+1D11E less 0x10000 is 0xD11E; its top ten bits, 0x34, added to 0xD800 give 0xD834, and its low
// ten, 0x11E, added to 0xDC00 give 0xDD1E.
TEST(Utf8, WritesSurrogatePairsForCodePointsBeyond16Bits) {
  char16_t units[4];
  ASSERT_EQ(1, Utf8ToUtf16("\xF0\x9D\x84\x9E", units, 4));
  EXPECT_EQ(0xD834, units[0]);
  EXPECT_EQ(0xDD1E, units[1]);
  EXPECT_EQ(0, units[2]);
}

struct WideCase {
  const char* what;
  std::u16string units;
  int ok;
  std::string bytes;
};

// Units are passed with a count, so a NUL in the middle converts like any unit; a high surrogate
// counts only when a low one follows it directly, while U+FFFF, a noncharacter, still converts.
const WideCase kWide[] = {
    {"a NUL stays a NUL", std::u16string(u"ab\0c", 4), 1, std::string("ab\0c", 4)},
    {"pair", u"\xD834\xDD1E", 1, "\xF0\x9D\x84\x9E"},
    {"lone high surrogate at the end", u"a\xD834", 0, ""},
    // Kept as written: clang-format splits adjacent literals, and a hex escape needs them.
    // clang-format off
    {"high surrogate before a letter", u"\xD834" u"a", 0, ""},
    {"lone low surrogate", u"\xDD1E" u"a", 0, ""},
    // clang-format on
    {"two high surrogates", u"\xD834\xD834\xDD1E", 0, ""},
    {"U+FFFF is a letter", u"\xFFFF", 1, "\xEF\xBF\xBF"},
};

TEST(Utf8, ConvertsUtf16UnitForUnitAndRefusesUnpairedSurrogates) {
  for (const WideCase& c : kWide) {
    SCOPED_TRACE(c.what);
    char buffer[16];
    size_t length = 0;
    ASSERT_EQ(c.ok, Utf16ToUtf8(c.units.data(), c.units.size(), buffer, sizeof buffer, &length));
    if (c.ok) {
      EXPECT_EQ(c.bytes, std::string(buffer, length));
    }
  }
}

// Each capacity counts the terminator: "Жa" needs 3 units, or 4 bytes back, and the pair 5 bytes;
// one less refuses the whole conversion, and an empty text fails with capacity 0 since no
// terminator fits.
TEST(Utf8, ConversionsRefuseWhatDoesNotFitWithItsTerminator) {
  // "Жa": three UTF-8 bytes, two UTF-16 units.
  char16_t units[3];
  // clang-format off
  EXPECT_EQ(0, Utf8ToUtf16("\xD0\x96" "a", units, 2));
  EXPECT_EQ(1, Utf8ToUtf16("\xD0\x96" "a", units, 3));
  // clang-format on
  EXPECT_EQ(0, Utf8ToUtf16("", units, 0));
  char buffer[4];
  size_t length = 0;
  EXPECT_EQ(0, Utf16ToUtf8(units, 2, buffer, 3, &length));
  EXPECT_EQ(1, Utf16ToUtf8(units, 2, buffer, 4, &length));
  EXPECT_EQ(3u, length);
  // A four-byte letter is not split to fill the space left.
  char16_t pair[] = {0xD834, 0xDD1E};
  char small[5];
  EXPECT_EQ(0, Utf16ToUtf8(pair, 2, small, 4, &length));
  EXPECT_EQ(1, Utf16ToUtf8(pair, 2, small, 5, &length));
}

}  // namespace
