// Reading values out of a registry export file (regedit's text format); the host's registry.
#pragma once

#include <stddef.h>

// Looks up value valueName (null or "" for the key's default value) of key keyPath below
// hive (one of the kHive* numbers) in the text of a registry export file of size bytes.
// Key and value names match in any letter case. Returns 1 and sets *type (a REG_* number),
// data (the bytes QueryRegistryValue stores: strings in UTF-8, as Windows's are read) and
// *dataSize when the value is there and holds at most capacity bytes; 0, leaving all three
// alone, when the file is not an export file, the key or value is missing, the value does
// not fit or, as a string in UTF-16, does not convert exactly, or memory runs out. type
// and dataSize may be null.
// The file is "Windows Registry Editor Version 5.00" (UTF-16LE with a byte order mark, or
// UTF-8/ANSI) or "REGEDIT4" (ANSI), read as regedit imports it: later lines replace or
// delete what earlier ones defined. Any bytes are safe input; nothing past size is read.
int FindRegFileValue(const char* text, size_t size, unsigned long hive, const char* keyPath,
                     const char* valueName, unsigned long* type, unsigned char* data,
                     size_t capacity, size_t* dataSize);
