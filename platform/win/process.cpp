// Windows backend: starting the command interpreter and waiting for it.
#include <string.h>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "platform/win/wide.h"

namespace {

enum { kMaxCommandLine = 32768 };

// Closes the kernel handle it holds when it goes out of scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// Leaves Ctrl+C and Ctrl+Break to the child: the launcher keeps running to collect its
// exit code. A handler routine, unlike SetConsoleCtrlHandler(NULL, TRUE), is not
// inherited by the child. Once a child started it stays registered: Windows runs the
// handlers on a thread of their own, which may come only after the child has ended.
BOOL WINAPI IgnoreConsoleControl(DWORD) { return TRUE; }

// Returns 1 for the errors that mean "no such program here": no such file, a folder, or
// a drive without its medium.
int IsNotFound(DWORD error) {
  switch (error) {
    case ERROR_NOT_READY:
    case ERROR_DIRECTORY:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return 1;
    default:
      return 0;
  }
}

// Joins argv with single blanks into commandLine (capacity units). Returns 0 when it
// does not fit.
int JoinArguments(const char* const* argv, char16_t* commandLine, size_t capacity) {
  size_t length = 0;
  commandLine[0] = u'\0';
  for (const char* const* argument = argv; *argument != nullptr; ++argument) {
    if (argument != argv) {
      if (length + 1 >= capacity) return 0;
      commandLine[length++] = u' ';
    }
    if (!Utf8ToUtf16(*argument, commandLine + length, capacity - length)) return 0;
    length += WideLength(commandLine + length);
  }
  return 1;
}

// Returns 1 when path names no file that could be a program: it is missing, a folder, or
// on a drive that is not ready. Asks without a critical-error box.
int IsMissingFile(const char16_t* path) {
  CriticalErrorsFailed quiet;
  DWORD attributes = GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return IsNotFound(GetLastError());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

char PathListSeparator() { return ';'; }

const char* const* ProgramSuffixes() {
  static const char* const kSuffixes[] = {".com", ".exe", ".bat", ".cmd", nullptr};
  return kSuffixes;
}

int StartProgram(const char* path, const char* const* argv, int* exitCode) {
  char16_t widePath[kWidePathCapacity];
  if (!Utf8ToUtf16(path, widePath, kWidePathCapacity) || IsMissingFile(widePath)) {
    return kProgramNotFound;
  }
  char16_t commandLine[kMaxCommandLine];
  if (!JoinArguments(argv, commandLine, kMaxCommandLine)) return kProgramFailed;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);

  SetConsoleCtrlHandler(IgnoreConsoleControl, TRUE);
  int result = kProgramFailed;
  if (!CreateProcessW(Wide(widePath), Wide(commandLine), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    if (IsNotFound(GetLastError())) result = kProgramNotFound;
    SetConsoleCtrlHandler(IgnoreConsoleControl, FALSE);
  } else {
    HandleCloser processHandle{process.hProcess};
    HandleCloser threadHandle{process.hThread};
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &code)) {
      *exitCode = static_cast<int>(code);
      result = kProgramExited;
    }
  }
  return result;
}
