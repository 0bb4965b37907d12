// Host (POSIX) backend: only Linux-specific code that stands in for the Windows services.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/reg_file.h"
#include "platform/utf8.h"

extern char** environ;

namespace {

const long kIso9660Magic = 0x9660;
const long kUdfMagic = 0x15013346;
const size_t kMaxRegistryFile = 64 << 20;
enum { kHostPathCapacity = 4096 };

// Memory from malloc, freed when it goes out of scope.
struct HeapText {
  char* data = nullptr;
  HeapText() = default;
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  ~HeapText() { free(data); }
};

// Closes the file it holds when it goes out of scope. The file was only read: a failed
// close loses nothing.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file != nullptr) (void)fclose(file);
  }
};

// Copies the length bytes at path into hostPath, terminated, with every backslash made a
// slash. Returns 0 when they do not fit.
int ToHostPath(const char* path, size_t length, char* hostPath, size_t capacity) {
  if (length >= capacity) return 0;
  for (size_t i = 0; i < length; ++i) hostPath[i] = path[i] == '\\' ? '/' : path[i];
  hostPath[length] = '\0';
  return 1;
}

// ToHostPath for a terminated path.
int ToHostPath(const char* path, char* hostPath, size_t capacity) {
  return ToHostPath(path, strnlen(path, capacity), hostPath, capacity);
}

// Reads the whole file at path into text, setting *size. Returns 0 when it cannot be read
// or holds more than limit bytes.
int ReadWholeFile(const char* path, size_t limit, HeapText* text, size_t* size) {
  FileCloser file{fopen(path, "rbe")};
  if (file.file == nullptr) return 0;
  // Room for the whole file and one byte more, up to limit + 1: a byte past the limit
  // is one too many.
  struct stat info;
  size_t capacity = 4096;
  if (fstat(fileno(file.file), &info) == 0 && S_ISREG(info.st_mode)) {
    capacity = static_cast<unsigned long long>(info.st_size) < limit
                   ? static_cast<size_t>(info.st_size) + 1
                   : limit + 1;
  }
  *size = 0;
  for (;;) {
    if (*size == capacity) {
      if (capacity > limit) return 0;
      size_t grown = capacity <= (limit + 1) / 2 ? 2 * capacity : limit + 1;
      char* larger = static_cast<char*>(realloc(text->data, grown));
      if (larger == nullptr) return 0;
      text->data = larger;
      capacity = grown;
    } else if (text->data == nullptr) {
      text->data = static_cast<char*>(malloc(capacity));
      if (text->data == nullptr) return 0;
    }
    size_t got = fread(text->data + *size, 1, capacity - *size, file.file);
    *size += got;
    if (got == 0) return !ferror(file.file);
  }
}

// Returns 1 when the length bytes at entry name the directory described by target.
int SameDirectory(const char* entry, size_t length, const struct stat& target) {
  char hostPath[kHostPathCapacity];
  struct stat listed;
  return ToHostPath(entry, length, hostPath, sizeof hostPath) && stat(hostPath, &listed) == 0 &&
         listed.st_dev == target.st_dev && listed.st_ino == target.st_ino;
}

// Returns 1 when the directory described by target is listed in QVUPDATE_CDROM.
int ListedAsCdrom(const struct stat& target) {
  const char* list = getenv("QVUPDATE_CDROM");
  if (list == nullptr) return 0;
  for (const char* entry = list;;) {
    const char* end = strchrnul(entry, ':');
    if (end > entry && SameDirectory(entry, static_cast<size_t>(end - entry), target)) return 1;
    if (*end == '\0') return 0;
    entry = end + 1;
  }
}

// Returns the entry of environ whose name is name in any letter case, or null.
char** FindVariable(const char* name, size_t length) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncasecmp(*entry, name, length) == 0 && (*entry)[length] == '=') return entry;
  }
  return nullptr;
}

// The dispositions StartProgram changes while the child runs, as they were before.
struct SavedSignals {
  struct sigaction interrupt;
  struct sigaction quit;
  struct sigaction child;
};

// Waits for pid, retrying when a signal interrupts the wait. Returns waitpid's result.
pid_t WaitRetrying(pid_t pid, int* status) {
  pid_t waited;
  while ((waited = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return waited;
}

// Starts hostPath with argv and the environment, with the saved dispositions back in
// place in the child. Returns 0 with *child set, or the error number of fork or exec.
int Spawn(const char* hostPath, const char* const* argv, const SavedSignals& saved, pid_t* child) {
  int report[2];  // the child writes exec's error number; a successful exec closes it
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    sigaction(SIGCHLD, &saved.child, nullptr);
    execve(hostPath, const_cast<char**>(argv), environ);
    int error = errno;
    ssize_t written = write(report[1], &error, sizeof error);
    _exit(written < 0 ? 126 : 127);
  }
  int error = pid < 0 ? errno : 0;
  close(report[1]);
  if (pid > 0) {
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
      WaitRetrying(pid, nullptr);
    } else {
      error = 0;
    }
  }
  close(report[0]);
  *child = pid;
  return error;
}

// Waits for child to end. Returns 1 with *exitCode set (128+N for a child killed by
// signal N), or 0 when it cannot be waited for.
int WaitForChild(pid_t child, int* exitCode) {
  int status = 0;
  if (WaitRetrying(child, &status) != child) return 0;
  *exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return 1;
}

}  // namespace

