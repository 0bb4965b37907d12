// Host backend: starting the stand-in interpreter and waiting for it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/host_path.h"

extern char** environ;

namespace {

// The dispositions StartProgram changes while the child runs, as they were before.
struct SavedSignals {
  struct sigaction interrupt;
  struct sigaction quit;
  struct sigaction child;
};

// Waits for pid, retrying when a signal interrupts the wait. Returns waitpid's result.
pid_t WaitRetrying(pid_t pid, int* status) {
  pid_t waited;
  while ((waited = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return waited;
}

// Starts hostPath with argv and the environment, with the saved dispositions back in
// place in the child. Returns 0 with *child set, or the error number of fork or exec.
int Spawn(const char* hostPath, const char* const* argv, const SavedSignals& saved, pid_t* child) {
  int report[2];  // the child writes exec's error number; a successful exec closes it
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    sigaction(SIGCHLD, &saved.child, nullptr);
    execve(hostPath, const_cast<char**>(argv), environ);
    int error = errno;
    ssize_t written = write(report[1], &error, sizeof error);
    close(report[1]);
    _exit(written < 0 ? 126 : 127);
  }
  int error = pid < 0 ? errno : 0;
  close(report[1]);
  if (pid > 0) {
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
      WaitRetrying(pid, nullptr);
    } else {
      error = 0;
    }
  }
  close(report[0]);
  *child = pid;
  return error;
}

// Waits for child to end. Returns 1 with *exitCode set (128+N for a child killed by
// signal N), or 0 when it cannot be waited for.
int WaitForChild(pid_t child, int* exitCode) {
  int status = 0;
  if (WaitRetrying(child, &status) != child) return 0;
  *exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return 1;
}

}  // namespace

char PathListSeparator() { return ':'; }

const char* const* ProgramSuffixes() {
  // POSIX programs carry no extension, so the bare name is tried last.
  static const char* const kSuffixes[] = {".com", ".exe", ".bat", ".cmd", "", nullptr};
  return kSuffixes;
}

int StartProgram(const char* path, const char* const* argv, int* exitCode) {
  char hostPath[kHostPathCapacity];
  if (!ToHostPath(path, hostPath, sizeof hostPath)) return kProgramNotFound;
  // Most candidates of a search do not exist: tell a missing file (or a folder, which
  // Windows passes over too) and one that cannot run apart without starting a process.
  struct stat file;
  if (stat(hostPath, &file) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kProgramNotFound : kProgramFailed;
  }
  if (S_ISDIR(file.st_mode)) return kProgramNotFound;
  if (!S_ISREG(file.st_mode) || access(hostPath, X_OK) != 0) return kProgramFailed;

  // As system(3) does: the parent ignores SIGINT and SIGQUIT while the child runs.
  // Linux reaps the children of a process that ignores SIGCHLD at once, leaving
  // nothing to wait for, so SIGCHLD is at its default meanwhile. The child gets the
  // dispositions the parent was started with.
  struct sigaction ignore = {};
  struct sigaction standard = {};
  ignore.sa_handler = SIG_IGN;
  standard.sa_handler = SIG_DFL;
  sigemptyset(&ignore.sa_mask);
  sigemptyset(&standard.sa_mask);
  SavedSignals saved;
  sigaction(SIGINT, &ignore, &saved.interrupt);
  sigaction(SIGQUIT, &ignore, &saved.quit);
  sigaction(SIGCHLD, &standard, &saved.child);

  pid_t child = 0;
  int error = Spawn(hostPath, argv, saved, &child);
  int result = kProgramFailed;
  if (error == ENOENT || error == ENOTDIR) {
    result = kProgramNotFound;
  } else if (error == 0 && WaitForChild(child, exitCode)) {
    result = kProgramExited;
  }
  sigaction(SIGINT, &saved.interrupt, nullptr);
  sigaction(SIGQUIT, &saved.quit, nullptr);
  sigaction(SIGCHLD, &saved.child, nullptr);
  return result;
}
