// Checking the version file that an installation and the CD carry in their top directory.
#pragma once

#include <stdio.h>

// Returns 1 when directory (a UTF-8 text ending in a separator, at most 243 UTF-16 units)
// holds a file "quorvale.ver" whose text starts with the version major.minor; 0 otherwise.
int CheckVersionFile(const char* directory, int major, int minor);

// Reads "%d.%d" from file as fscanf would, except that a number too large for an int
// ends the reading. Returns how many numbers were assigned (0, 1 or 2).
int ReadVersion(FILE* file, int* first, int* second);
