/* The Windows side of run_scenarios.py --platform wine. Wine replaces a COMSPEC set on
   the Linux side with its own and Linux sees only the low 8 bits of an exit code, so the
   scenario's environment is built, and the exit code read, by this Windows program.

     wine_driver run exe=PATH [args=TEXT] cwd=DIR [stdin=FILE stdout=FILE stderr=FILE
                     [messages=N,...]] env=FILE result=FILE timeout=MS cap=BYTES
         Starts PATH, its command line being PATH in quotes and then TEXT, in DIR with
         this process's environment changed by the entries of env= (UTF-8, each
         NUL-terminated: "NAME=value" sets, "NAME" unsets; names in any letter case),
         standard input read from stdin=, output written to stdout= and stderr= (without
         those three, PATH shares this program's console), and the error mode
         SEM_NOOPENFILEERRORBOX (which children inherit). With messages=, standard input
         is a named pipe in message mode, read mode message too, as remote-execution
         services hand it out: the bytes of stdin= are written to it as messages of the
         lengths N (adding up to the file's size), and it ends after the last.
         Ends it and everything it started after MS milliseconds, or once its output
         passes BYTES. Writes {"exit": N, "timed_out": B, "overflowed": B} to result=,
         N being the full 32-bit exit code. Ctrl+C and Ctrl+Break leave the driver
         running: the program decides what they do.
         On the console, two more arguments may follow:
           console-mode=N  sets the console's input mode to N (decimal) before the start,
                           as a program run before may leave it, and adds "console_mode":
                           the mode found after the end, to result=;
           idle-input      gives the program an anonymous pipe as standard input, held
                           open and never written, and the console as its output.
     wine_driver errormode
         Prints the error mode a process that run starts begins with: SEM_NOOPENFILEERRORBOX
         where children inherit the mode, as on Windows; 0 where they do not, as under
         Wine, whose ntdll starts every process at 0.
     wine_driver drives LETTERS
         Prints "X:T" for each drive letter X, T being GetDriveTypeA of its root.
     wine_driver registry [/reg:64] KEY [FILE]
         Deletes HKEY_LOCAL_MACHINE\KEY and, given FILE, creates it again holding FILE's
         values byte for byte. This 32-bit program works on the 32-bit registry view,
         which 64-bit Windows keeps below WOW6432Node; /reg:64 works on the 64-bit view
         instead (32-bit Windows has one view only). Per value FILE holds, little-endian:
         the name's length in bytes (32 bits), the name in UTF-16LE, the type (32 bits),
         the data's length (32 bits), the data.

   Exit status: 0 when done, 1 on a failure (the reason on stderr), 2 on bad usage. */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

enum {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kMaxBlock = 1 << 17,   /* UTF-16 units of the environment block made for the child */
  kMaxChanges = 1 << 16, /* bytes of the env= file, and units of its UTF-16 form */
  kMaxValues = 1 << 16,  /* bytes of the registry values file */
  kMaxValueName = 256,   /* UTF-16 units of a value name, terminator included */
  kMaxCommandLine = 32768,
  kMaxMessageInput = 1 << 16, /* bytes of stdin= handed out as messages */
  kPollMs = 50,
  kKillWaitMs = 10000
};

/* The exit code given to what is killed: Windows's own for a console program ended by Ctrl+C. */
static const UINT kKilledExitCode = 0xC000013AU;

/* The error mode the program starts with: not the default, and without the
   SEM_FAILCRITICALERRORS that qvupdate sets for a moment, so that a change shows. */
static const UINT kStartErrorMode = SEM_NOOPENFILEERRORBOX;

/* Prints "wine_driver: " and the formatted reason to stderr; returns 0. */
static int Fail(const char *format, ...) {
  DWORD error = GetLastError();
  va_list args;
  fputs("wine_driver: ", stderr);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, " (error %lu)\n", (unsigned long)error);
  return 0;
}

