// Finding the command interpreter by name, in the current directory and along PATH.
#include "launcher/program_search.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

namespace {

const char* const kNoSuffix[] = {"", nullptr};

// Returns 1 when the last component of name holds a full stop.
int HasExtension(const char* name) {
  const char* component = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') component = p + 1;
  }
  return strchr(component, '.') != nullptr;
}

// Offers visit directory (length bytes, may be empty), a backslash where the directory
// does not end in one, name and each suffix. Returns 1 when visit stopped the search.
int OfferCandidates(const char* directory, size_t length, const char* name,
                    const char* const* suffixes, CandidateVisitor visit, void* context) {
  const char* separator =
      (length == 0 || directory[length - 1] == '\\' || directory[length - 1] == '/') ? "" : "\\";
  for (const char* const* suffix = suffixes; *suffix != nullptr; ++suffix) {
    char candidate[kCandidateCapacity];
    int total = snprintf(candidate, sizeof candidate, "%.*s%s%s%s", static_cast<int>(length),
                         directory, separator, name, *suffix);
    if (total < 0 || static_cast<size_t>(total) >= sizeof candidate) continue;
    if (!visit(context, candidate)) return 1;
  }
  return 0;
}

struct RunState {
  const char* const* argv;
  int status;
  int exitCode;
};

// Starts candidate; goes on with the search only while nothing was found.
int TryCandidate(void* context, const char* candidate) {
  RunState* state = static_cast<RunState*>(context);
  state->status = StartProgram(candidate, state->argv, &state->exitCode);
  return state->status == kProgramNotFound;
}

}  // namespace

int SearchProgram(const char* name, const char* pathList, char separator,
                  const char* const* suffixes, CandidateVisitor visit, void* context) {
  if (HasExtension(name)) suffixes = kNoSuffix;
  if (OfferCandidates("", 0, name, suffixes, visit, context)) return 1;
  if (pathList == nullptr || strchr(name, '/') != nullptr) return 0;
  for (const char* entry = pathList; *entry != '\0';) {
    const char* end = strchr(entry, separator);
    size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
    if (length > 0 && OfferCandidates(entry, length, name, suffixes, visit, context)) return 1;
    entry += length;
    if (*entry != '\0') ++entry;
  }
  return 0;
}

int RunProgram(const char* name, const char* const* argv) {
  char path[kEnvironmentValueCapacity];
  RunState state{argv, kProgramNotFound, -1};
  SearchProgram(name, LookupEnvironment("PATH", path, sizeof path) ? path : nullptr,
                PathListSeparator(), ProgramSuffixes(), TryCandidate, &state);
  return state.status == kProgramExited ? state.exitCode : -1;
}
