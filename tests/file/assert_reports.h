// Assertion reports in the file tests: the library reports misuse and odd input to the assertion
// handler and goes on; here the reports go to trace events only, where a test that expects one
// looks for it with an AssertCapture.
#pragma once

#include <cstdlib>

#include "../core/runtime_assert_capture.h"

namespace FileTest {

using RuntimeTest::AssertCapture;

// Read by the handler at its first report, which comes after every static initialiser has run.
inline const int g_assertReportsAsEvents = setenv("QUORVEL_SAFE_ASSERT", "event", 1);

} // namespace FileTest