/* Reads the whole file at path into buffer (capacity bytes); sets *size. Returns 1, or 0
   when it cannot be read or does not fit. */
static int ReadWholeFile(const char *path, char *buffer, size_t capacity, size_t *size) {
  FILE *in = fopen(path, "rb");
  int ok;
  if (in == NULL) return Fail("cannot open %s", path);
  *size = fread(buffer, 1, capacity, in);
  ok = !ferror(in) && fgetc(in) == EOF;
  fclose(in);
  return ok ? 1 : Fail("cannot read %s whole (at most %u bytes)", path, (unsigned)capacity);
}

/* ---- the environment block ---- */

/* Returns the length of the name of the environment entry e: the text before its first
   '=' past the first character ("=C:=C:\x" names "=C:"). */
static size_t NameLength(const WCHAR *e) {
  const WCHAR *equals = e[0] != L'\0' ? wcschr(e + 1, L'=') : NULL;
  return equals != NULL ? (size_t)(equals - e) : wcslen(e);
}

/* Returns 1 when the entries a and b name the same variable, ignoring letter case. */
static int SameName(const WCHAR *a, const WCHAR *b) {
  size_t length = NameLength(a);
  return length == NameLength(b) && _wcsnicmp(a, b, length) == 0;
}

/* Returns 1 when an entry in [from, end) of the change list names e's variable. */
static int ChangeNames(const WCHAR *from, const WCHAR *end, const WCHAR *e) {
  for (; from < end; from += wcslen(from) + 1)
    if (SameName(from, e)) return 1;
  return 0;
}

/* Appends entry and its terminator to block, keeping room for the block's final NUL. */
static int AppendEntry(WCHAR *block, size_t *used, const WCHAR *entry) {
  size_t length = wcslen(entry) + 1;
  if (*used + length + 1 > kMaxBlock) return Fail("environment block over %d units", kMaxBlock);
  memcpy(block + *used, entry, length * sizeof *block);
  *used += length;
  return 1;
}

/* Fills block (UTF-16) with this process's environment minus every variable the change
   list [changes, end) names, plus each "NAME=value" of the list that no later entry
   overrides. Returns 1 on success. */
static int BuildEnvironment(const WCHAR *changes, const WCHAR *end, WCHAR *block) {
  size_t used = 0;
  int ok = 1;
  const WCHAR *p;
  WCHAR *own = GetEnvironmentStringsW();
  if (own == NULL) return Fail("cannot read the environment");
  for (p = own; ok && *p != L'\0'; p += wcslen(p) + 1)
    if (!ChangeNames(changes, end, p)) ok = AppendEntry(block, &used, p);
  FreeEnvironmentStringsW(own);
  for (p = changes; ok && p < end; p += wcslen(p) + 1) {
    const WCHAR *next = p + wcslen(p) + 1;
    if (NameLength(p) < wcslen(p) && !ChangeNames(next, end, p)) ok = AppendEntry(block, &used, p);
  }
  block[used] = L'\0';
  if (used == 0) block[1] = L'\0'; /* an empty block still ends with two NULs */
  return ok;
}

/* Reads the change list (UTF-8) from path into changes (kMaxChanges units, UTF-16);
   sets *end. */
static int ReadChanges(const char *path, WCHAR *changes, const WCHAR **end) {
  size_t size = 0;
  int units;
  const WCHAR *p;
  char *bytes = malloc(kMaxChanges);
  int ok = bytes != NULL && ReadWholeFile(path, bytes, kMaxChanges, &size);
  units = ok && size > 0 ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, (int)size,
                                               changes, kMaxChanges)
                         : 0;
  free(bytes);
  if (!ok) return 0;
  if (size > 0 && (units == 0 || changes[units - 1] != L'\0'))
    return Fail("%s: not UTF-8, or last entry lacks its NUL", path);
  *end = changes + units;
  for (p = changes; p < *end; p += wcslen(p) + 1)
    if (NameLength(p) == 0) return Fail("%s: entry without a name", path);
  return 1;
}

