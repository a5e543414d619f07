// The last guard of the libraries' C interface: nothing thrown inside ever crosses it (nor the
// event-loop thread). An exception that reaches a guard is a fault of the library itself; it is
// answered as an internal error (-6, or -1 for memory) and reported, never left to terminate.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "storage_abi/qelt_io.h"

namespace storage_libs {

// Runs body() and answers its result; when it throws, calls report(text) (text: what was thrown)
// and answers `failure` (-QELT_ENOMEM for memory), or nothing for a void body.
template <class Report>
void ReportInternal(Report& report, int32_t code, const char* what) noexcept {
    try {
        report(code, what);
    } catch (...) {
    }
}

template <class Result>
Result Failed(int32_t code) noexcept {
    if constexpr (!std::is_void_v<Result>) return static_cast<Result>(code);
}

// Runs body() and answers its result. When it throws, the code is `failure`, or -QELT_ENOMEM when
// memory ran out: report(code, text) is called with it and what was thrown, and the code is
// answered (nothing for a void body).
template <class Report, class Body>
auto Guarded(int32_t failure, Report&& report, Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (const std::bad_alloc&) {
        ReportInternal(report, -QELT_ENOMEM, "out of memory");
        return Failed<Result>(-QELT_ENOMEM);
    } catch (const std::exception& e) {
        ReportInternal(report, failure, e.what());
    } catch (...) {
        ReportInternal(report, failure, "an unknown exception");
    }
    return Failed<Result>(failure);
}

} // namespace storage_libs
