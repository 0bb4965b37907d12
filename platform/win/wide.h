// Windows backend: what its files share, UTF-16 buffers for the wide API.
#pragma once

#include <windows.h>

#include <stddef.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows's wchar_t is one UTF-16 unit");

// Longest path, in UTF-16 units with the terminator, that the backend hands to Windows.
enum { kWidePathCapacity = 1024 };

// The wide API's view of a UTF-16 buffer; the backend itself reads it as char16_t.
inline wchar_t* Wide(char16_t* units) { return reinterpret_cast<wchar_t*>(units); }

// Returns the units of the terminated UTF-16 text, without the terminator.
inline size_t WideLength(const char16_t* units) {
  size_t length = 0;
  while (units[length] != u'\0') ++length;
  return length;
}
