// Reading one line at a time without reading past its line feed.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "launcher/line_reader.h"

namespace {

// In-memory byte source for ReadLine; next indexes the next byte to hand out, so after a call it
// equals the number of bytes ReadLine took, which the tests compare with the expected count to see
// that nothing past the line feed was read.
struct Input {
  std::string bytes;
  size_t next;
};

// ByteSource over an Input.
int NextByte(void* context, unsigned char* byte) {
  Input* input = static_cast<Input*>(context);
  // Returning 0 once every byte is handed out marks the end of input, which ends an unterminated
  // last line or gives kInputEnded when nothing was read.
  if (input->next == input->bytes.size()) return 0;
  *byte = static_cast<unsigned char>(input->bytes[input->next++]);
  return 1;
}

// capacity is the buffer size given to ReadLine, so it holds capacity - 1 characters and the
// terminator; consumed is how many bytes ReadLine must take, the whole line even when it is cut or
// refused.
struct LineCase {
  std::string input;
  size_t capacity;
  LineResult result;
  std::string line;
  size_t consumed;
};

// A carriage return is dropped only right before the line feed: "abc\r\r\n" keeps one "\r". With
// capacity 4, "abcd\nnext\n" gives "abc" and kLineTooLong, and 5 bytes consumed, so the next call
// starts at "next".
const LineCase kLines[] = {
    {"abc\nrest", 16, kLineRead, "abc", 4},
    {"abc\r\nrest", 16, kLineRead, "abc", 5},
    {"abc\r\r\n", 16, kLineRead, "abc\r", 6},
    {"a\rb\n", 16, kLineRead, "a\rb", 4},
    {"\n", 16, kLineRead, "", 1},
    {"\r\n", 16, kLineRead, "", 2},
    {"last", 16, kLineRead, "last", 4},
    {"last\r", 16, kLineRead, "last\r", 5},
    {"", 16, kInputEnded, "", 0},
    {"abc\n", 4, kLineRead, "abc", 4},
    {"abc\r\n", 4, kLineRead, "abc", 5},
    {"abcd\nnext\n", 4, kLineTooLong, "abc", 5},
    {"abc\r\r\n", 4, kLineTooLong, "abc", 6},
    {std::string(1000, 'x') + "\nnext", 260, kLineTooLong, std::string(259, 'x'), 1001},
    // A NUL byte anywhere refuses the line, which is still consumed whole.
    {std::string("a\0b\nnext", 9), 16, kLineRefused, "a", 4},
    {std::string("\0\n", 2), 16, kLineRefused, "", 2},
    {std::string("D:\\\0junk\r\n", 10), 16, kLineRefused, "D:\\", 10},
    {std::string("abcd\0\n", 6), 4, kLineRefused, "abc", 6},
};

TEST(ReadLine, StopsAtTheLineFeed) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.input);
    Input input{c.input, 0};
    char buffer[1024];
    // Filling with 'z' lets the last check catch a write into buffer[capacity], one byte past what
    // ReadLine was allowed.
    memset(buffer, 'z', sizeof buffer);
    ASSERT_EQ(c.result, ReadLine(NextByte, &input, buffer, c.capacity));
    EXPECT_STREQ(c.line.c_str(), buffer);
    EXPECT_EQ(c.consumed, input.next);
    EXPECT_EQ('z', buffer[c.capacity]) << "wrote past the capacity";
  }
}

TEST(ReadLine, ReadsLinesOneAfterAnother) {
  Input input{"one\r\ntwo\n\nthree", 0};
  char buffer[8];
  const char* expected[] = {"one", "two", "", "three"};
  for (const char* line : expected) {
    // Eight bytes fit the longest line, "three", with its terminator, so every call reads a whole
    // line.
    ASSERT_EQ(kLineRead, ReadLine(NextByte, &input, buffer, sizeof buffer));
    EXPECT_STREQ(line, buffer);
  }
  // After "three", which has no line feed, the next call finds no bytes and still leaves an empty
  // string in the buffer.
  EXPECT_EQ(kInputEnded, ReadLine(NextByte, &input, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

}  // namespace
