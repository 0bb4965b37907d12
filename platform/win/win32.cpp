// Win32 backend: only Windows-specific code, calling the real system services.
#include <windows.h>

#include <string.h>

#include "platform/platform.h"

namespace {

enum { kMaxCommandLine = 32768, kMaxVariableName = 256 };

// Closes the registry key it holds when it goes out of scope.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

// Closes the kernel handle it holds when it goes out of scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// Leaves Ctrl+C and Ctrl+Break to the child: the launcher keeps running to collect its
// exit code. A handler routine, unlike SetConsoleCtrlHandler(NULL, TRUE), is not
// inherited by the child.
BOOL WINAPI IgnoreConsoleControl(DWORD) { return TRUE; }

// Returns 1 for the CreateProcess errors that mean "no such file".
int IsNotFound(DWORD error) {
  switch (error) {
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

// Joins argv with single blanks into commandLine. Returns 0 when it does not fit.
int JoinArguments(const char* const* argv, char* commandLine, size_t capacity) {
  size_t length = 0;
  for (const char* const* argument = argv; *argument != nullptr; ++argument) {
    size_t piece = strlen(*argument);
    size_t blank = argument == argv ? 0 : 1;
    if (length + blank + piece >= capacity) return 0;
    if (blank) commandLine[length++] = ' ';
    memcpy(commandLine + length, *argument, piece);
    length += piece;
  }
  commandLine[length] = '\0';
  return 1;
}

}  // namespace

int QueryRegistryValue(unsigned long hive, const char* keyPath, const char* valueName,
                       unsigned char* buffer, size_t capacity, unsigned long* type,
                       size_t* size) {
  HKEY key = nullptr;
  HKEY root = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(hive));
  if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  KeyCloser closer{key};
  DWORD storedType = 0;
  DWORD stored = static_cast<DWORD>(capacity);
  if (RegQueryValueExA(key, valueName, nullptr, &storedType, buffer, &stored) != ERROR_SUCCESS) {
    return 0;
  }
  *type = storedType;
  *size = stored;
  return 1;
}

int QueryDriveType(const char* root) { return static_cast<int>(GetDriveTypeA(root)); }

FILE* OpenFileForReading(const char* path) {
  // An empty CD-ROM drive would otherwise raise the "There is no disk in the drive"
  // box; the mode is restored at once because children inherit it.
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  FILE* file = fopen(path, "rb");
  SetErrorMode(oldMode);
  return file;
}

int ReadInputByte(unsigned char* value) {
  DWORD got = 0;
  return ReadFile(GetStdHandle(STD_INPUT_HANDLE), value, 1, &got, nullptr) && got == 1;
}

int PutEnvironmentAssignment(const char* assignment) {
  const char* equals = strchr(assignment, '=');
  size_t length = equals != nullptr ? static_cast<size_t>(equals - assignment) : 0;
  if (length == 0 || length >= kMaxVariableName) return 0;
  char name[kMaxVariableName];
  memcpy(name, assignment, length);
  name[length] = '\0';
  return SetEnvironmentVariableA(name, equals[1] != '\0' ? equals + 1 : nullptr) ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

int LookupEnvironment(const char* name, char* buffer, size_t capacity) {
  DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(capacity));
  return length > 0 && length < capacity;
}

char PathListSeparator() { return ';'; }

const char* const* ProgramSuffixes() {
  static const char* const kSuffixes[] = {".com", ".exe", ".bat", ".cmd", nullptr};
  return kSuffixes;
}

int StartProgram(const char* path, const char* const* argv, int* exitCode) {
  char commandLine[kMaxCommandLine];
  if (!JoinArguments(argv, commandLine, sizeof commandLine)) return kProgramFailed;
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);

  SetConsoleCtrlHandler(IgnoreConsoleControl, TRUE);
  int result = kProgramFailed;
  if (!CreateProcessA(path, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    if (IsNotFound(GetLastError())) result = kProgramNotFound;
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
  SetConsoleCtrlHandler(IgnoreConsoleControl, FALSE);
  return result;
}
