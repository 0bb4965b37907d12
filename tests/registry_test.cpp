// Registry path strings and the registry string reader, over a registry export file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "registry/registry.h"

namespace {

struct SplitCase {
  const char* path;
  int ok;
  unsigned long hive;
  const char* keyPath;
  const char* valueName;  // null: no value name
};

// The hive name matches in any letter case and as a prefix, so HKEY_USERSX still means HKEY_USERS.
// The cut falls at the first backslash and at the first '#' wherever each lies: in
// "HKEY_USERS#Name\\Sub" the '#' comes first, giving value name "Name" and key path "Sub". A path
// with no backslash fails, and one with no '#' gives a null value name where "K#" gives an empty
// one.
const SplitCase kSplitCases[] = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#InstallDir", 1, kHiveLocalMachine,
     "SOFTWARE\\Amberlode\\QuorVale", "InstallDir"},
    {"hkey_local_machine\\Key#V", 1, kHiveLocalMachine, "Key", "V"},
    {"Hkey_Local_Machine\\Key", 1, kHiveLocalMachine, "Key", nullptr},
    {"HKEY_CLASSES_ROOT\\K#", 1, kHiveClassesRoot, "K", ""},
    {"HKEY_CURRENT_USER\\K#V", 1, kHiveCurrentUser, "K", "V"},
    {"HKEY_USERS\\K#V", 1, kHiveUsers, "K", "V"},
    {"HKEY_USERSX\\K#V", 1, kHiveUsers, "K", "V"},
    {"HKEY_CURRENT_CONFIG\\K#V", 1, kHiveCurrentConfig, "K", "V"},
    {"HKEY_DYN_DATA\\K#V", 1, kHiveDynData, "K", "V"},
    {"HKEY_USERS#Name\\Sub", 1, kHiveUsers, "Sub", "Name"},
    {"HKEY_LOCAL_MACHINE\\A\\B#C#D\\E", 1, kHiveLocalMachine, "A\\B", "C#D\\E"},
    {"HKEY_LOCAL_MACHINE\\", 1, kHiveLocalMachine, "", nullptr},
    {"HKEY_LOCAL_MACHINE#V", 0, 0, nullptr, nullptr},
    {"HKEY_LOCAL\\Key#V", 0, 0, nullptr, nullptr},
    {"HKEY_PERFORMANCE_DATA\\Key#V", 0, 0, nullptr, nullptr},
    {"\\Key#V", 0, 0, nullptr, nullptr},
    {"", 0, 0, nullptr, nullptr},
};

TEST(SplitRegistryPath, CutsAtFirstBackslashAndNumberSign) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.path);
    // The call takes the text as a writable array, so each literal is copied first; 256 bytes hold
    // every case.
    char copy[256];
    snprintf(copy, sizeof copy, "%s", c.path);
    // Every output starts as something the call must overwrite.
    unsigned long hive = 0xDEADUL;
    const char* keyPath = "stale key";
    const char* valueName = "stale value";
    ASSERT_EQ(c.ok, SplitRegistryPath(copy, &hive, &keyPath, &valueName));
    // A failing call promises nothing about its outputs, so they go unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(c.hive, hive);
    EXPECT_STREQ(c.keyPath, keyPath);
    if (c.valueName == nullptr) {
      EXPECT_EQ(nullptr, valueName);
    } else {
      EXPECT_STREQ(c.valueName, valueName);
    }
  }
}

// MatchHiveName returns its third argument when the text starts with the hive name, letters A to Z
// compared in either case, and 0 otherwise; text after the name is ignored, and text shorter than
// the name fails.
TEST(MatchHiveName, ComparesOnlyTheLengthOfTheHiveName) {
  EXPECT_EQ(7u, MatchHiveName("HKEY_USERS", "HKEY_USERS", 7));
  EXPECT_EQ(7u, MatchHiveName("hkey_usersXYZ", "HKEY_USERS", 7));
  EXPECT_EQ(0u, MatchHiveName("HKEY_USER", "HKEY_USERS", 7));
  EXPECT_EQ(0u, MatchHiveName("", "HKEY_USERS", 7));
  EXPECT_EQ(0u, MatchHiveName("HKEY_USERS", "HKEY_CURRENT_USER", 7));
  // Only A to Z fold: '[' is not the upper case of '{'.
  EXPECT_EQ(0u, MatchHiveName("{", "[", 7));
}

