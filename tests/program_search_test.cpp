// The order in which the interpreter search tries candidate files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/program_search.h"

namespace {

// The null ends the list; suffixes are tried in this order for a name without one.
const char* const kSuffixes[] = {".com", ".exe", ".bat", ".cmd", nullptr};

// Collects the candidates; stops the search at the one named stopAt.
struct Recorder {
  std::vector<std::string> seen;
  std::string stopAt;
};

// Returning 0 takes the candidate and stops the search; any other value asks for the next one.
int Record(void* context, const char* candidate) {
  Recorder* recorder = static_cast<Recorder*>(context);
  recorder->seen.push_back(candidate);
  return recorder->stopAt != candidate;
}

struct SearchCase {
  const char* name;
  const char* path;  // null: PATH not set
  std::vector<std::string> candidates;
};

// The name is tried as given first, then under each PATH entry, with a backslash added unless the
// entry already ends in one or in '/'; empty entries are skipped, and a name holding '/' is tried
// only as given.
const std::vector<SearchCase> kSearches = {
    {"cmd.exe", nullptr, {"cmd.exe"}},
    {"cmd.exe",
     "C:\\Win;D:\\Tools\\;E:/x/",
     {"cmd.exe", "C:\\Win\\cmd.exe", "D:\\Tools\\cmd.exe", "E:/x/cmd.exe"}},
    {"cmd",
     "C:\\Win",
     {"cmd.com", "cmd.exe", "cmd.bat", "cmd.cmd", "C:\\Win\\cmd.com", "C:\\Win\\cmd.exe",
      "C:\\Win\\cmd.bat", "C:\\Win\\cmd.cmd"}},
    {"C:\\Program Files\\Shell\\cmd.exe",
     "C:\\Win",
     {"C:\\Program Files\\Shell\\cmd.exe", "C:\\Win\\C:\\Program Files\\Shell\\cmd.exe"}},
    {"C:\\dir.d\\cmd",
     nullptr,
     {"C:\\dir.d\\cmd.com", "C:\\dir.d\\cmd.exe", "C:\\dir.d\\cmd.bat", "C:\\dir.d\\cmd.cmd"}},
    {"bin/cmd.exe", "C:\\Win", {"bin/cmd.exe"}},
    {"cmd.exe", ";;A;", {"cmd.exe", "A\\cmd.exe"}},
    {"cmd.exe", "", {"cmd.exe"}},
};

TEST(SearchProgram, OffersCandidatesInOrder) {
  for (const SearchCase& c : kSearches) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(0, SearchProgram(c.name, c.path, ';', kSuffixes, Record, &recorder));
    EXPECT_EQ(c.candidates, recorder.seen);
  }
}

TEST(SearchProgram, StopsAtTheFirstCandidateTheVisitorTakes) {
  Recorder recorder{{}, "B\\cmd.exe"};
  EXPECT_EQ(1, SearchProgram("cmd", "A:B:C", ':', kSuffixes, Record, &recorder));
  // 10 candidates: the four suffixes alone, the four under A, then B\cmd.com and B\cmd.exe, where
  // the visitor stops.
  EXPECT_EQ(10u, recorder.seen.size());
  EXPECT_EQ("B\\cmd.exe", recorder.seen.back());
}

TEST(SearchProgram, SkipsCandidatesTooLongToBuild) {
  // A folder of kCandidateCapacity characters leaves no room for "\cmd.exe" and the terminator, so
  // that candidate is never offered and the search goes on to "short".
  std::string longDir(kCandidateCapacity, 'd');
  std::string path = longDir + ";short";
  Recorder recorder;
  SearchProgram("cmd.exe", path.c_str(), ';', kSuffixes, Record, &recorder);
  std::vector<std::string> expected = {"cmd.exe", "short\\cmd.exe"};
  EXPECT_EQ(expected, recorder.seen);
}

}  // namespace
