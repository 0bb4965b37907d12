// The host's stand-ins for the Windows services behave as the launcher expects of them.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

// getenv returns a single entry, so the raw environment array is walked to see every letter-case
// spelling of a name.
extern char** environ;

namespace {

// The value LookupEnvironment finds for name, or "(unset)".
std::string Lookup(const char* name) {
  char value[64];
  // With 64 bytes, a value of 64 characters plus its terminator does not fit, which the test below
  // relies on.
  return LookupEnvironment(name, value, sizeof value) ? value : "(unset)";
}

// The names of the variables in the process environment spelled as name in any letter case.
std::string SpellingsOf(const char* name) {
  std::string found;
  const size_t length = strlen(name);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The name must be followed by '=' so that a longer name such as QVTESTLONGER is not counted.
    if (strncasecmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      found += std::string(*entry) + ";";
    }
  }
  return found;
}

TEST(HostEnvironment, NamesMatchInAnyLetterCase) {
  setenv("QvTest", "old", 1);
  setenv("QVTEST", "older", 1);
  // Two spellings are set; the assignment in a third spelling must replace both, so neither old
  // spelling is left for getenv to find.
  ASSERT_EQ(1, PutEnvironmentAssignment("qvtest=new value"));
  EXPECT_EQ("new value", Lookup("QVTEST"));
  EXPECT_EQ("new value", Lookup("QvTeSt"));
  EXPECT_EQ(nullptr, getenv("QvTest"));
  EXPECT_EQ(nullptr, getenv("QVTEST"));

  ASSERT_EQ(1, PutEnvironmentAssignment("QVTEST="));
  EXPECT_EQ("(unset)", Lookup("qvtest"));
  EXPECT_EQ("", SpellingsOf("QVTEST")) << "an empty value removes the variable";
  setenv("qvtest", "a", 1);
  setenv("QvTest", "b", 1);
  ASSERT_EQ(1, PutEnvironmentAssignment("qVtEsT="));
  EXPECT_EQ("", SpellingsOf("QVTEST")) << "an empty value removes every spelling";
  setenv("QVTEST", std::string(64, 'v').c_str(), 1);
  // 64 characters need 65 bytes with the terminator, one more than Lookup's buffer.
  EXPECT_EQ("(unset)", Lookup("QVTEST")) << "a value that does not fit is not set";
  setenv("QVTEST", "", 1);
  EXPECT_EQ("(unset)", Lookup("QVTEST"));
  // Text without '=' or with an empty name before it is refused with 0.
  EXPECT_EQ(0, PutEnvironmentAssignment("no assignment"));
  EXPECT_EQ(0, PutEnvironmentAssignment("=value"));
}

TEST(HostEnvironment, APrefixIsNotAMatch) {
  setenv("QVTESTLONGER", "x", 1);
  unsetenv("QVTEST");
  EXPECT_EQ("(unset)", Lookup("QVTEST"));
  ASSERT_EQ(1, PutEnvironmentAssignment("QVTEST="));
  EXPECT_STREQ("x", getenv("QVTESTLONGER"));
  unsetenv("QVTESTLONGER");
}

// A scratch directory for drive and process tests.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/qvplat-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override {
    unsetenv("QVUPDATE_CDROM");
    // The path is quoted for the shell; a nonzero status from rm fails the test.
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }
  void WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = root_ + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fputs(text.c_str(), file);
    fclose(file);
    // The mode is set after writing so that the scripts get their execute bit.
    chmod(path.c_str(), mode);
  }
  std::string root_;
};

TEST_F(Scratch, DriveTypeFollowsTheCdromList) {
  std::string cd = root_ + "/cd";
  std::string other = root_ + "/other";
  mkdir(cd.c_str(), 0755);
  mkdir(other.c_str(), 0755);
  // QVUPDATE_CDROM holds a colon-separated list of folders; the first entry does not exist and
  // must not stop the second from matching.
  std::string list = "/nonexistent:" + root_ + "/cd/";
  setenv("QVUPDATE_CDROM", list.c_str(), 1);
  EXPECT_EQ(kDriveCdrom, QueryDriveType((root_ + "\\cd\\").c_str()));
  EXPECT_EQ(kDriveCdrom, QueryDriveType(cd.c_str()));
  EXPECT_EQ(kDriveFixed, QueryDriveType(other.c_str()));
  // A folder is judged by the folders that hold it, whether it exists or not.
  EXPECT_EQ(kDriveCdrom, QueryDriveType((root_ + "\\cd\\QV\\").c_str()));
  EXPECT_EQ(kDriveCdrom, QueryDriveType((root_ + "/cd/missing/deeper").c_str()));
  EXPECT_EQ(kDriveFixed, QueryDriveType((root_ + "/missing\\").c_str()));
  // A name whose drive part matches no folder gives kDriveNoRootDir rather than kDriveFixed.
  EXPECT_EQ(kDriveNoRootDir, QueryDriveType("no-such-drive:\\QV\\"));
  unsetenv("QVUPDATE_CDROM");
  EXPECT_EQ(kDriveFixed, QueryDriveType(cd.c_str()));
}

const char kSmallExport[] = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"1\"\n";

