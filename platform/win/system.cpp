// Windows backend: the registry, drive types, files and the environment, through the wide API.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "platform/win/wide.h"

namespace {

// Longest string value read, in UTF-16 units, and longest variable name, terminator included.
enum { kMaxRegistryUnits = 2048, kMaxVariableName = 256 };

// Closes the registry key it holds when it goes out of scope.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

// Reads value name (null: the default value) of key as Windows stores it into data
// (*size bytes at most; set to the bytes stored). Returns 1 on success.
int QueryValue(HKEY key, const char* name, unsigned char* data, DWORD* size, DWORD* type) {
  char16_t wideName[kWidePathCapacity];
  if (name != nullptr && !Utf8ToUtf16(name, wideName, kWidePathCapacity)) return 0;
  return RegQueryValueExW(key, name != nullptr ? Wide(wideName) : nullptr, nullptr, type, data,
                          size) == ERROR_SUCCESS;
}

// Stores the UTF-16 string data (size bytes) into buffer as UTF-8, unit for unit. Returns
// the bytes stored, or 0 when it does not convert exactly or does not fit.
size_t StoreString(const char16_t* data, DWORD size, unsigned char* buffer, size_t capacity) {
  char converted[3 * kMaxRegistryUnits + 1];
  size_t length = 0;
  if (size % 2 != 0 || !Utf16ToUtf8(data, size / 2, converted, sizeof converted, &length) ||
      length > capacity) {
    return 0;
  }
  memcpy(buffer, converted, length);
  return length;
}

}  // namespace

int QueryRegistryValue(unsigned long hive, const char* keyPath, const char* valueName,
                       unsigned char* buffer, size_t capacity, unsigned long* type, size_t* size) {
  char16_t wideKey[kWidePathCapacity];
  if (!Utf8ToUtf16(keyPath, wideKey, kWidePathCapacity)) return 0;
  HKEY key = nullptr;
  // The predefined keys are numbers posing as handles: winreg.h defines HKEY_LOCAL_MACHINE
  // with this very cast.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  HKEY root = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(hive));
  if (RegOpenKeyExW(root, Wide(wideKey), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  KeyCloser closer{key};
  // A value of more units than capacity has more UTF-8 bytes than capacity too.
  char16_t data[kMaxRegistryUnits];
  size_t units = capacity < kMaxRegistryUnits ? capacity : size_t{kMaxRegistryUnits};
  DWORD stored = static_cast<DWORD>(units) * DWORD{sizeof(char16_t)};
  DWORD storedType = 0;
  if (!QueryValue(key, valueName, reinterpret_cast<unsigned char*>(data), &stored, &storedType)) {
    return 0;
  }
  if (storedType == REG_SZ) {
    size_t length = StoreString(data, stored, buffer, capacity);
    if (length == 0 && stored != 0) return 0;
    *size = length;
  } else {
    if (stored > capacity) return 0;
    memcpy(buffer, data, stored);
    *size = stored;
  }
  *type = storedType;
  return 1;
}

int QueryDriveType(const char* path) {
  char16_t widePath[kWidePathCapacity];
  char16_t root[kWidePathCapacity];
  if (!Utf8ToUtf16(path, widePath, kWidePathCapacity)) return kDriveNoRootDir;
  // GetDriveType answers DRIVE_NO_ROOT_DIR for a folder below a root: ask for the root
  // of the volume that holds it.
  CriticalErrorsFailed quiet;
  if (!GetVolumePathNameW(Wide(widePath), Wide(root), kWidePathCapacity)) {
    return static_cast<int>(GetDriveTypeW(Wide(widePath)));
  }
  return static_cast<int>(GetDriveTypeW(Wide(root)));
}

FILE* OpenFileForReading(const char* path) {
  char16_t widePath[kWidePathCapacity];
  if (!Utf8ToUtf16(path, widePath, kWidePathCapacity)) return nullptr;
  CriticalErrorsFailed quiet;  // an empty CD-ROM drive
  return _wfopen(Wide(widePath), L"rb");
}

int PutEnvironmentAssignment(const char* assignment) {
  const char* equals = strchr(assignment, '=');
  size_t length = equals != nullptr ? static_cast<size_t>(equals - assignment) : 0;
  if (length == 0 || length >= kMaxVariableName) return 0;
  char name[kMaxVariableName];
  memcpy(name, assignment, length);
  name[length] = '\0';
  char16_t wideName[kMaxVariableName];
  char16_t wideValue[kMaxEnvironmentValue + 1];
  if (!Utf8ToUtf16(name, wideName, kMaxVariableName) ||
      !Utf8ToUtf16(equals + 1, wideValue, kMaxEnvironmentValue + 1)) {
    return 0;
  }
  return SetEnvironmentVariableW(Wide(wideName), equals[1] != '\0' ? Wide(wideValue) : nullptr) ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

int LookupEnvironment(const char* name, char* buffer, size_t capacity) {
  char16_t wideName[kMaxVariableName];
  char16_t value[kMaxEnvironmentValue + 1];
  if (!Utf8ToUtf16(name, wideName, kMaxVariableName)) return 0;
  DWORD length = GetEnvironmentVariableW(Wide(wideName), Wide(value), kMaxEnvironmentValue + 1);
  size_t stored = 0;
  return length > 0 && length <= kMaxEnvironmentValue &&
         Utf16ToUtf8(value, length, buffer, capacity, &stored);
}