int QueryRegistryValue(unsigned long hive, const char* keyPath, const char* valueName,
                       unsigned char* buffer, size_t capacity, unsigned long* type, size_t* size) {
  const char* file = getenv("QVUPDATE_REGISTRY");
  HeapText text;
  size_t length = 0;
  return file != nullptr && ReadWholeFile(file, kMaxRegistryFile, &text, &length) &&
         FindRegFileValue(text.data, length, hive, keyPath, valueName, type, buffer, capacity,
                          size);
}

int QueryDriveType(const char* root) {
  char hostPath[kHostPathCapacity];
  struct stat target;
  if (!ToHostPath(root, hostPath, sizeof hostPath) || stat(hostPath, &target) != 0) {
    return kDriveNoRootDir;
  }
  struct statfs fileSystem;
  if (statfs(hostPath, &fileSystem) == 0 &&
      (fileSystem.f_type == kIso9660Magic || fileSystem.f_type == kUdfMagic)) {
    return kDriveCdrom;
  }
  return ListedAsCdrom(target) ? kDriveCdrom : kDriveFixed;
}

FILE* OpenFileForReading(const char* path) {
  char hostPath[kHostPathCapacity];
  return ToHostPath(path, hostPath, sizeof hostPath) ? fopen(hostPath, "rbe") : nullptr;
}

int ReadInputByte(unsigned char* byte) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, byte, 1);
    if (got == 1) return 1;
    if (got == 0 || errno != EINTR) return 0;
  }
}

int ConvertLegacyText(const char* text, char* buffer, size_t capacity) {
  size_t length = strnlen(text, capacity);
  if (length == capacity) return 0;
  memcpy(buffer, text, length + 1);
  return 1;
}

int WriteOutput(const char* text) { return fputs(text, stdout) >= 0 && fflush(stdout) == 0; }

int PutEnvironmentAssignment(const char* assignment) {
  const char* equals = strchr(assignment, '=');
  if (equals == nullptr || equals == assignment) return 0;
  const size_t length = static_cast<size_t>(equals - assignment);
  HeapText name;
  name.data = strndup(assignment, length);
  if (name.data == nullptr) return 0;
  // Windows names are case-insensitive: drop every spelling before setting one.
  for (char** entry; (entry = FindVariable(name.data, length)) != nullptr;) {
    HeapText spelling;
    spelling.data = strndup(*entry, length);
    if (spelling.data == nullptr || unsetenv(spelling.data) != 0) return 0;
  }
  return equals[1] == '\0' || setenv(name.data, equals + 1, 1) == 0;
}

int LookupEnvironment(const char* name, char* buffer, size_t capacity) {
  char** entry = FindVariable(name, strlen(name));
  if (entry == nullptr) return 0;
  const char* value = *entry + strlen(name) + 1;
  size_t length = strlen(value);
  if (length == 0 || length >= capacity || Utf16Length(value) > kMaxEnvironmentValue) return 0;
  memcpy(buffer, value, length + 1);
  return 1;
}

char PathListSeparator() { return ':'; }

const char* const* ProgramSuffixes() {
  // POSIX programs carry no extension, so the bare name is tried last.
  static const char* const kSuffixes[] = {".com", ".exe", ".bat", ".cmd", "", nullptr};
  return kSuffixes;
}

int StartProgram(const char* path, const char* const* argv, int* exitCode) {
  char hostPath[kHostPathCapacity];
  if (!ToHostPath(path, hostPath, sizeof hostPath)) return kProgramNotFound;
  // Most candidates of a search do not exist: tell a missing file and one that cannot
  // run apart without starting a process.
  struct stat file;
  if (stat(hostPath, &file) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kProgramNotFound : kProgramFailed;
  }
  if (!S_ISREG(file.st_mode) || access(hostPath, X_OK) != 0) return kProgramFailed;

  // As system(3) does: the parent ignores SIGINT and SIGQUIT while the child runs.
  // Linux reaps the children of a process that ignores SIGCHLD at once, leaving
  // nothing to wait for, so SIGCHLD is at its default meanwhile. The child gets the
  // dispositions the parent was started with.
  struct sigaction ignore = {};
  struct sigaction standard = {};
  ignore.sa_handler = SIG_IGN;
  standard.sa_handler = SIG_DFL;
  sigemptyset(&ignore.sa_mask);
  sigemptyset(&standard.sa_mask);
  SavedSignals saved;
  sigaction(SIGINT, &ignore, &saved.interrupt);
  sigaction(SIGQUIT, &ignore, &saved.quit);
  sigaction(SIGCHLD, &standard, &saved.child);

  pid_t child = 0;
  int error = Spawn(hostPath, argv, saved, &child);
  int result = kProgramFailed;
  if (error == ENOENT || error == ENOTDIR) {
    result = kProgramNotFound;
  } else if (error == 0 && WaitForChild(child, exitCode)) {
    result = kProgramExited;
  }
  sigaction(SIGINT, &saved.interrupt, nullptr);
  sigaction(SIGQUIT, &saved.quit, nullptr);
  sigaction(SIGCHLD, &saved.child, nullptr);
  return result;
}
