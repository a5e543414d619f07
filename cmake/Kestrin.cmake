# Project-wide compile settings and helpers.

# Our own code builds without warnings.
set(KESTRIN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Source file names in trace locations are relative to the source tree; no build paths in texts.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(KESTRIN_SANITIZE)
  add_compile_options(-fsanitize=${KESTRIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRIN_SANITIZE})
endif()

# kestrin_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one subsystem folder; includes are rooted at src/ ("core/error.h").
function(kestrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(${name} PRIVATE ${KESTRIN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# kestrin_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest executable registered with CTest, one CTest entry per test case.
function(kestrin_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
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

# kestrin_glob_test(<name> [DEPS ...])
# One test executable of every *_test.cc below the calling folder.
function(kestrin_glob_test name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return() # no tests in this folder yet
  endif()
  kestrin_test(${name} SOURCES ${sources} DEPS ${A_DEPS})
endfunction()
