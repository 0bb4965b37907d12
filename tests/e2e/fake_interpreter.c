/* Stands in for the command interpreter that qvupdate starts. It records what it was
   given to the file named by QVTEST_RECORD, prints "update.bat ran", and ends as
   QVTEST_EXIT (exit code) and, on POSIX, QVTEST_SIGNAL ("N": raise signal N;
   "group:N": send N to its whole process group, as a terminal's Ctrl+C does) say.
   On Windows, QVTEST_AWAIT_CTRL_C=MS makes it an update that ignores Ctrl+C: it takes
   Ctrl+C and Ctrl+Break from before it prints, waits until one arrives (then prints
   "Ctrl+C arrived") or MS milliseconds pass, and then ends as QVTEST_EXIT says.

   The record is one JSON object, one member per line, every string byte-exact: bytes
   outside printable ASCII are written as \u00XX (read back as Latin-1). On Windows the
   texts come from the wide (UTF-16) API and are written in UTF-8; on POSIX they are the
   bytes the system gave.
     argv     the arguments as this program received them (on Windows in the ANSI code
              page: compare cmdline there)
     cmdline  the raw command line (Windows), else null
     cwd      the current directory
     self     the path of the executable that is running
     env      [name, value] for each variable named QVINSTALLROOT or QVCDROOT in any
              letter case, in environment order
     signals  how SIGINT, SIGQUIT and SIGCHLD were disposed at start (POSIX), else null
     error_mode  the error mode (SEM_* flags) of the process that started it, while it
              runs: the mode a child inherits on Windows (Windows), else null
     console_mode  the console's input mode while it runs (Windows, when standard input
              is a console), else null
     stdin    every byte of standard input, read to its end; null for a console */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#include <wchar.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
extern char **environ;
#endif

enum { kRecordFailed = 97, kBadRequest = 98 };

/* Writes bytes [s, s+n) as the inside of a JSON string. */
static void PutJsonBytes(FILE *out, const char *s, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    unsigned c = (unsigned char)s[i];
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", (int)c);
    else if (c < 0x20 || c > 0x7e)
      fprintf(out, "\\u%04x", c);
    else
      fputc((int)c, out);
  }
}

/* Writes a NUL-terminated text as a JSON string, or null for a null pointer. */
static void PutJsonText(FILE *out, const char *s) {
  if (s == NULL) {
    fputs("null", out);
    return;
  }
  fputc('"', out);
  PutJsonBytes(out, s, strlen(s));
  fputc('"', out);
}

/* Returns 1 when the first n bytes of a and b are equal ignoring ASCII letter case. */
static int SameNameIgnoringCase(const char *a, const char *b, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
    if (x != y) return 0;
  }
  return 1;
}

/* Writes the "NAME=value" entry as [name, value] when NAME is one the updater sets. */
static int PutWatchedVariable(FILE *out, const char *entry, int first) {
  static const char *const kWatched[] = {"QVINSTALLROOT", "QVCDROOT"};
  const char *eq = strchr(entry, '=');
  size_t i, len;
  if (eq == NULL || eq == entry) return 0; /* Windows keeps "=C:=C:\..." entries */
  len = (size_t)(eq - entry);
  for (i = 0; i < sizeof kWatched / sizeof kWatched[0]; ++i) {
    if (len == strlen(kWatched[i]) && SameNameIgnoringCase(entry, kWatched[i], len)) {
      fputs(first ? "[\"" : ", [\"", out);
      PutJsonBytes(out, entry, len);
      fputs("\", ", out);
      PutJsonText(out, eq + 1);
      fputc(']', out);
      return 1;
    }
  }
  return 0;
}

#ifdef _WIN32
/* Returns text in UTF-8, in a buffer the caller frees; null when text is null or cannot
   be converted. */
static char *Utf8(const wchar_t *text) {
  int size = text != NULL ? WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL) : 0;
  char *converted = size > 0 ? malloc((size_t)size) : NULL;
  if (converted != NULL &&
      WideCharToMultiByte(CP_UTF8, 0, text, -1, converted, size, NULL, NULL) != size) {
    free(converted);
    converted = NULL;
  }
  return converted;
}

/* Writes wide text as a JSON string in UTF-8, or null. */
static void PutWideText(FILE *out, const wchar_t *text) {
  char *converted = Utf8(text);
  PutJsonText(out, converted);
  free(converted);
}
#endif

/* Writes the env member from the process environment block. */
static void PutEnvironment(FILE *out) {
  int first = 1;
  fputs("\"env\": [", out);
#ifdef _WIN32
  {
    wchar_t *block = GetEnvironmentStringsW();
    const wchar_t *p;
    for (p = block; p != NULL && *p != L'\0'; p += wcslen(p) + 1) {
      char *entry = Utf8(p);
      if (entry != NULL && PutWatchedVariable(out, entry, first)) first = 0;
      free(entry);
    }
    if (block != NULL) FreeEnvironmentStringsW(block);
  }
#else
  {
    char **p;
    for (p = environ; *p != NULL; ++p)
      if (PutWatchedVariable(out, *p, first)) first = 0;
  }
#endif
  fputs("],\n", out);
}