/* ---- run ---- */

typedef struct {
  const char *exe, *args, *cwd, *input, *output, *errors, *messages, *env, *result;
  const char *idleInput; /* non-null: the idle-input flag was given */
  DWORD timeoutMs, cap;
  int setMode; /* console-mode= was given: consoleMode holds it */
  DWORD consoleMode;
} RunRequest;

typedef struct {
  HANDLE input, output, errors, job, process, thread;
} RunHandles;

typedef struct {
  DWORD exitCode;
  int timedOut, overflowed;
  int modeRead; /* consoleMode holds the input mode found after the end */
  DWORD consoleMode;
} Outcome;

/* ---- the console: its input mode, an idle pipe as input, Ctrl+C ---- */

/* Keeps the driver running on Ctrl+C and Ctrl+Break, which reach every process of the
   console; other events go on to the default handler. A handler routine, unlike
   SetConsoleCtrlHandler(NULL, TRUE), is not inherited. */
static BOOL WINAPI KeepRunning(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

/* Opens an inheritable handle to the console's screen buffer; null on failure. */
static HANDLE OpenConsoleOutput(void) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE h = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    Fail("cannot open CONOUT$");
    return NULL;
  }
  return h;
}

/* Readies the console as r asks: the input mode set; for idle input, h's streams are the
   read end of a pipe (its write end in *writer, kept by the driver) and the console's
   screen buffer. Returns 1 on success. */
static int PrepareConsole(const RunRequest *r, RunHandles *h, HANDLE *writer) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  if (r->setMode && !SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), r->consoleMode))
    return Fail("cannot set the console's input mode");
  if (r->idleInput == NULL) return 1;
  if (!CreatePipe(&h->input, writer, &inherit, 0)) return Fail("cannot create a pipe");
  if (!SetHandleInformation(*writer, HANDLE_FLAG_INHERIT, 0))
    return Fail("cannot keep the pipe's write end");
  return (h->output = OpenConsoleOutput()) != NULL && (h->errors = OpenConsoleOutput()) != NULL;
}

/* Closes every handle that was opened. */
static void CloseRunHandles(RunHandles *h) {
  HANDLE *all[] = {&h->input, &h->output, &h->errors, &h->thread, &h->process, &h->job};
  size_t i;
  for (i = 0; i < sizeof all / sizeof all[0]; ++i) {
    if (*all[i] != NULL) CloseHandle(*all[i]);
    *all[i] = NULL;
  }
}

/* Parses a decimal DWORD; returns 1 when text is one. */
static int ParseDword(const char *text, DWORD *value) {
  char *end;
  unsigned long parsed = strtoul(text, &end, 10);
  if (end == text || *end != '\0') return 0;
  *value = (DWORD)parsed;
  return 1;
}

/* Fills r from "key=value" arguments and the idle-input flag; returns 1 when every key is
   known and every required one present (the three standard streams all or none, and then
   neither idle-input nor console-mode=; messages= only with them). */
