/* Preloaded into the host build by run_scenarios.py: setenv refuses the variable named by
 * QVTEST_REFUSED_VARIABLE, as an environment without room for it would; every other call
 * goes on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

typedef int (*SetenvFunction)(const char*, const char*, int);

int setenv(const char* name, const char* value, int overwrite) {
  const char* refused = getenv("QVTEST_REFUSED_VARIABLE");
  if (refused != NULL && strcmp(name, refused) == 0) {
    errno = ENOMEM;
    return -1;
  }
  SetenvFunction next = (SetenvFunction)dlsym(RTLD_NEXT, "setenv");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(name, value, overwrite);
}