// Points QVUPDATE_REGISTRY at a file holding the given export text for one test.
class RegistryFile : public ::testing::Test {
 protected:
  // Writes the export text byte for byte and points QVUPDATE_REGISTRY at it, replacing any earlier
  // value; a failed open ends the test before the variable is set.
  void Write(const std::string& text) {
    FILE* file = fopen(path_, "wb");
    ASSERT_NE(nullptr, file);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    setenv("QVUPDATE_REGISTRY", path_, 1);
  }
  // The process id keeps test processes running at once from sharing one file.
  void SetUp() override { snprintf(path_, sizeof path_, "/tmp/qvreg-%d.reg", getpid()); }
  void TearDown() override {
    unsetenv("QVUPDATE_REGISTRY");
    remove(path_);
  }
  char path_[64];
};

// Inside quotes the export doubles each backslash, so InstallDir holds C:\Games\QV\, 12
// characters. hex(2) and dword values are not plain strings; hex(1) gives raw string bytes, Bare
// with no terminator and Inner with one between A and B; @ is the key's default value.
const char kExport[] =
    "REGEDIT4\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale]\n"
    "\"InstallDir\"=\"C:\\\\Games\\\\QV\\\\\"\n"
    "\"Empty\"=\"\"\n"
    "\"Expand\"=hex(2):25,50,25,00\n"
    "\"Number\"=dword:0000002a\n"
    "\"Bare\"=hex(1):41,42\n"
    "\"Inner\"=hex(1):41,00,42\n"
    "@=\"default\"\n";

struct ReadCase {
  const char* path;
  size_t capacity;
  // Bytes the call reports, terminator included: 13 for the 12 characters of InstallDir.
  size_t result;
  const char* text;  // expected buffer content when result is not 0
};

// Names match in any case, and a missing or empty value name reads the default value. A value that
// does not fit whole with its terminator reads as 0 and is never truncated: InstallDir needs 13
// bytes, so a capacity of 12 fails.
const ReadCase kReadCases[] = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#InstallDir", 260, 13, "C:\\Games\\QV\\"},
    {"hkey_local_machine\\software\\amberlode\\quorvale#installdir", 260, 13, "C:\\Games\\QV\\"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#InstallDir", 13, 13, "C:\\Games\\QV\\"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#InstallDir", 12, 0, nullptr},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Empty", 260, 1, ""},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale", 260, 8, "default"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#", 260, 8, "default"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Expand", 260, 0, nullptr},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Number", 260, 0, nullptr},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Missing", 260, 0, nullptr},
    {"HKEY_CURRENT_USER\\SOFTWARE\\Amberlode\\QuorVale#InstallDir", 260, 0, nullptr},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode#InstallDir", 260, 0, nullptr},
    // Stored without terminator: terminated when there is room, absent when there is none.
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Bare", 3, 3, "AB"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Bare", 2, 0, nullptr},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#Inner", 3, 3, "A"},
};

TEST_F(RegistryFile, ReadsOnlyStringValuesThatFit) {
  Write(kExport);
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.path);
    char buffer[300];
    // The 'x' fill shows any write at or past the capacity in the check below; every capacity
    // stays under 300.
    memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(c.result, ReadRegistryString(c.path, buffer, c.capacity));
    if (c.result != 0) {
      EXPECT_STREQ(c.text, buffer);
    }
    EXPECT_EQ('x', buffer[c.capacity]) << "wrote past the capacity";
  }
}

TEST_F(RegistryFile, RefusesNullAndOverlongPaths) {
  const std::string key = "HKEY_LOCAL_MACHINE\\K#";
  // key plus fits is exactly kMaxRegistryPath characters and tooLong one more; both values are in
  // the file, so only the path length refuses the last read, while the first returns 2 for "a" and
  // its terminator.
  const std::string fits(kMaxRegistryPath - key.size(), 'n');
  const std::string tooLong = fits + "n";
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"" + fits + "\"=\"a\"\n\"" + tooLong + "\"=\"b\"\n");
  char buffer[260];
  EXPECT_EQ(0u, ReadRegistryString(nullptr, buffer, sizeof buffer));
  EXPECT_EQ(2u, ReadRegistryString((key + fits).c_str(), buffer, sizeof buffer));
  EXPECT_EQ(0u, ReadRegistryString((key + tooLong).c_str(), buffer, sizeof buffer));
}

TEST_F(RegistryFile, EveryReadFailsWithoutARegistryFile) {
  Write(kExport);
  // The file still holds the value, yet the variable names a path that does not exist; with the
  // variable unset the read fails as well.
  setenv("QVUPDATE_REGISTRY", "/nonexistent/qv.reg", 1);
  char buffer[260];
  EXPECT_EQ(0u, ReadRegistryString(kReadCases[0].path, buffer, sizeof buffer));
  unsetenv("QVUPDATE_REGISTRY");
  EXPECT_EQ(0u, ReadRegistryString(kReadCases[0].path, buffer, sizeof buffer));
}

}  // namespace
