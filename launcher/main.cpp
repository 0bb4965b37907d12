// The entry point of qvupdate.
#include "launcher/launcher.h"

int main() { return RunLauncher(); }
