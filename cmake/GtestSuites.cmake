# Runs at test time (ctest includes it before it runs anything): registers one CTest entry per
# GoogleTest suite of a test program, so the cases of a suite share one process and what it makes
# once (a test PKI, a loopback server) while suites stay apart. A suite named in ISOLATED keeps one
# entry, and one process, per case: its cases change what a process can set only once.
#
# kestrin_add_suite_tests(EXE <program> TARGET <name> TIMEOUT <seconds> [ISOLATED <suite>...])
# Entries are named "<name>.<suite>" ("<name>.<suite>.<case>" for an isolated suite) and carry the
# label <name>, so one program's suites can be run alone (ctest -L '^<name>$').
cmake_policy(VERSION 3.25)

function(kestrin_add_suite_tests)
  cmake_parse_arguments(A "" "EXE;TARGET;TIMEOUT" "ISOLATED" ${ARGN})
  if(NOT EXISTS "${A_EXE}")
    add_test(${A_TARGET}_NOT_BUILT ${A_TARGET}_NOT_BUILT)
    return()
  endif()
  execute_process(COMMAND "${A_EXE}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    # An entry that fails and says why, instead of a silently empty suite.
    add_test(${A_TARGET}_LIST_FAILED ${A_EXE} --gtest_list_tests)
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}") # "  # GetParam() = ..." comments
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT suite IN_LIST A_ISOLATED)
        set(name "${A_TARGET}.${suite}")
        add_test("${name}" "${A_EXE}" "--gtest_filter=${suite}.*")
        set_tests_properties("${name}" PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${A_TARGET})
      endif()
    elseif(line MATCHES "^  (.+)$" AND suite IN_LIST A_ISOLATED)
      set(name "${A_TARGET}.${suite}.${CMAKE_MATCH_1}")
      add_test("${name}" "${A_EXE}" "--gtest_filter=${suite}.${CMAKE_MATCH_1}")
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${A_TARGET})
    endif()
  endforeach()
endfunction()