/* Writes the cmdline, cwd and self members. */
static void PutProcessFacts(FILE *out) {
#ifdef _WIN32
  static wchar_t buffer[4096];
  DWORD n;
  fputs("\"cmdline\": ", out);
  PutWideText(out, GetCommandLineW());
  fputs(",\n\"cwd\": ", out);
  n = GetCurrentDirectoryW(sizeof buffer / sizeof buffer[0], buffer);
  PutWideText(out, n > 0 && n < sizeof buffer / sizeof buffer[0] ? buffer : NULL);
  fputs(",\n\"self\": ", out);
  n = GetModuleFileNameW(NULL, buffer, sizeof buffer / sizeof buffer[0]);
  PutWideText(out, n > 0 && n < sizeof buffer / sizeof buffer[0] ? buffer : NULL);
#else
  static char buffer[4096];
  ssize_t n;
  fputs("\"cmdline\": null,\n\"cwd\": ", out);
  PutJsonText(out, getcwd(buffer, sizeof buffer));
  fputs(",\n\"self\": ", out);
  n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n >= 0) buffer[n] = '\0';
  PutJsonText(out, n >= 0 ? buffer : NULL);
#endif
  fputs(",\n", out);
}

/* Writes the signals member: how SIGINT, SIGQUIT and SIGCHLD were disposed when this
   started. */
static void PutSignalDispositions(FILE *out) {
#ifdef _WIN32
  fputs("\"signals\": null,\n", out);
#else
  static const int kSignals[] = {SIGINT, SIGQUIT, SIGCHLD};
  static const char *const kNames[] = {"INT", "QUIT", "CHLD"};
  size_t i;
  fputs("\"signals\": {", out);
  for (i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction old;
    const char *how = "unknown";
    if (sigaction(kSignals[i], NULL, &old) == 0)
      how = old.sa_handler == SIG_IGN   ? "ignored"
            : old.sa_handler == SIG_DFL ? "default"
                                        : "caught";
    fprintf(out, "%s\"%s\": \"%s\"", i ? ", " : "", kNames[i], how);
  }
  fputs("},\n", out);
#endif
}

#ifdef _WIN32
/* Returns the id of the process that started this one, or 0. */
static DWORD ParentProcessId(void) {
  PROCESSENTRY32 entry;
  DWORD self = GetCurrentProcessId(), parent = 0;
  BOOL more;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  entry.dwSize = sizeof entry;
  for (more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  return parent;
}

/* Runs SetErrorMode(mode) on a thread of process; sets *old to the mode it replaced.
   Returns 1 on success. SetErrorMode has the shape of a thread routine, and kernel32
   lies at the same address in every process. */
static int SetErrorModeIn(HANDLE process, UINT mode, DWORD *old) {
  FARPROC set = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetErrorMode");
  HANDLE thread;
  int ok;
  if (set == NULL) return 0;
  thread = CreateRemoteThread(process, NULL, 0, (LPTHREAD_START_ROUTINE)(void (*)(void))set,
                              (LPVOID)(ULONG_PTR)mode, 0, NULL);
  if (thread == NULL) return 0;
  ok = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, old);
  CloseHandle(thread);
  return ok;
}
#endif

/* Writes the error_mode member: the error mode of the process that started this one,
   read while it waits for this one. Windows starts a child with its parent's mode, so
   that is the mode this process was given; Wine starts every process at 0, which is why
   the mode is read in the parent itself (and put back at once). */
static void PutErrorMode(FILE *out) {
#ifdef _WIN32
  DWORD mode = 0, unused = 0;
  HANDLE parent = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                  PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE,
                              FALSE, ParentProcessId());
  int ok = parent != NULL && SetErrorModeIn(parent, 0, &mode) &&
           SetErrorModeIn(parent, (UINT)mode, &unused);
  if (parent != NULL) CloseHandle(parent);
  if (ok)
    fprintf(out, "\"error_mode\": %lu,\n", (unsigned long)mode);
  else
    fputs("\"error_mode\": null,\n", out);
#else
  fputs("\"error_mode\": null,\n", out);
#endif
}

/* Writes the console_mode member: the input mode of the console that is standard input. */
static void PutConsoleMode(FILE *out) {
#ifdef _WIN32
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    fprintf(out, "\"console_mode\": %lu,\n", (unsigned long)mode);
    return;
  }
#endif
  fputs("\"console_mode\": null,\n", out);
}

/* Writes the stdin member: standard input read to its end (null for a console, which
   has none). */
