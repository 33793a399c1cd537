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

# qrd_add_gtest(name SOURCES ... LIBS ... [NETNS] [SERIAL])
# SERIAL: the tests judge live streams against the wall clock (frame times,
# pacing), so ctest runs them alone rather than beside a machine full of
# sanitizer builds.
function(qrd_add_gtest name)
  cmake_parse_arguments(T "NETNS;SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QRD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QRD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_NETNS)
    set_target_properties(${name} PROPERTIES TEST_LAUNCHER ${QRD_NETNS_RUN})
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Tests keep the library's workers off SCHED_FIFO (qrdRealtime.h).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QRD_SOURCE_DIR=${CMAKE_SOURCE_DIR};QRD_BINARY_DIR=${CMAKE_BINARY_DIR};QRD_NO_SCHED_FIFO=1"
               RUN_SERIAL ${serial})
endfunction()

# qrd_add_pytest(name FILE) -- black-box tests of whole programs
function(qrd_add_pytest name file)
  add_test(NAME ${name}
    COMMAND ${QRD_NETNS_RUN} python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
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
