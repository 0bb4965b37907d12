// The update launcher: the console dialogue and the start of "update.bat".
#pragma once

// The exit status when standard input ends during a dialogue, and when the interpreter
// is not started.
enum { kExitInputEnded = 2, kExitNotStarted = -1 };

// Runs the whole launcher: reads the defaults, leads the installation and CD dialogues,
// exports QVINSTALLROOT and QVCDROOT and runs "update.bat" through the command
// interpreter. Returns the interpreter's exit code, kExitNotStarted when it could not be
// started or the environment refused a variable, or kExitInputEnded when standard input
// ended first.
int RunLauncher();
