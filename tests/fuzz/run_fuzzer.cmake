# Runs one fuzzer for SECONDS on a fresh scratch corpus (where it writes new inputs) and
# the seed corpus SEEDS (only read). A failing input is saved under ARTIFACTS.
file(REMOVE_RECURSE "${SCRATCH}" "${ARTIFACTS}")
file(MAKE_DIRECTORY "${SCRATCH}" "${ARTIFACTS}")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -max_len=4096 -timeout=10
          -print_final_stats=1 "-artifact_prefix=${ARTIFACTS}/" "${SCRATCH}" "${SEEDS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the failing input is in ${ARTIFACTS}")
endif()
