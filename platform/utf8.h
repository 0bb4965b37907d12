// Text inside qvupdate is UTF-8; Windows counts and takes text in UTF-16. These routines
// are plain C++, shared by the core and both backends.
#pragma once

#include <stddef.h>

// Returns 1 when the first length bytes of text are well-formed UTF-8: shortest forms
// only, no encoded surrogates, nothing above U+10FFFF.
int IsValidUtf8(const char* text, size_t length);

// Returns the UTF-16 units that the terminated text takes, without its terminator; a
// byte that is not part of well-formed UTF-8 counts as one unit.
size_t Utf16Length(const char* text);

// Converts the terminated UTF-8 text to UTF-16 in units (capacity units, terminator
// included). Returns 1, or 0 when text is not well-formed UTF-8 or does not fit.
int Utf8ToUtf16(const char* text, char16_t* units, size_t capacity);

// Converts count UTF-16 units (a NUL among them stays a NUL) to UTF-8 in buffer
// (capacity bytes) and terminates it; sets *length to the bytes before the terminator.
// Returns 1, or 0 when a surrogate is unpaired or the text does not fit.
int Utf16ToUtf8(const char16_t* units, size_t count, char* buffer, size_t capacity, size_t* length);