static void PutStandardInput(FILE *out) {
  char buffer[4096];
  size_t n;
#ifdef _WIN32
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    fputs("\"stdin\": null\n", out);
    return;
  }
  _setmode(_fileno(stdin), _O_BINARY); /* keep CR bytes and Ctrl+Z as they came */
#endif
  fputs("\"stdin\": \"", out);
  while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) PutJsonBytes(out, buffer, n);
  fputs("\"\n", out);
}

/* Writes the whole record to path. Returns 1 when it was written completely. */
static int WriteRecord(const char *path, int argc, char **argv) {
  FILE *out = fopen(path, "wb");
  int i, ok;
  if (out == NULL) return 0;
  fputs("{\"argv\": [", out);
  for (i = 0; i < argc; ++i) {
    if (i > 0) fputs(", ", out);
    PutJsonText(out, argv[i]);
  }
  fputs("],\n", out);
  PutProcessFacts(out);
  PutEnvironment(out);
  PutSignalDispositions(out);
  PutErrorMode(out);
  PutConsoleMode(out);
  PutStandardInput(out);
  fputs("}\n", out);
  ok = !ferror(out);
  if (fclose(out) != 0) ok = 0;
  return ok;
}

/* Parses a decimal 32-bit value (signed or unsigned spelling) into *code. */
static int ParseExitCode(const char *text, int *code) {
  char *end;
  long long value = strtoll(text, &end, 10);
  unsigned int bits;
  if (end == text || *end != '\0' || value < -2147483648LL || value > 4294967295LL) return 0;
  bits = (unsigned int)value;
  memcpy(code, &bits, sizeof *code);
  return 1;
}

/* Carries out QVTEST_SIGNAL; returns 0 when the request is malformed. */
static int SendRequestedSignal(const char *request) {
#ifdef _WIN32
  (void)request;
  return 0; /* Windows has no signals to send */
#else
  int group = strncmp(request, "group:", 6) == 0;
  char *end;
  long sig = strtol(group ? request + 6 : request, &end, 10);
  struct rlimit none = {0, 0};
  if (*end != '\0' || sig <= 0 || sig >= 64) return 0;
  setrlimit(RLIMIT_CORE, &none); /* a SIGQUIT death must not leave a core file */
  if (group)
    kill(0, (int)sig);
  else
    raise((int)sig);
  return 1;
#endif
}

#ifdef _WIN32
static HANDLE control_arrived;

/* Notes Ctrl+C and Ctrl+Break and keeps running; other events go on. */
static BOOL WINAPI NoteControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(control_arrived);
  return TRUE;
}
#endif

/* Takes Ctrl+C for QVTEST_AWAIT_CTRL_C; returns 0 when the request is malformed or this
   is no Windows. */
static int TakeControl(const char *request, unsigned long *ms) {
#ifdef _WIN32
  char *end;
  *ms = strtoul(request, &end, 10);
  control_arrived = CreateEventA(NULL, TRUE, FALSE, NULL);
  return end != request && *end == '\0' && control_arrived != NULL &&
         SetConsoleCtrlHandler(NoteControl, TRUE);
#else
  (void)request;
  (void)ms;
  return 0;
#endif
}

/* Waits up to ms milliseconds for Ctrl+C; prints "Ctrl+C arrived" when it came. */
static void AwaitControl(unsigned long ms) {
#ifdef _WIN32
  if (WaitForSingleObject(control_arrived, (DWORD)ms) == WAIT_OBJECT_0) {
    fputs("Ctrl+C arrived\n", stdout);
    fflush(stdout);
  }
#else
  (void)ms;
#endif
}

int main(int argc, char **argv) {
  const char *record = getenv("QVTEST_RECORD");
  const char *exit_text = getenv("QVTEST_EXIT");
  const char *signal_text = getenv("QVTEST_SIGNAL");
  const char *await_text = getenv("QVTEST_AWAIT_CTRL_C");
  unsigned long await_ms = 0;
  int code = 0;
  if (await_text != NULL && !TakeControl(await_text, &await_ms)) {
    fprintf(stderr, "fake_interpreter: bad QVTEST_AWAIT_CTRL_C %s\n", await_text);
    return kBadRequest;
  }
  if (record == NULL || !WriteRecord(record, argc, argv)) {
    fprintf(stderr, "fake_interpreter: cannot write the record (QVTEST_RECORD)\n");
    return kRecordFailed;
  }
  fputs("update.bat ran\n", stdout);
  fflush(stdout);
  if (exit_text != NULL && !ParseExitCode(exit_text, &code)) {
    fprintf(stderr, "fake_interpreter: bad QVTEST_EXIT %s\n", exit_text);
    return kBadRequest;
  }
  if (signal_text != NULL && !SendRequestedSignal(signal_text)) {
    fprintf(stderr, "fake_interpreter: bad QVTEST_SIGNAL %s\n", signal_text);
    return kBadRequest;
  }
  if (await_text != NULL) AwaitControl(await_ms);
  exit(code);
}