static int ParseRunRequest(int argc, char **argv, RunRequest *r) {
  const char *timeout = NULL, *cap = NULL, *mode = NULL;
  struct {
    const char *key;
    const char **value;
    int required;
  } keys[] = {{"exe=", &r->exe, 1},
              {"cwd=", &r->cwd, 1},
              {"env=", &r->env, 1},
              {"result=", &r->result, 1},
              {"timeout=", &timeout, 1},
              {"cap=", &cap, 1},
              {"args=", &r->args, 0},
              {"stdin=", &r->input, 0},
              {"stdout=", &r->output, 0},
              {"stderr=", &r->errors, 0},
              {"messages=", &r->messages, 0},
              {"console-mode=", &mode, 0},
              {"idle-input", &r->idleInput, 0}};
  size_t n = sizeof keys / sizeof keys[0], k;
  int i;
  memset(r, 0, sizeof *r);
  for (i = 0; i < argc; ++i) {
    for (k = 0; k < n && strncmp(argv[i], keys[k].key, strlen(keys[k].key)) != 0; ++k) {
    }
    if (k == n) return 0;
    *keys[k].value = argv[i] + strlen(keys[k].key);
  }
  if ((r->input == NULL) != (r->output == NULL) || (r->input == NULL) != (r->errors == NULL) ||
      (r->messages != NULL && r->input == NULL) ||
      (r->input != NULL && (r->idleInput != NULL || mode != NULL)) ||
      (r->idleInput != NULL && r->idleInput[0] != '\0'))
    return 0;
  for (k = 0; k < n; ++k)
    if (keys[k].required && *keys[k].value == NULL) return 0;
  r->setMode = mode != NULL;
  return ParseDword(timeout, &r->timeoutMs) && ParseDword(cap, &r->cap) &&
         (mode == NULL || ParseDword(mode, &r->consoleMode));
}

/* Opens path as an inheritable handle; null on failure. Every child shares the file
   position of an inherited handle, so input qvupdate leaves is what its child reads. */
static HANDLE OpenInheritable(const char *path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    Fail("cannot open %s", path);
    return NULL;
  }
  return h;
}

/* Writes data[0..size) to pipe as messages of the lengths listed in lengths ("N,N,...").
   Returns 1 when the lengths add up to size and every message went through whole. */
static int WriteMessages(HANDLE pipe, const char *data, size_t size, const char *lengths) {
  size_t at = 0;
  const char *p = lengths;
  for (;;) {
    char *end;
    unsigned long length = strtoul(p, &end, 10);
    DWORD written = 0;
    if (end == p || (*end != ',' && *end != '\0') || length > size - at) break;
    if (!WriteFile(pipe, data + at, (DWORD)length, &written, NULL) || written != length)
      return Fail("cannot write a message of %lu bytes", length);
    at += length;
    if (*end == '\0') return at == size ? 1 : Fail("messages=%s leave bytes over", lengths);
    p = end + 1;
  }
  return Fail("messages=%s do not split %u bytes", lengths, (unsigned)size);
}

/* Returns the inheritable client end, in message read mode, of a new message-mode named
   pipe that holds the bytes of path as the messages lengths lists; its server end is
   closed, so that a reader meets the end of the pipe after the last message. Null on
   failure. */
static HANDLE OpenMessageInput(const char *path, const char *lengths) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  DWORD mode = PIPE_READMODE_MESSAGE;
  char name[64];
  size_t size = 0;
  HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
  char *data = malloc(kMaxMessageInput);
  int ok = data != NULL && ReadWholeFile(path, data, kMaxMessageInput, &size);
  snprintf(name, sizeof name, "\\\\.\\pipe\\qvtest-input-%lu",
           (unsigned long)GetCurrentProcessId());
  /* The buffer holds every message, so that the writes below complete before a reader
     starts. */
  if (ok)
    server = CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                              (DWORD)size + 1, 0, 0, NULL);
  if (ok && server == INVALID_HANDLE_VALUE) ok = Fail("cannot create the pipe %s", name);
  /* FILE_WRITE_ATTRIBUTES: SetNamedPipeHandleState needs it to change the read mode. */
  if (ok)
    client = CreateFileA(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &inherit, OPEN_EXISTING, 0,
                         NULL);
  if (ok && client == INVALID_HANDLE_VALUE) ok = Fail("cannot open the pipe %s", name);
  if (ok && !SetNamedPipeHandleState(client, &mode, NULL, NULL))
    ok = Fail("cannot set the pipe's read mode");
  ok = ok && WriteMessages(server, data, size, lengths);
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  free(data);
  if (ok) return client;
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  return NULL;
}

/* Returns a job object that ends its processes when its last handle closes; null on failure. */
static HANDLE CreateKillingJob(void) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  HANDLE job = CreateJobObjectA(NULL, NULL);
  if (job == NULL) {
    Fail("cannot create a job object");
    return NULL;
  }
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    Fail("cannot set the job's limits");
    CloseHandle(job);
    return NULL;
  }
  return job;
}

