// The update launcher: the console dialogue and the start of "update.bat".
#include "launcher/launcher.h"

#include <stdio.h>
#include <string.h>

#include "launcher/line_reader.h"
#include "launcher/program_search.h"
#include "platform/platform.h"
#include "registry/registry.h"
#include "version_check/version_check.h"

namespace {

enum { kMaxPath = 260 };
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

// The installation directory holds a registry value of up to kMaxPath - 1 characters
// and still takes the backslash appended to it.
typedef char InstallDir[kMaxPath + 1];

// Fills dir from the registry value at path, or empties it when there is none.
void ReadDefault(const char* path, char* dir, size_t capacity) {
  if (ReadRegistryString(path, dir, capacity) == 0) dir[0] = '\0';
}

// Appends a backslash to dir (capacity bytes) unless it already ends in one.
void AppendBackslash(char* dir, size_t capacity) {
  size_t length = strlen(dir);
  if ((length == 0 || dir[length - 1] != '\\') && length + 1 < capacity) {
    dir[length] = '\\';
    dir[length + 1] = '\0';
  }
}

// Returns 1 when line, with the backslash it may need, fits an installation directory.
int FitsInstallDir(const char* line) {
  size_t length = strlen(line);
  size_t needed = length + (line[length - 1] == '\\' ? 1 : 2);
  return needed <= kMaxPath;
}

// Prints text (a format with one %s for arg, or none) and flushes it.
void Say(const char* format, const char* arg = "") {
  printf(format, arg);
  fflush(stdout);
}

// Asks for the installation directory until it holds the expected version. Returns 0
// when standard input ended first.
int AskInstallDir(InstallDir dir) {
  char line[kMaxPath];
  for (;;) {
    Say(kInstallPrompt, dir);
    LineResult result = ReadInputLine(line, sizeof line);
    if (result == kInputEnded) return 0;
    bool keepsDefault = line[0] == '\0' || line[0] == ' ' || line[0] == '\r';
    if (!keepsDefault) {
      if (result == kLineTooLong || !FitsInstallDir(line)) {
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

// Asks for the CD until cdDir lies on a CD-ROM drive and holds the expected version.
// Returns 0 when standard input ended first.
int AskForCd(const char* cdDir) {
  char line[kMaxPath];
  for (;;) {
    Say(kCdPrompt);
    if (ReadInputLine(line, sizeof line) == kInputEnded) return 0;
    if (QueryDriveType(cdDir) != kDriveCdrom) {
      Say(kNotCdrom);
    } else if (CheckVersionFile(cdDir, kMajor, kMinor)) {
      return 1;
    }
  }
}

// Exports both directories, the installation directory without its trailing backslash.
void ExportDirectories(char* installDir, const char* cdDir) {
  char assignment[sizeof kInstallRootName + kMaxPath];
  size_t length = strlen(installDir);
  if (length > 0 && installDir[length - 1] == '\\') installDir[length - 1] = '\0';
  snprintf(assignment, sizeof assignment, "%s%s", kInstallRootName, installDir);
  PutEnvironmentAssignment(assignment);
  snprintf(assignment, sizeof assignment, "QVCDROOT=%s", cdDir);
  PutEnvironmentAssignment(assignment);
}

}  // namespace

int RunLauncher() {
  InstallDir installDir;
  char cdDir[kMaxPath];
  ReadDefault(kInstallDirPath, installDir, kMaxPath);
  ReadDefault(kCdDirPath, cdDir, sizeof cdDir);

  if (!AskInstallDir(installDir) || !AskForCd(cdDir)) return kExitInputEnded;
  ExportDirectories(installDir, cdDir);

  char interpreter[kMaxEnvironmentValue];
  if (!LookupEnvironment("COMSPEC", interpreter, sizeof interpreter)) {
    snprintf(interpreter, sizeof interpreter, "command.com");
  }
  const char* const argv[] = {interpreter, "/C", "update.bat", nullptr};
  return RunProgram(interpreter, argv);
}
