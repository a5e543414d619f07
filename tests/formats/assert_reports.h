// Assertion reports in the formats tests. The library reports misuse and malformed binary input to
// the assertion handler and goes on; in this test program the reports go to trace events only
// (nothing is printed, no stack is walked), where a test that expects a report, or expects none,
// looks for it with an AssertCapture.
#pragma once

#include <cstdlib>

#include "../core/runtime_assert_capture.h"

namespace FormatsTest {

using RuntimeTest::AssertCapture;

// Read by the handler at its first report, which comes after every static initialiser has run.
inline const int g_assertReportsAsEvents = setenv("QUORVEL_SAFE_ASSERT", "event", 1);

} // namespace FormatsTest