/* Starts r->exe suspended, puts it into h->job and lets it run. Returns 1 on success. */
static int StartInJob(const RunRequest *r, WCHAR *block, RunHandles *h) {
  char commandLine[kMaxCommandLine];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  int length = snprintf(commandLine, sizeof commandLine, "\"%s\"%s%s", r->exe,
                        r->args != NULL ? " " : "", r->args != NULL ? r->args : "");
  if (length < 0 || (size_t)length >= sizeof commandLine) return Fail("exe path too long");
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (h->input != NULL) startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = h->input;
  startup.hStdOutput = h->output;
  startup.hStdError = h->errors;
  SetErrorMode(kStartErrorMode);
  if (!CreateProcessA(r->exe, commandLine, NULL, NULL, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block, r->cwd, &startup,
                      &process))
    return Fail("cannot start %s in %s", r->exe, r->cwd);
  h->process = process.hProcess;
  h->thread = process.hThread;
  if (!AssignProcessToJobObject(h->job, h->process)) {
    TerminateProcess(h->process, kFailed);
    return Fail("cannot put %s into the job", r->exe);
  }
  if (ResumeThread(h->thread) == (DWORD)-1) return Fail("cannot resume %s", r->exe);
  return 1;
}

/* Returns the bytes written so far to stdout= and stderr= together. */
static ULONGLONG OutputSize(const RunHandles *h) {
  LARGE_INTEGER out, err;
  if (!GetFileSizeEx(h->output, &out)) out.QuadPart = 0;
  if (!GetFileSizeEx(h->errors, &err)) err.QuadPart = 0;
  return (ULONGLONG)out.QuadPart + (ULONGLONG)err.QuadPart;
}

/* Waits for the process, ending the job on timeout or too much output; fills *o. */
static int Watch(const RunRequest *r, const RunHandles *h, Outcome *o) {
  DWORD started = GetTickCount();
  memset(o, 0, sizeof *o);
  for (;;) {
    DWORD waited = WaitForSingleObject(h->process, kPollMs);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) return Fail("cannot wait for %s", r->exe);
    if (OutputSize(h) > r->cap)
      o->overflowed = 1;
    else if (GetTickCount() - started >= r->timeoutMs)
      o->timedOut = 1;
    else
      continue;
    if (!TerminateJobObject(h->job, kKilledExitCode)) return Fail("cannot end the job");
    if (WaitForSingleObject(h->process, kKillWaitMs) != WAIT_OBJECT_0)
      return Fail("%s did not end when killed", r->exe);
    break;
  }
  if (!GetExitCodeProcess(h->process, &o->exitCode)) return Fail("no exit code for %s", r->exe);
  return 1;
}

/* Writes the outcome to path as one JSON object. */
static int WriteOutcome(const char *path, const Outcome *o) {
  FILE *out = fopen(path, "wb");
  int ok;
  if (out == NULL) return Fail("cannot create %s", path);
  fprintf(out, "{\"exit\": %lu, \"timed_out\": %s, \"overflowed\": %s", (unsigned long)o->exitCode,
          o->timedOut ? "true" : "false", o->overflowed ? "true" : "false");
  if (o->modeRead) fprintf(out, ", \"console_mode\": %lu", (unsigned long)o->consoleMode);
  fputs("}\n", out);
  ok = !ferror(out);
  if (fclose(out) != 0) ok = 0;
  return ok ? 1 : Fail("cannot write %s", path);
}

/* Opens the files (none for a run on the console), runs the program to its end and
   records the outcome. */
