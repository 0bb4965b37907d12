// The version file check, over real files in a scratch directory.
#include <stdio.h>
#include <stdlib.h>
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
    remove((root_ + "/quorvale.ver").c_str());
    rmdir(root_.c_str());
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

TEST_F(VersionFile, RefusesDirectoriesLongerThanTheNameBuffer) {
  Write("10.37");
  // 243 characters of directory and the 12 of the file name fill the 256-byte buffer.
  std::string dir = Dir();
  std::string fits = std::string(243 - dir.size(), '/') + dir;
  ASSERT_EQ(243u, fits.size());
  EXPECT_EQ(1, CheckVersionFile(fits.c_str(), 10, 37));
  EXPECT_EQ(0, CheckVersionFile(("/" + fits).c_str(), 10, 37));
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
