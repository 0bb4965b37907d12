# Writes SOURCE.txt, the package's note of what it was built from: the version, the
# source commit and the SOURCE_DATE_EPOCH its files are dated with, in Windows line ends.
# Runs at every build and rewrites OUTPUT only when its text changes, so the package is
# rebuilt when, and only when, one of the three changes.
#
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -DVERSION=X.Y.Z [-DCOMMIT=HASH] [-DGIT=PATH]
#         -P source_file.cmake
#
# The commit is, first found: COMMIT (the cache variable QV_SOURCE_COMMIT, for a tree
# that is no checkout); HEAD when SOURCE_DIR is the top of a git work tree, marked when
# tracked files differ from it; the commit `git archive` wrote into source_commit.txt;
# else "unknown". A build from the same tree thus names the same commit wherever it runs.

# git_head(VAR): sets VAR to "HASH" or "HASH, with changes not committed" when SOURCE_DIR
# is the top of a git work tree, to "" otherwise.
function(git_head var)
  set(${var} "" PARENT_SCOPE)
  if(NOT GIT)
    return()
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    return()
  endif()
  string(REPLACE "\n" ";" out "${out}")
  list(GET out 0 top)
  list(GET out 1 head)
  file(REAL_PATH ${top} top)
  file(REAL_PATH ${SOURCE_DIR} source)
  if(NOT top STREQUAL source)
    return()   # a tree unpacked inside some other repository
  endif()
  # --no-optional-locks: a build must not take the index lock from a git command at work.
  execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
                          --untracked-files=no
    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT changes STREQUAL "")
    string(APPEND head ", with changes not committed")
  endif()
  set(${var} "${head}" PARENT_SCOPE)
endfunction()

set(commit "${COMMIT}")
if(commit STREQUAL "")
  git_head(commit)
endif()
if(commit STREQUAL "")
  file(STRINGS ${SOURCE_DIR}/cmake/source_commit.txt archived LIMIT_COUNT 1)
  if(archived MATCHES "^[0-9a-f]+$")
    set(commit "${archived}")
  else()
    set(commit "unknown")
  endif()
endif()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  set(epoch "unset")
elseif(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
endif()

set(text "qvupdate ${VERSION}\r\nCommit: ${commit}\r\nSOURCE_DATE_EPOCH: ${epoch}\r\n")
# Compared as hexadecimal: file(READ) as text drops carriage returns.
string(HEX "${text}" new)
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old HEX)
endif()
if(NOT old STREQUAL new)
  file(WRITE ${OUTPUT} "${text}")
endif()
