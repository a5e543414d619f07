# Project-wide compile settings and helpers.

# Our own code builds without warnings; CI (scripts/test) makes them errors.
set(KESTRIN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# clang checks the lock rules written into the code (platform/thread_annotations.h): a field read or
# written without the lock that guards it, a function called without the lock it requires.
# (tests/core/lock_rules compiles with these flags as well.)
set(KESTRIN_LOCK_RULE_WARNINGS -Wthread-safety)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND KESTRIN_WARNINGS ${KESTRIN_LOCK_RULE_WARNINGS})
endif()
option(KESTRIN_WERROR "Treat warnings in our own code as errors" OFF)
if(KESTRIN_WERROR)
  list(APPEND KESTRIN_WARNINGS -Werror)
endif()

# Source file names in trace locations are relative to the source tree; no build paths in texts.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# A compiler cache that hands the compiler the sources' paths relative to the build folder (ccache
# with base_dir) gives them as "../src/...": that form is mapped as well.
file(RELATIVE_PATH kestrin_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" kestrin_source_from_build "${kestrin_source_from_build}")
if(kestrin_source_from_build)
  add_compile_options(-fmacro-prefix-map=${kestrin_source_from_build}/=)
endif()

# Fuzz targets as libFuzzer programs (tests/fuzz): clang only; every library is built with the
# coverage the fuzzing engine follows.
option(KESTRIN_FUZZERS "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(KESTRIN_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KESTRIN_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KESTRIN_SANITIZE)
  add_compile_options(-fsanitize=${KESTRIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRIN_SANITIZE})
endif()

# kestrin_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one subsystem folder; includes are rooted at src/ ("core/error.h").
# Only programs link these libraries (the storage libraries, the shared objects of this tree, link
# none of them), so they are compiled as code of a program, not with -fPIC: code for a shared
# object must assume that any of its functions may be replaced at load time, which keeps small
# functions out of line and costs the readers and writers measurable time. A shared object that
# ever links one of them fails to link ("recompile with -fPIC") instead of running slower.
function(kestrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(${name} PRIVATE ${KESTRIN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# kestrin_test(<name> SOURCES ... [DEPS ...] [ISOLATED <suite>...])
# A GoogleTest executable registered with CTest, one CTest entry per test suite (its cases share a
# process), or per case for the ISOLATED suites; found when ctest starts (cmake/GtestSuites.cmake).
# With KESTRIN_BUILD_UNIT_TESTS off it is neither built nor registered (the test command's plain
# build, whose unit tests run in the sanitizer build), unless KESTRIN_PLAIN_UNIT_TESTS names it.
function(kestrin_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ISOLATED" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT KESTRIN_BUILD_UNIT_TESTS AND NOT name IN_LIST KESTRIN_PLAIN_UNIT_TESTS)
    # Defined, so the folders' settings for it stand, but neither built nor registered.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
       "include([==[${PROJECT_SOURCE_DIR}/cmake/GtestSuites.cmake]==])
kestrin_add_suite_tests(EXE [==[$<TARGET_FILE:${name}>]==] TARGET ${name} TIMEOUT 900
                        ISOLATED ${A_ISOLATED})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kestrin_glob_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
# A subsystem library made of every *.cc below the calling folder (several people add files to
# one folder, so nobody needs to edit a shared list).
function(kestrin_glob_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(sources)
    kestrin_library(${name} SOURCES ${sources} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kestrin_glob_test(<name> [DEPS ...] [ISOLATED <suite>...])
# One test executable of every *_test.cc below the calling folder.
function(kestrin_glob_test name)
  cmake_parse_arguments(A "" "" "DEPS;ISOLATED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return() # no tests in this folder yet
  endif()
  kestrin_test(${name} SOURCES ${sources} DEPS ${A_DEPS} ISOLATED ${A_ISOLATED})
endfunction()

# kestrin_resource_archive(<target> PROGRAM tool|launcher [MEMBERS <name>=<path> ...] [NO_DAT]
#                          [MEMBERS_FILE <file>] [STORED_MEMBERS] [ZSTD] [DEPENDS <targets>...])
# Makes the program's resource archive (its catalogue, "resource.xml" and, for the tool,
# "cert_bundle.pem", then the extra MEMBERS; a member of another language is named
# "<tag>/<name>"; one of a standard member's name replaces it; MEMBERS_FILE, a file made by the
# build, holds more "<name>=<path>" lines), writes it as "<program>.dat"
# beside the program (unless NO_DAT) and appends it to the program file after each link.
# STORED_MEMBERS keeps the extra MEMBERS uncompressed (a payload unpacked at every start is
# copied, not inflated). ZSTD compresses the members with zstd instead of deflate (method 93: a
# payload unpacked at every start decompresses several times faster). Call it after every other POST_BUILD step of the target (a strip after
# the append would drop the archive). The archive is also kept as <target>_resources.zip in the
# calling folder's build directory.
function(kestrin_resource_archive target)
  cmake_parse_arguments(A "NO_DAT;STORED_MEMBERS;ZSTD" "PROGRAM;MEMBERS_FILE" "MEMBERS;DEPENDS" ${ARGN})
  set(packer ${PROJECT_SOURCE_DIR}/tools/pack_archive.py)
  if(A_PROGRAM STREQUAL "tool")
    set(members kestrin_tool.msg=${KESTRIN_TOOL_CATALOGUE} resource.xml=${KESTRIN_RESOURCE_XML}
                cert_bundle.pem=${KESTRIN_CA_BUNDLE})
  elseif(A_PROGRAM STREQUAL "launcher")
    set(members kestrin_packed.msg=${KESTRIN_LAUNCHER_CATALOGUE} resource.xml=${KESTRIN_RESOURCE_XML})
  else()
    message(FATAL_ERROR "kestrin_resource_archive: PROGRAM must be tool or launcher")
  endif()
  # An extra member of a standard member's name takes its place.
  foreach(extra IN LISTS A_MEMBERS)
    string(REGEX REPLACE "=.*$" "" name "${extra}")
    string(REPLACE "." "\\." name "${name}")
    list(FILTER members EXCLUDE REGEX "^${name}=")
  endforeach()
  list(APPEND members ${A_MEMBERS})
  set(stored)
  if(A_STORED_MEMBERS)
    foreach(extra IN LISTS A_MEMBERS)
      string(REGEX REPLACE "=.*$" "" name "${extra}")
      list(APPEND stored --stored ${name})
    endforeach()
  endif()
  set(inputs)
  foreach(member IN LISTS members)
    string(REGEX REPLACE "^[^=]*=" "" path "${member}")
    list(APPEND inputs ${path})
  endforeach()
  set(listed)
  if(A_MEMBERS_FILE)
    set(listed --members-from ${A_MEMBERS_FILE})
    list(APPEND inputs ${A_MEMBERS_FILE})
  endif()
  set(method)
  if(A_ZSTD)
    set(method --method zstd)
  endif()
  set(zip ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.zip)
  add_custom_command(
    OUTPUT ${zip}
    COMMAND Python3::Interpreter ${packer} --output ${zip} ${method} ${stored} ${listed} ${members}
    DEPENDS ${packer} ${inputs}
    COMMENT "Packing the resource archive of ${target}"
    VERBATIM)
  add_custom_target(${target}_resources DEPENDS ${zip})
  add_dependencies(${target}_resources kestrin_messages_gen kestrin_ca_bundle_gen ${A_DEPENDS})
  add_dependencies(${target} ${target}_resources)
  # A new archive relinks the program, so that the fresh program file gets the fresh archive.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${zip})
  set(dat_args)
  if(NOT A_NO_DAT)
    set(dat_args --dat $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.dat)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND Python3::Interpreter ${packer} --install ${zip} --program $<TARGET_FILE:${target}> ${dat_args}
    COMMENT "Appending the resource archive to ${target}"
    VERBATIM)
endfunction()

# kestrin_sharded_test(<name> SHARDS <n> TIMEOUT <seconds> COMMAND <command>...
#                      [WORKING_DIRECTORY <dir>] [ENVIRONMENT <var=value>...])
# A long suite that waits more than it computes (against the testbed), as <n> CTest entries
# <name>.1 ... <name>.<n> that run beside each other, each its own program (in a testbed of its
# own when COMMAND starts one). Each entry runs COMMAND with KESTRIN_SHARD=i/n, which
# tests/support/run_shard.py reads, and GoogleTest's GTEST_SHARD_INDEX and GTEST_TOTAL_SHARDS. With
# one shard the entry is named <name>. The entries are labelled "testbed" and start before the
# short ones (their COST).
function(kestrin_sharded_test name)
  cmake_parse_arguments(A "" "SHARDS;TIMEOUT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  foreach(index RANGE 1 ${A_SHARDS})
    set(entry ${name})
    if(A_SHARDS GREATER 1)
      set(entry ${name}.${index})
    endif()
    math(EXPR gtest_index "${index} - 1")
    set(environment ${A_ENVIRONMENT})
    list(APPEND environment KESTRIN_SHARD=${index}/${A_SHARDS} GTEST_SHARD_INDEX=${gtest_index}
                            GTEST_TOTAL_SHARDS=${A_SHARDS})
    add_test(NAME ${entry} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT} LABELS testbed
                                             ENVIRONMENT "${environment}")
  endforeach()
endfunction()
