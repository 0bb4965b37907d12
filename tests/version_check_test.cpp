// The version file check, over real files in a scratch directory.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "version_check/version_check.h"

namespace {

// A scratch directory holding one version file; its text ends in a backslash.
class VersionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvver-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }
  // Makes the directory root_/relative (its parents too) holding version 10.37; returns
  // its text, ending in a backslash.
  std::string MakeVersionDir(const std::string& relative) {
    std::string path = root_;
    for (size_t at = 0; at <= relative.size();) {
      size_t slash = relative.find('/', at);
      if (slash == std::string::npos) slash = relative.size();
      path += "/" + relative.substr(at, slash - at);
      mkdir(path.c_str(), 0755);
      at = slash + 1;
    }
    FILE* file = fopen((path + "/quorvale.ver").c_str(), "wb");
    EXPECT_NE(nullptr, file);
    if (file != nullptr) {
      fputs("10.37", file);
      fclose(file);
    }
    return path + "\\";
  }
  void Write(const std::string& content) {
    FILE* file = fopen((root_ + "/quorvale.ver").c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
  }
  std::string Dir() const { return root_ + "\\"; }
  std::string root_;
};

struct ContentCase {
  const char* content;
  int matches;  // for version 10.37
};

// clang-format off
const ContentCase kContents[] = {
    {"10.37", 1},       {"10.37\n", 1},      {"10.37\r\n", 1},   {"10.37abc", 1},
    {" 10.37", 1},      {"\t\n10.37", 1},    {"10. 37", 1},      {"010.037", 1},
    {"+10.+37", 1},     {"10.37.5", 1},      {"10.36", 0},       {"9.37", 0},
    {"10.370", 0},      {"10,37", 0},        {"10 .37", 0},      {"", 0},
    {"10", 0},          {"10.", 0},          {".37", 0},         {"-10.37", 0},
    {"10.-37", 0},      {"x10.37", 0},       {"4294967306.37", 0}, {"10.4294967333", 0},
    {"99999999999999999999999.37", 0},
};
// clang-format on

TEST_F(VersionFile, AcceptsExactlyTheFormattedVersion) {
  for (const ContentCase& c : kContents) {
    SCOPED_TRACE(c.content);
    Write(c.content);
    EXPECT_EQ(c.matches, CheckVersionFile(Dir().c_str(), 10, 37));
  }
}

TEST_F(VersionFile, ComparesMajorAndMinorInOrder) {
  Write("37.10");
  EXPECT_EQ(0, CheckVersionFile(Dir().c_str(), 10, 37));
  EXPECT_EQ(1, CheckVersionFile(Dir().c_str(), 37, 10));
  Write("-2147483648.2147483647");
  EXPECT_EQ(1, CheckVersionFile(Dir().c_str(), -2147483647 - 1, 2147483647));
}

TEST_F(VersionFile, JoinsDirectoryAndNameWithoutASeparator) {
  Write("10.37");
  EXPECT_EQ(0, CheckVersionFile(root_.c_str(), 10, 37));
  EXPECT_EQ(1, CheckVersionFile((root_ + "/").c_str(), 10, 37));
  EXPECT_EQ(0, CheckVersionFile((root_ + "/missing\\").c_str(), 10, 37));
}

// Windows counts a path in UTF-16 units: the directory takes up to 243 of them, however
// many bytes of UTF-8 they are, before the 12 of the file name and the terminator.
TEST_F(VersionFile, RefusesDirectoriesOfMoreThan243Units) {
  Write("10.37");
  std::string dir = Dir();
  std::string fits = std::string(243 - dir.size(), '/') + dir;
  ASSERT_EQ(243u, fits.size());
  EXPECT_EQ(1, CheckVersionFile(fits.c_str(), 10, 37));
  EXPECT_EQ(0, CheckVersionFile(("/" + fits).c_str(), 10, 37));

  // Three-byte letters, 80 to a name (240 bytes, within the host's limit for a name): the
  // directory is root_, two names of 80 letters, and one of 241 - 163 - root_.size()
  // letters and a last piece; a last piece of one unit makes 243 units, of two 244.
  const std::string letter = "\u65E5";
  std::string letters80;
  for (int i = 0; i < 80; ++i) letters80 += letter;
  std::string middle = letters80 + "/" + letters80 + "/";
  for (size_t i = root_.size() + 163; i < 241; ++i) middle += letter;
  struct {
    const char* what;
    std::string last;
    int passes;
  } kCases[] = {
      {"243 units", letter, 1},
      {"244 units", letter + letter, 0},
      {"243 units ending in U+FFFF", "\uFFFF", 1},
      {"244 units ending in a letter of two", "\U0001D11E", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = MakeVersionDir(middle + c.last);
    EXPECT_LT(600u, path.size()) << "far more bytes than units";
    EXPECT_EQ(c.passes, CheckVersionFile(path.c_str(), 10, 37));
  }
}

TEST_F(VersionFile, LeavesNoFileOpen) {
  Write("10 .37");
  int before = dup(0);
  close(before);
  for (int i = 0; i < 5000; ++i) CheckVersionFile(Dir().c_str(), 10, 37);
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);
}

}  // namespace
