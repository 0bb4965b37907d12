// Windows backend: Ctrl+C and Ctrl+Break during the dialogue, and the console's input mode
// while a line is read.
#include "platform/win/console_control.h"

namespace {

// What a line read needs: Enter ends the line, typed keys show, Ctrl+C is a control event.
const DWORD kLineModes = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
const UINT kControlCExit = 0xC000013AU;  // STATUS_CONTROL_C_EXIT, as Windows's own handler ends
const DWORD kSettleMs = 100;  // time a control handler gets to start after the input ended

// Shared by the reading thread and the control handler, which Windows runs on a thread of
// its own: the input mode to put back, and whether the program is ending.
struct Dialogue {
  SRWLOCK lock;
  HANDLE input;
  DWORD foundMode;
  bool modeChanged;
  bool ending;
};

Dialogue dialogue = {SRWLOCK_INIT, nullptr, 0, false, false};

// Never returns: the thread that is ending the program ends this one too.
[[noreturn]] void AwaitEnd() {
  for (;;) Sleep(INFINITE);
}

// Puts the mode found back; the caller holds the lock.
void RestoreInputMode() {
  if (dialogue.modeChanged) SetConsoleMode(dialogue.input, dialogue.foundMode);
  dialogue.modeChanged = false;
}

// Ends the program on Ctrl+C and Ctrl+Break, as Windows's own handler does, with the
// input mode found put back and the cursor on a new line. Other events go on to the next
// handler.
BOOL WINAPI EndOnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  AcquireSRWLockExclusive(&dialogue.lock);
  bool first = !dialogue.ending;
  dialogue.ending = true;
  RestoreInputMode();
  ReleaseSRWLockExclusive(&dialogue.lock);
  if (!first) AwaitEnd();
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(output, &mode)) WriteConsoleW(output, L"\n", 1, &written, nullptr);
  // ExitProcess would run the DLLs' detach code here, on this thread, while the reading
  // thread stopped wherever it was, perhaps holding msvcrt's stream lock.
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  AwaitEnd();
}

}  // namespace

// Wine's own handler ends a process with 0 rather than STATUS_CONTROL_C_EXIT.
void WatchForControl() {
  static bool watching = false;
  if (!watching) watching = SetConsoleCtrlHandler(EndOnControl, TRUE) != 0;
}

void BeginLineRead(HANDLE input) {
  AcquireSRWLockExclusive(&dialogue.lock);
  bool ending = dialogue.ending;
  DWORD mode = 0;
  if (!ending && GetConsoleMode(input, &mode) && (mode & kLineModes) != kLineModes) {
    dialogue.input = input;
    dialogue.foundMode = mode;
    dialogue.modeChanged = SetConsoleMode(input, mode | kLineModes) != 0;
  }
  ReleaseSRWLockExclusive(&dialogue.lock);
  if (ending) AwaitEnd();
}

void EndLineRead() {
  AcquireSRWLockExclusive(&dialogue.lock);
  RestoreInputMode();
  bool ending = dialogue.ending;
  ReleaseSRWLockExclusive(&dialogue.lock);
  if (ending) AwaitEnd();
}

void SettleEndOfInput() {
  if (GetConsoleCP() == 0) return;  // no console, so no control event can come
  // Windows runs the handlers of every process on the console on threads of their own: the
  // writer of a pipe may end, and its pipe with it, before this process's handler starts.
  Sleep(kSettleMs);
  AcquireSRWLockShared(&dialogue.lock);
  bool ending = dialogue.ending;
  ReleaseSRWLockShared(&dialogue.lock);
  if (ending) AwaitEnd();
}
