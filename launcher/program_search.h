// Finding the command interpreter by name, in the current directory and along PATH.
#pragma once

#include <stddef.h>

// Longest candidate file name the search builds, terminator included.
enum { kCandidateCapacity = 1024 };

// Told each candidate file name in search order; returns 1 to go on, 0 to stop.
typedef int (*CandidateVisitor)(void* context, const char* candidate);

// Offers visit the candidates for program name: the name itself (a name without "\", "/"
// or ":" lies in the current directory), then, when name has no "/", the name below
// each directory of pathList (entries split at separator, empty entries skipped). A name
// whose last component has no extension is offered with each of suffixes (a list ending
// in a null pointer) appended instead. Candidates too long to build are skipped. Returns
// 1 when visit stopped the search, 0 when it ran out of candidates.
int SearchProgram(const char* name, const char* pathList, char separator,
                  const char* const* suffixes, CandidateVisitor visit, void* context);

// Searches for program name along the PATH of the environment and starts the first
// candidate found with argv. Returns its exit code, or -1 when nothing could be started.
int RunProgram(const char* name, const char* const* argv);
