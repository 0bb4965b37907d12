// The operating-system services qvupdate needs, in its own terms. Every text crossing
// this interface (paths, values, input and output) is UTF-8.
// One backend implements them, chosen by CMake: platform/win/ (Windows) or platform/posix/
// (the host build on Linux).
#pragma once

#include <stddef.h>
#include <stdio.h>

// Predefined registry hives, numbered as Windows numbers them.
enum : unsigned long {
  kHiveClassesRoot = 0x80000000UL,
  kHiveCurrentUser = 0x80000001UL,
  kHiveLocalMachine = 0x80000002UL,
  kHiveUsers = 0x80000003UL,
  kHiveCurrentConfig = 0x80000005UL,
  kHiveDynData = 0x80000006UL,
};

// Registry value types, numbered as Windows numbers them.
enum : unsigned long {
  kRegistryString = 1,        // REG_SZ
  kRegistryExpandString = 2,  // REG_EXPAND_SZ
  kRegistryDword = 4,         // REG_DWORD
};

// Drive types, numbered as GetDriveType numbers them.
enum : int {
  kDriveNoRootDir = 1,
  kDriveFixed = 3,
  kDriveCdrom = 5,
};

// What StartProgram made of a candidate file.
enum : int {
  kProgramExited = 0,    // started and waited for; *exitCode holds its exit code
  kProgramNotFound = 1,  // no such file: the search may try the next candidate
  kProgramFailed = 2,    // the file exists but could not be started: the search ends
};

// Opens key keyPath below hive for reading only, reads value valueName (null for the
// default value) into buffer, closes the key. Returns 1 when the value was read, with
// *type and *size (bytes stored) set; 0 when the key or value is missing or the value
// holds more than capacity bytes. A REG_SZ value is stored in UTF-8, unit for unit (a
// NUL stays a NUL, no terminator is added); one that does not convert exactly counts as
// missing.
int QueryRegistryValue(unsigned long hive, const char* keyPath, const char* valueName,
                       unsigned char* buffer, size_t capacity, unsigned long* type, size_t* size);

// Returns the drive type of the volume that holds path, as GetDriveType does for its root
// (kDriveCdrom for a CD-ROM drive).
int QueryDriveType(const char* path);

// Opens the named file for reading in binary mode; null when it cannot be opened.
FILE* OpenFileForReading(const char* path);

// Reads one byte of standard input, never past the line feed that ends a line. From a
// console the typed characters arrive as UTF-8, and a line that begins with Ctrl+Z ends
// the input. Returns 1, or 0 at its end or on error. Ctrl+C ends the program, with the
// status the system gives a program ended by Ctrl+C and the console's mode as found; it
// never counts as the end.
int ReadInputByte(unsigned char* byte);

// Copies text, in the system's legacy (ANSI) code page, into buffer (capacity bytes) as
// UTF-8; a system without one copies it as it stands. Returns 0 when text is not valid in
// that code page or does not fit.
int ConvertLegacyText(const char* text, char* buffer, size_t capacity);

// Writes text to standard output at once: to a console as the characters it stands for,
// elsewhere as its bytes (with the system's line ends). Returns 1 on success.
int WriteOutput(const char* text);

// Puts "NAME=value" into the environment that children inherit, replacing a variable
// of that name in any letter case; an empty value removes it. Returns 1 on success.
int PutEnvironmentAssignment(const char* assignment);

// Longest environment variable value, in UTF-16 units without the terminator, and the
// bytes that hold its UTF-8 form with the terminator.
enum {
  kMaxEnvironmentValue = 32767,
  kEnvironmentValueCapacity = 3 * kMaxEnvironmentValue + 1,
};

// Copies the value of the named environment variable (any letter case) into buffer
// (capacity bytes). Returns 1, or 0 when it is not set, empty, longer than
// kMaxEnvironmentValue units, or does not fit.
int LookupEnvironment(const char* name, char* buffer, size_t capacity);

// The separator between the directories listed in PATH.
char PathListSeparator();

// The suffixes tried, in order, on a program name whose last component has no
// extension; the list ends with a null pointer.
const char* const* ProgramSuffixes();

// Starts the file at path with the argument list argv (null-terminated; on Windows the
// command line is argv joined by single blanks), with inherited handles, environment and
// current directory; waits for it, ignoring Ctrl+C meanwhile. See kProgram* for results.
int StartProgram(const char* path, const char* const* argv, int* exitCode);
