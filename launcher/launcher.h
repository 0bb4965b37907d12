// The update launcher: the console dialogue and the start of "update.bat".
#pragma once

// The exit status when standard input ends during a dialogue.
enum { kExitInputEnded = 2 };

// Runs the whole launcher: reads the defaults, leads the installation and CD dialogues,
// exports QVINSTALLROOT and QVCDROOT and runs "update.bat" through the command
// interpreter. Returns the interpreter's exit code, -1 when it could not be started, or
// kExitInputEnded when standard input ended first.
int RunLauncher();
