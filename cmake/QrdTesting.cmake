# Test helpers shared by every module's tests/ folder.
if(QRD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  include(GoogleTest)
endif()

# Tests that open the card's fixed ports run each in a network namespace of
# their own, so that they can run in parallel and never touch the host's
# interfaces.
set(QRD_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/netns-run)
# Every test runs under a limit fitted to it: a test still running at its
# limit is taken as hung, the stacks of all its threads go to its output
# (gdb), and it fails by itself. ctest's own timeout, a minute later, is only
# a backstop.
set(QRD_RUN_BOUNDED ${CMAKE_SOURCE_DIR}/tests/run-bounded)
# Tests that judge live streams against the wall clock (frame times, pacing,
# PCR, pauses) run at a raised priority, as the card's streaming threads run
# real-time: a machine busy with other work then slows the rest of the suite,
# not the stream being judged. Without the right to raise it, nice says so
# and the test runs at the usual priority.
set(QRD_LIVE_PRIORITY nice -n -10)

# qrd_add_gtest(name SOURCES ... LIBS ... [NETNS] [SERIAL] [LIMIT seconds])
# SERIAL: the tests judge live streams against the wall clock (frame times,
# pacing), so ctest runs them alone rather than beside a machine full of
# sanitizer builds, and at the live priority. LIMIT: the limit of each test case (default 180 s, a
# sanitizer build on a loaded two-core machine included).
function(qrd_add_gtest name)
  cmake_parse_arguments(T "NETNS;SERIAL" "LIMIT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LIMIT)
    set(T_LIMIT 180)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QRD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QRD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(launcher ${QRD_RUN_BOUNDED} ${T_LIMIT})
  if(T_SERIAL)
    list(APPEND launcher ${QRD_LIVE_PRIORITY})
  endif()
  if(T_NETNS)
    list(APPEND launcher ${QRD_NETNS_RUN})
  endif()
  set_target_properties(${name} PROPERTIES TEST_LAUNCHER "${launcher}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  math(EXPR backstop "${T_LIMIT} + 60")
  # Tests keep the library's workers off SCHED_FIFO (qrdRealtime.h).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QRD_SOURCE_DIR=${CMAKE_SOURCE_DIR};QRD_BINARY_DIR=${CMAKE_BINARY_DIR};QRD_NO_SCHED_FIFO=1"
               RUN_SERIAL ${serial} TIMEOUT ${backstop})
endfunction()

# qrd_add_pytest(name FILE [LIMIT seconds] [COST seconds] [LIVE]) -- black-box
# tests of whole programs, one ctest test per file (default limit 900 s).
# COST, about how long the file runs: ctest starts the longest first, so that
# on a few cores the suite does not end on one long file started last.
# LIVE: the file judges live streams against the wall clock.
function(qrd_add_pytest name file)
  cmake_parse_arguments(P "LIVE" "LIMIT;COST" "" ${ARGN})
  if(NOT P_LIMIT)
    set(P_LIMIT 900)
  endif()
  math(EXPR backstop "${P_LIMIT} + 60")
  set(priority)
  if(P_LIVE)
    set(priority ${QRD_LIVE_PRIORITY})
  endif()
  add_test(NAME ${name}
    COMMAND ${QRD_RUN_BOUNDED} ${P_LIMIT} ${priority} ${QRD_NETNS_RUN} python3 -X faulthandler -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  if(P_COST)
    set_tests_properties(${name} PROPERTIES COST ${P_COST})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${backstop}
    ENVIRONMENT "QRD_SOURCE_DIR=${CMAKE_SOURCE_DIR};QRD_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;QRD_NO_SCHED_FIFO=1")
endfunction()

# qrd_add_benchmark(name SOURCES ... LIBS ...) -- run by ./card bench
function(qrd_add_benchmark name)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
