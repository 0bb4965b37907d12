// The update launcher: the console dialogue and the start of "update.bat".
#include "launcher/launcher.h"

#include <stdio.h>
#include <string.h>

#include "launcher/line_reader.h"
#include "launcher/program_search.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "registry/registry.h"
#include "version_check/version_check.h"

namespace {

// Windows's MAX_PATH counts UTF-16 units; one unit takes at most three bytes of UTF-8.
enum { kMaxPath = 260, kMaxBytesPerUnit = 3 };
const int kMajor = 10;
const int kMinor = 37;

const char kInstallDirPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#InstallDir";
const char kCdDirPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale#CDDir";
const char kInstallRootName[] = "QVINSTALLROOT=";

const char kInstallPrompt[] = "Please enter a path to QuorVale.  Default is %s\n";
const char kNotInstallation[] =
    "The path you specified does not seem to be a Quorvale 10.37 installation\n";
const char kCdPrompt[] = "Please make sure the QuorVale CD is in and press Enter to continue.\n";
const char kNotCdrom[] =
    "The specified drive is not a CD-ROM drive. You will need to re-install QuorVale to "
    "correct this problem.\n";

// A directory of up to kMaxPath - 1 units, in UTF-8 with its terminator.
typedef char Directory[kMaxBytesPerUnit * kMaxPath];
// The installation directory still takes the backslash appended to a Directory.
typedef char InstallDir[sizeof(Directory) + 1];

// Fills dir from the registry value at path, or empties it when there is none or it
// holds kMaxPath units or more.
void ReadDefault(const char* path, char* dir, size_t capacity) {
  if (ReadRegistryString(path, dir, capacity) == 0 || Utf16Length(dir) >= kMaxPath) {
    dir[0] = '\0';
  }
}

// Appends a backslash to dir (capacity bytes) unless it already ends in one.
void AppendBackslash(char* dir, size_t capacity) {
  size_t length = strlen(dir);
  if ((length == 0 || dir[length - 1] != '\\') && length + 1 < capacity) {
    dir[length] = '\\';
    dir[length + 1] = '\0';
  }
}

// Returns 1 when line, with the backslash it may need and a terminator, fits in kMaxPath
// units.
int FitsInstallDir(const char* line) {
  size_t length = strlen(line);
  size_t needed = Utf16Length(line) + (line[length - 1] == '\\' ? 1 : 2);
  return needed <= kMaxPath;
}

// Prints text (a format with one %s for arg, or none) at once; the longest text fits.
void Say(const char* format, const char* arg = "") {
  char text[sizeof kInstallPrompt + sizeof(InstallDir)];
  (void)snprintf(text, sizeof text, format, arg);
  WriteOutput(text);
}

// Takes one pair of double quotes off a line that begins and ends with one, as Explorer's
// "Copy as path" and a folder dropped onto a console give it.
void RemoveQuotes(char* line) {
  size_t length = strlen(line);
  if (length > 1 && line[0] == '"' && line[length - 1] == '"') {
    memmove(line, line + 1, length - 2);
    line[length - 2] = '\0';
  }
}

// Asks for the installation directory until it holds the expected version. Returns 0
// when standard input ended first.
int AskInstallDir(InstallDir dir) {
  Directory line;
  for (;;) {
    Say(kInstallPrompt, dir);
    LineResult result = ReadInputLine(line, sizeof line);
    if (result == kInputEnded) return 0;
    if (result == kLineRead) RemoveQuotes(line);
    bool keepsDefault = result != kLineRefused &&
                        (line[0] == '\0' || line[0] == ' ' || line[0] == '\r');
    if (!keepsDefault) {
      if (result != kLineRead || !FitsInstallDir(line)) {
        Say(kNotInstallation);
        continue;
      }
      memcpy(dir, line, strlen(line) + 1);
    }
    AppendBackslash(dir, sizeof(InstallDir));
    if (CheckVersionFile(dir, kMajor, kMinor)) return 1;
    Say(kNotInstallation);
  }
}

// Asks for the CD until cdDir lies on a CD-ROM drive and holds the expected version; the
// version file is looked for below cdDir as if it ended in a backslash. Returns 0 when
// standard input ended first.
int AskForCd(const char* cdDir) {
  InstallDir versionDir;
  (void)snprintf(versionDir, sizeof versionDir, "%s", cdDir);
  AppendBackslash(versionDir, sizeof versionDir);
  Directory line;
  for (;;) {
    Say(kCdPrompt);
    if (ReadInputLine(line, sizeof line) == kInputEnded) return 0;
    if (QueryDriveType(cdDir) != kDriveCdrom) {
      Say(kNotCdrom);
    } else if (CheckVersionFile(versionDir, kMajor, kMinor)) {
      return 1;
    }
  }
}

// Exports both directories, the installation directory without its trailing backslash.
// Either assignment fits in the buffer. Returns 0 when the environment refused one.
int ExportDirectories(char* installDir, const char* cdDir) {
  char assignment[sizeof kInstallRootName + sizeof(InstallDir)];
  size_t length = strlen(installDir);
  if (length > 0 && installDir[length - 1] == '\\') installDir[length - 1] = '\0';
  (void)snprintf(assignment, sizeof assignment, "%s%s", kInstallRootName, installDir);
  if (!PutEnvironmentAssignment(assignment)) return 0;
  (void)snprintf(assignment, sizeof assignment, "QVCDROOT=%s", cdDir);
  return PutEnvironmentAssignment(assignment);
}

}  // namespace

int RunLauncher() {
  InstallDir installDir;
  Directory cdDir;
  ReadDefault(kInstallDirPath, installDir, sizeof installDir);
  ReadDefault(kCdDirPath, cdDir, sizeof cdDir);

  if (!AskInstallDir(installDir) || !AskForCd(cdDir)) return kExitInputEnded;
  if (!ExportDirectories(installDir, cdDir)) return kExitNotStarted;

  char interpreter[kEnvironmentValueCapacity];
  if (!LookupEnvironment("COMSPEC", interpreter, sizeof interpreter)) {
    (void)snprintf(interpreter, sizeof interpreter, "command.com");
  }
  const char* const argv[] = {interpreter, "/C", "update.bat", nullptr};
  return RunProgram(interpreter, argv);
}
