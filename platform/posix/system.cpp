// Host backend: the stand-in registry, drive types, files and the environment.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "platform/platform.h"
#include "platform/posix/host_path.h"
#include "platform/posix/reg_file.h"
#include "platform/utf8.h"

extern char** environ;

namespace {

const long kIso9660Magic = 0x9660;
const long kUdfMagic = 0x15013346;
const size_t kMaxRegistryFile = 64 << 20;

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

// Returns the drive type of the existing folder hostPath, or kDriveNoRootDir when there
// is none.
int DriveTypeOf(const char* hostPath) {
  struct stat target;
  if (stat(hostPath, &target) != 0) return kDriveNoRootDir;
  struct statfs fileSystem;
  if (statfs(hostPath, &fileSystem) == 0 &&
      (fileSystem.f_type == kIso9660Magic || fileSystem.f_type == kUdfMagic)) {
    return kDriveCdrom;
  }
  return ListedAsCdrom(target) ? kDriveCdrom : kDriveFixed;
}

// Returns the length of the parent of the first length bytes of hostPath: without its
// trailing slashes and last component; 0 when there is none.
size_t ParentLength(const char* hostPath, size_t length) {
  if (length == 1 && hostPath[0] == '/') return 0;
  while (length > 1 && hostPath[length - 1] == '/') --length;
  while (length > 0 && hostPath[length - 1] != '/') --length;
  while (length > 1 && hostPath[length - 1] == '/') --length;
  return length;
}

// Returns the entry of environ whose name is name in any letter case, or null.
char** FindVariable(const char* name, size_t length) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncasecmp(*entry, name, length) == 0 && (*entry)[length] == '=') return entry;
  }
  return nullptr;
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

int QueryDriveType(const char* path) {
  char hostPath[kHostPathCapacity];
  if (!ToHostPath(path, hostPath, sizeof hostPath)) return kDriveNoRootDir;
  // The volume that holds path is a CD-ROM drive when path or a folder above it is one.
  int type = kDriveNoRootDir;
  for (size_t length = strlen(hostPath); length > 0; length = ParentLength(hostPath, length)) {
    hostPath[length] = '\0';
    int found = DriveTypeOf(hostPath);
    if (found == kDriveCdrom) return found;
    if (type == kDriveNoRootDir) type = found;
  }
  return type;
}

FILE* OpenFileForReading(const char* path) {
  char hostPath[kHostPathCapacity];
  return ToHostPath(path, hostPath, sizeof hostPath) ? fopen(hostPath, "rbe") : nullptr;
}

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
