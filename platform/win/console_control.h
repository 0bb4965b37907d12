// Windows backend: what console.cpp takes from console_control.cpp, Ctrl+C and Ctrl+Break
// during the dialogue and the console's input mode while a line is read.
#pragma once

#include <windows.h>

// Registers, once, the handler that ends the program on Ctrl+C and Ctrl+Break with
// STATUS_CONTROL_C_EXIT, the console's input mode as found and the cursor on a new line.
void WatchForControl();

// Turns line input, echo and processed input on at the console input for one read,
// keeping the mode found. Does not return once the program is ending.
void BeginLineRead(HANDLE input);

// Puts the mode found back after the read. Does not return when Ctrl+C or Ctrl+Break came
// meanwhile: the handler is ending the program.
void EndLineRead();

// Gives a Ctrl+C or Ctrl+Break that came as redirected input ended (the same key ends the
// program writing a pipe) the time to reach its handler. Does not return when one came.
void SettleEndOfInput();
