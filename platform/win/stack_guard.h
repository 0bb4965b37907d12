// Windows backend: the stack protector's guard, seeded at the program's entry point.
#pragma once

#include <stdint.h>

// Sets the stack protector's guard to a random word from the system's generator, or to
// StartupEntropy() when the generator fails. Only safe while no protected frame is live.
void SeedStackGuard(void);

// Returns a word mixed from what differs from process to process at start-up: the time, the
// high-resolution counter, the process and thread ids, the tick count and the stack's address.
uintptr_t StartupEntropy(void);

extern "C" {
// The image's entry point (the linker's -e): seeds the guard, then runs the mingw-w64
// start-up code, which calls main. Returns main's exit status.
int QvStart(void);
}
