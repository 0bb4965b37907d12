// Fuzzes SearchProgram with a fuzz-chosen name, PATH list, separator and suffix list:
// the candidates it offers must be exactly the expected ones, in order, each terminated
// and shorter than kCandidateCapacity, and the search must stop when told to.
//
// Input: separator byte, stop byte (255: never stop), flags byte, padding byte, then the
// name, PATH list and up to three suffixes, each ended by a NUL.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/program_search.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

enum {
  kNoPathList = 1,        // flags: pass a null PATH list
  kPlatformSuffixes = 2,  // flags: use ProgramSuffixes() instead of fuzzed ones
  kLongName = 16,         // flags: put a long run of 'x' before the name
  kNeverStop = 255,
};

// A candidate the search should offer: directory, a separator when join is set, tail.
struct Expected {
  std::string directory;
  bool join;
  std::string tail;
};

// What the visitor has seen.
struct Visit {
  const std::vector<Expected>* expected;
  size_t seen;
  size_t stopAt;
};

// Returns 1 when the last component of name (after "\", "/" or ":") holds a full stop.
int HasExtension(const std::string& name) {
  size_t start = name.find_last_of("\\/:");
  start = start == std::string::npos ? 0 : start + 1;
  return name.find('.', start) != std::string::npos;
}

// Appends the candidates for one directory ("" for the name itself), leaving out those
// too long for kCandidateCapacity.
void AddCandidates(const std::string& directory, const std::string& name,
                   const std::vector<std::string>& suffixes, std::vector<Expected>* out) {
  bool join = !directory.empty() && directory.back() != '\\' && directory.back() != '/';
  for (const std::string& suffix : suffixes) {
    size_t length = directory.size() + (join ? 1 : 0) + name.size() + suffix.size();
    if (length + 1 > kCandidateCapacity) continue;
    out->push_back(Expected{directory, join, name + suffix});
  }
}

// The candidates, in order, that the search should offer.
std::vector<Expected> ExpectedCandidates(const std::string& name, const char* pathList,
                                         char separator, std::vector<std::string> suffixes) {
  if (HasExtension(name)) suffixes.assign(1, std::string());
  std::vector<Expected> out;
  AddCandidates(std::string(), name, suffixes, &out);
  if (pathList == nullptr || name.find('/') != std::string::npos) return out;
  std::string entry;
  for (const char* p = pathList;; ++p) {
    if (*p == '\0' || *p == separator) {
      if (!entry.empty()) AddCandidates(entry, name, suffixes, &out);
      entry.clear();
      if (*p == '\0') break;
    } else {
      entry.push_back(*p);
    }
  }
  return out;
}

// CandidateVisitor that checks each candidate against the next expected one.
int CheckCandidate(void* context, const char* candidate) {
  Visit* v = static_cast<Visit*>(context);
  size_t length = strnlen(candidate, kCandidateCapacity);
  FUZZ_CHECK(length < kCandidateCapacity);
  FUZZ_CHECK(v->seen < v->expected->size());
  const Expected& e = (*v->expected)[v->seen];
  std::string got(candidate, length);
  FUZZ_CHECK(got.compare(0, e.directory.size(), e.directory) == 0);
  size_t at = e.directory.size();
  if (e.join) {
    FUZZ_CHECK(at < got.size() && (got[at] == '\\' || got[at] == '/'));
    ++at;
  }
  FUZZ_CHECK(got.compare(at, std::string::npos, e.tail) == 0);
  return v->seen++ != v->stopAt;
}

}  // namespace

// Runs one search and checks that it offered every expected candidate, or stopped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  char separator = static_cast<char>(TakeByte(&in));
  size_t stopAt = TakeByte(&in);
  uint8_t flags = TakeByte(&in);
  uint8_t padding = TakeByte(&in);
  char* text = TakeText(&in);
  char* pathList = TakeText(&in);

  std::string name = (flags & kLongName) ? std::string(960 + padding % 80, 'x') : std::string();
  name += text;
  std::vector<std::string> suffixes;
  std::vector<char*> suffixTexts;
  if (flags & kPlatformSuffixes) {
    for (const char* const* s = ProgramSuffixes(); *s != nullptr; ++s) suffixes.push_back(*s);
  } else {
    for (int i = (flags >> 2) & 3; i > 0; --i) {
      suffixTexts.push_back(TakeText(&in));
      suffixes.push_back(suffixTexts.back());
    }
  }
  suffixTexts.push_back(nullptr);
  const char* const* suffixList = (flags & kPlatformSuffixes) ? ProgramSuffixes()
                                                              : suffixTexts.data();
  const char* list = (flags & kNoPathList) ? nullptr : pathList;

  const std::vector<Expected> expected = ExpectedCandidates(name, list, separator, suffixes);
  Visit visit{&expected, 0, stopAt == kNeverStop ? expected.size() : stopAt};
  int stopped = SearchProgram(name.c_str(), list, separator, suffixList, CheckCandidate, &visit);
  FUZZ_CHECK(stopped == (visit.stopAt < expected.size()));
  FUZZ_CHECK(visit.seen == (stopped ? visit.stopAt + 1 : expected.size()));

  for (char* s : suffixTexts) free(s);
  free(pathList);
  free(text);
  return 0;
}