static int RunWithFiles(const RunRequest *r, WCHAR *block) {
  RunHandles h;
  Outcome outcome;
  HANDLE idleWriter = NULL;
  int ok;
  memset(&h, 0, sizeof h);
  if (r->messages != NULL)
    h.input = OpenMessageInput(r->input, r->messages);
  else if (r->input != NULL)
    h.input = OpenInheritable(r->input, GENERIC_READ, OPEN_EXISTING);
  ok = PrepareConsole(r, &h, &idleWriter) &&
       (r->input == NULL ||
        (h.input != NULL &&
         (h.output = OpenInheritable(r->output, GENERIC_WRITE, CREATE_ALWAYS)) != NULL &&
         (h.errors = OpenInheritable(r->errors, GENERIC_WRITE, CREATE_ALWAYS)) != NULL)) &&
       (h.job = CreateKillingJob()) != NULL && StartInJob(r, block, &h) && Watch(r, &h, &outcome);
  if (ok && r->setMode)
    outcome.modeRead = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &outcome.consoleMode) != 0;
  ok = ok && WriteOutcome(r->result, &outcome);
  if (idleWriter != NULL) CloseHandle(idleWriter);
  CloseRunHandles(&h); /* closing the job ends whatever the program left running */
  return ok;
}

/* The run command. */
static int Run(int argc, char **argv) {
  RunRequest r;
  const WCHAR *end = NULL;
  WCHAR *changes, *block;
  int ok;
  if (!ParseRunRequest(argc, argv, &r)) return kUsage;
  changes = malloc(kMaxChanges * sizeof *changes);
  block = malloc(kMaxBlock * sizeof *block);
  ok = changes != NULL && block != NULL && ReadChanges(r.env, changes, &end) &&
       BuildEnvironment(changes, end, block) && RunWithFiles(&r, block);
  free(changes);
  free(block);
  return ok ? kOk : kFailed;
}

/* ---- errormode ---- */

/* Returns this process's error mode, leaving it as it is. */
static UINT CurrentErrorMode(void) {
  UINT mode = SetErrorMode(0); /* GetErrorMode is not on every Windows */
  SetErrorMode(mode);
  return mode;
}

/* The errormode command: starts this program as "errormode-child" with the mode run
   gives its program, and prints the mode the child began with (its exit code). */
static int ProbeErrorMode(void) {
  char self[MAX_PATH], commandLine[MAX_PATH + 32];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  DWORD length = GetModuleFileNameA(NULL, self, sizeof self), mode = 0;
  int ok;
  if (length == 0 || length >= sizeof self) return Fail("cannot name this program");
  snprintf(commandLine, sizeof commandLine, "\"%s\" errormode-child", self);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  SetErrorMode(kStartErrorMode);
  if (!CreateProcessA(self, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
    return Fail("cannot start %s", self);
  ok = WaitForSingleObject(process.hProcess, kKillWaitMs) == WAIT_OBJECT_0 &&
       GetExitCodeProcess(process.hProcess, &mode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!ok) return Fail("no exit code from the errormode child");
  printf("%lu\n", (unsigned long)mode);
  return fflush(stdout) == 0;
}

/* ---- drives ---- */

/* The drives command: prints each letter's drive type. */
static int Drives(const char *letters) {
  const char *p;
  for (p = letters; *p != '\0'; ++p) {
    char root[4] = {*p, ':', '\\', '\0'};
    printf("%c:%u\n", *p, GetDriveTypeA(root));
  }
  return fflush(stdout) == 0 ? kOk : kFailed;
}

/* ---- registry ---- */

/* Reads a little-endian 32-bit number at *at in [data, data+size); advances *at. */
static int TakeDword(const unsigned char *data, size_t size, size_t *at, DWORD *value) {
  if (size - *at < 4) return 0;
  *value = (DWORD)data[*at] | (DWORD)data[*at + 1] << 8 | (DWORD)data[*at + 2] << 16 |
           (DWORD)data[*at + 3] << 24;
  *at += 4;
  return 1;
}

/* Stores each value of the list [data, data+size) under key. Returns 1 on success. */
static int SetValues(HKEY key, const unsigned char *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    WCHAR name[kMaxValueName];
    DWORD nameBytes, type, length;
    LONG status;
    if (!TakeDword(data, size, &at, &nameBytes) || nameBytes % 2 != 0 || nameBytes >= sizeof name ||
        size - at < nameBytes)
      return Fail("bad value name in the values file");
    memcpy(name, data + at, nameBytes);
    name[nameBytes / 2] = L'\0';
    at += nameBytes;
    if (!TakeDword(data, size, &at, &type) || !TakeDword(data, size, &at, &length) ||
        size - at < length)
      return Fail("bad value data in the values file");
    status = RegSetValueExW(key, name, 0, type, data + at, length);
    if (status != ERROR_SUCCESS) {
      SetLastError((DWORD)status);
      return Fail("cannot set a value");
    }
    at += length;
  }
  return 1;
}

/* Creates HKEY_LOCAL_MACHINE\keyPath in the registry view (0 or KEY_WOW64_64KEY) and
   stores the values of path in it. */
static int CreateKeyWithValues(REGSAM view, const char *keyPath, const char *path) {
  HKEY key;
  size_t size = 0;
  int ok;
  LONG status;
  unsigned char *data = malloc(kMaxValues);
  if (data == NULL || !ReadWholeFile(path, (char *)data, kMaxValues, &size)) {
    free(data);
    return 0;
  }
  status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, NULL, 0, KEY_SET_VALUE | view, NULL,
                           &key, NULL);
  if (status != ERROR_SUCCESS) {
    free(data);
    SetLastError((DWORD)status);
    return Fail("cannot create HKEY_LOCAL_MACHINE\\%s", keyPath);
  }
  ok = SetValues(key, data, size);
  RegCloseKey(key);
  free(data);
  return ok;
}

