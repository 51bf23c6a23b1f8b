# cmake -DFUZZER=<exe> -DWORK=<dir> -DSEEDS=<dir> -DSECONDS=<n> -DRUNS=<n> -P runfuzz.cmake
# One fuzz run from the seed corpus. Fails on any crash, sanitizer report, leak or broken rule;
# the input that caused it is left in <dir> as crash-*, leak-* or timeout-*.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
    COMMAND ${FUZZER} -seed=1 -max_len=2048 -timeout=30 -rss_limit_mb=3072 -max_total_time=${SECONDS}
            -runs=${RUNS} -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "fuzzing failed (${result}); see the input left in ${WORK}")
endif()