// Starts a child that writes kSmallExport and then zero bytes, size bytes in all, into
// the named pipe at path for one reader. Returns its process id.
pid_t ServeThroughPipe(const std::string& path, off_t size) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  static const char kZeros[1 << 16] = {};
  // Opening a FIFO for writing blocks until a reader opens it, so the child waits here for
  // QueryRegistryValue.
  const int fd = open(path.c_str(), O_WRONLY);
  const ssize_t head = static_cast<ssize_t>(strlen(kSmallExport));
  bool ok = fd >= 0 && write(fd, kSmallExport, static_cast<size_t>(head)) == head;
  // left starts at size minus the export text, so the pipe carries exactly size bytes in all, in
  // chunks of at most 64 KiB.
  for (off_t left = size - head; ok && left > 0;) {
    const size_t chunk = left < off_t{sizeof kZeros} ? static_cast<size_t>(left) : sizeof kZeros;
    const ssize_t written = write(fd, kZeros, chunk);
    ok = written > 0;
    left -= written;
  }
  // _exit ends the forked child without running exit handlers or flushing stdio buffers copied
  // from the test process.
  _exit(ok ? 0 : 1);
}

// Lets a writer that still waits for a reader of the named pipe at path go, and waits
// for it to end.
void FinishWriter(const std::string& path, pid_t writer) {
  // A nonblocking open for reading succeeds even with no writer, and it releases a writer still
  // blocked in open; once closed, the writer's next write fails, so waitpid returns.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  waitpid(writer, nullptr, 0);
}

TEST_F(Scratch, RegistryFileOverItsSizeLimitIsUnreadable) {
  const std::string file = root_ + "/big.reg";
  const std::string pipe = root_ + "/pipe.reg";
  WriteFile("big.reg", kSmallExport, 0644);
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  // 64 << 20 is 67108864 bytes: a file of exactly that size must be read, one byte more must not.
  const off_t kLimit = 64 << 20;
  for (bool throughPipe : {false, true}) {
    for (off_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(std::string(throughPipe ? "pipe of " : "file of ") + std::to_string(size));
      pid_t writer = -1;
      if (throughPipe) {
        writer = ServeThroughPipe(pipe, size);
        ASSERT_LT(0, writer);
      } else {
        // Growing the file with truncate keeps the export at its start and fills the rest with
        // zero bytes.
        ASSERT_EQ(0, truncate(file.c_str(), size));  // sparse: zero bytes after the value
      }
      setenv("QVUPDATE_REGISTRY", (throughPipe ? pipe : file).c_str(), 1);
      // value starts as "none" so that a refused read can be seen to leave it untouched.
      unsigned char value[8] = "none";
      unsigned long type = 0;
      size_t stored = 0;
      const int read = QueryRegistryValue(kHiveLocalMachine, "K", "A", value, sizeof value, &type,
                                          &stored);
      // The writer is released and reaped before the checks, whatever the query read, so no child
      // is left waiting for a reader.
      if (throughPipe) FinishWriter(pipe, writer);
      EXPECT_EQ(size <= kLimit ? 1 : 0, read);
      EXPECT_STREQ(size <= kLimit ? "1" : "none", reinterpret_cast<char*>(value));
    }
  }
  unsetenv("QVUPDATE_REGISTRY");
}

TEST_F(Scratch, StartProgramTellsNotFoundFromFailed) {
  WriteFile("exits.sh", "#!/bin/sh\nexit \"$1\"\n", 0755);
  WriteFile("plain.txt", "not a program\n", 0644);
  WriteFile("killed.sh", "#!/bin/sh\nkill -TERM $$\n", 0755);
  int code = -7;
  const char* const exit3[] = {"exits.sh", "3", nullptr};
  EXPECT_EQ(kProgramExited, StartProgram((root_ + "\\exits.sh").c_str(), exit3, &code));
  EXPECT_EQ(3, code);
  const char* const exit300[] = {"exits.sh", "300", nullptr};
  EXPECT_EQ(kProgramExited, StartProgram((root_ + "/exits.sh").c_str(), exit300, &code));
  // Only the low 8 bits of the exit status survive: 300 & 0xFF is 44.
  EXPECT_EQ(300 & 0xFF, code);
  const char* const none[] = {"x", nullptr};
  EXPECT_EQ(kProgramExited, StartProgram((root_ + "/killed.sh").c_str(), none, &code));
  // A script killed by SIGTERM, signal 15, is reported as exit code 128 + 15 = 143, as a shell
  // reports it.
  EXPECT_EQ(128 + 15, code);
  EXPECT_EQ(kProgramNotFound, StartProgram((root_ + "/missing").c_str(), none, &code));
  // A path through a regular file counts as not found, while an existing file that cannot be run
  // counts as failed.
  EXPECT_EQ(kProgramNotFound, StartProgram((root_ + "/plain.txt/x").c_str(), none, &code));
  EXPECT_EQ(kProgramFailed, StartProgram((root_ + "/plain.txt").c_str(), none, &code));
  EXPECT_EQ(kProgramNotFound, StartProgram(root_.c_str(), none, &code));  // a folder
}

}  // namespace