/* The registry command: deletes the key in the view, then recreates it from path when
   given. */
static int Registry(REGSAM view, const char *keyPath, const char *path) {
  LONG status = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, keyPath, view, 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    SetLastError((DWORD)status);
    Fail("cannot delete HKEY_LOCAL_MACHINE\\%s", keyPath);
    return kFailed;
  }
  if (path == NULL) return kOk;
  return CreateKeyWithValues(view, keyPath, path) ? kOk : kFailed;
}

/* The registry command's arguments after its name: [/reg:64] KEY [FILE]. */
static int RegistryCommand(int argc, char **argv) {
  REGSAM view = 0;
  if (argc >= 1 && strcmp(argv[0], "/reg:64") == 0) {
    view = KEY_WOW64_64KEY;
    --argc;
    ++argv;
  }
  if (argc != 1 && argc != 2) return kUsage;
  return Registry(view, argv[0], argc == 2 ? argv[1] : NULL);
}

/* Carries out the command named by argv[1]; see the top of this file. */
int main(int argc, char **argv) {
  int status = kUsage;
  if (argc >= 2 && strcmp(argv[1], "run") == 0)
    status = Run(argc - 2, argv + 2);
  else if (argc == 2 && strcmp(argv[1], "errormode") == 0)
    status = ProbeErrorMode() ? kOk : kFailed;
  else if (argc == 2 && strcmp(argv[1], "errormode-child") == 0)
    status = (int)CurrentErrorMode();
  else if (argc == 3 && strcmp(argv[1], "drives") == 0)
    status = Drives(argv[2]);
  else if (argc >= 2 && strcmp(argv[1], "registry") == 0)
    status = RegistryCommand(argc - 2, argv + 2);
  if (status == kUsage)
    fputs(
        "usage: wine_driver run exe= [args=] cwd= [stdin= stdout= stderr= [messages=]] env=\n"
        "                       result= timeout= cap= [console-mode=N] [idle-input]\n"
        "       wine_driver errormode\n"
        "       wine_driver drives LETTERS\n"
        "       wine_driver registry [/reg:64] KEY [FILE]\n",
        stderr);
  return status;
}
