// Windows backend: what its files share, UTF-16 buffers for the wide API and the error mode.
#pragma once

#include <windows.h>

#include <stddef.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows's wchar_t is one UTF-16 unit");

// Longest path, in UTF-16 units with the terminator, that the backend hands to Windows.
enum { kWidePathCapacity = 1024 };

// The wide API's view of a UTF-16 buffer; the backend itself reads it as char16_t.
inline wchar_t* Wide(char16_t* units) { return reinterpret_cast<wchar_t*>(units); }
inline const wchar_t* Wide(const char16_t* units) {
  return reinterpret_cast<const wchar_t*>(units);
}

// Returns the units of the terminated UTF-16 text, without the terminator.
inline size_t WideLength(const char16_t* units) {
  size_t length = 0;
  while (units[length] != u'\0') ++length;
  return length;
}

// Fails critical errors while it lives, instead of raising a box such as "There is no disk
// in the drive", and then restores the error mode; children inherit the mode, so it must
// not outlive the call it guards.
struct CriticalErrorsFailed {
  UINT saved = SetErrorMode(SEM_FAILCRITICALERRORS);
  CriticalErrorsFailed() = default;
  CriticalErrorsFailed(const CriticalErrorsFailed&) = delete;
  CriticalErrorsFailed& operator=(const CriticalErrorsFailed&) = delete;
  ~CriticalErrorsFailed() { SetErrorMode(saved); }
};
