// Windows backend: the stack protector's runtime (the guard and its failure routine) and the
// entry point that seeds the guard before anything else runs. Built without stack protection.
#include "platform/win/stack_guard.h"

#include <windows.h>
// windows.h first: ntsecapi.h needs its types.
#include <ntsecapi.h>

extern "C" {

// The value each protected frame keeps below its return address and compares on return.
// Its name and its place are what gcc's -fstack-protector code reads.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): gcc's name for it
uintptr_t __stack_chk_guard;

// The start-up code of the mingw-w64 runtime: it sets up the C library and calls main.
int mainCRTStartup(void);

}  // extern "C"

namespace {

// Returns value with its bits spread over the whole word (the 32-bit finaliser of MurmurHash3),
// so that the few changing bits of a counter reach every bit of the guard.
__attribute__((no_stack_protector)) uint32_t Spread(uint32_t value) {
  value ^= value >> 16;
  value *= 0x85EBCA6BU;
  value ^= value >> 13;
  value *= 0xC2B2AE35U;
  return value ^ (value >> 16);
}

}  // namespace

__attribute__((no_stack_protector)) uintptr_t StartupEntropy(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint32_t mixed = Spread(now.dwLowDateTime ^ now.dwHighDateTime);
  mixed = Spread(mixed ^ counter.LowPart ^ static_cast<uint32_t>(counter.HighPart));
  mixed = Spread(mixed ^ GetCurrentProcessId() ^ (GetCurrentThreadId() << 16));
  mixed = Spread(mixed ^ GetTickCount() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&now)));
  return mixed;
}

__attribute__((no_stack_protector)) void SeedStackGuard(void) {
  uintptr_t seed = 0;
  // RtlGenRandom (SystemFunction036) draws from the system's generator without loading a
  // cryptographic provider. It does not fail on a working system; should it, the guard is
  // mixed from the start-up values MSVC's own /GS cookie comes from: never a constant, and
  // unknown to whoever only feeds the program its input. Refusing to start would leave the
  // update undone for the sake of a weaker, not a missing, protection.
  if (!RtlGenRandom(&seed, sizeof seed)) seed = StartupEntropy();
  __stack_chk_guard = seed;
}

extern "C" {

// Called by a protected function whose guard copy was overwritten: ends the process at once
// with Windows's own code for it, running nothing of the damaged process (no handler, no
// atexit routine, no buffered output).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): gcc's name for it
__attribute__((noreturn, no_stack_protector)) void __stack_chk_fail(void) {
  static const char kMessage[] = "*** stack smashing detected ***: terminated\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  ExitProcess(STATUS_STACK_BUFFER_OVERRUN);
}

__attribute__((no_stack_protector)) int QvStart(void) {
  SeedStackGuard();
  return mainCRTStartup();
}

}  // extern "C"
