// A Windows program linked with the backend's stack protector runtime and entry point, as
// qvupdate.exe is, for check_stack_guard.py to run under Wine:
//   stack_guard_probe guard     prints the guard as the entry point left it (8 hex digits)
//   stack_guard_probe entropy   prints StartupEntropy(), the guard should RtlGenRandom fail
//   stack_guard_probe fill N    writes N bytes into a protected 16-byte buffer, then prints
//                               "returned" (for N over 16 the process must end before that)
// Exit status 0, or 2 on bad usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/win/stack_guard.h"

// The backend's guard, which gcc's canary checks compare.
extern "C" uintptr_t __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier)

namespace {

// Writes count bytes into a 16-byte local buffer, past its end for a count over 16.
// Returns a byte of the buffer, so that the writes are kept.
__attribute__((noinline)) int Fill(size_t count) {
  volatile char buffer[16];
  for (size_t i = 0; i < count; ++i) buffer[i] = 'x';
  return buffer[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "guard") == 0) {
    printf("%08lx\n", static_cast<unsigned long>(__stack_chk_guard));
  } else if (argc == 2 && strcmp(argv[1], "entropy") == 0) {
    printf("%08lx\n", static_cast<unsigned long>(StartupEntropy()));
  } else if (argc == 3 && strcmp(argv[1], "fill") == 0) {
    Fill(strtoul(argv[2], nullptr, 10));
    puts("returned");
  } else {
    fputs("usage: stack_guard_probe guard | entropy | fill N\n", stderr);
    return 2;
  }
  return 0;
}
