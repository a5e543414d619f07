// Helpers of the cloud client tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"

namespace CloudTest {

// The codes of the chain, head first.
inline std::vector<uint32_t> Codes(const Common::Error& error) {
    std::vector<uint32_t> codes;
    for (Common::Error e = error; !e.IsSuccess(); e = e.GetReason()) codes.push_back(e.GetCode());
    return codes;
}

// The head record's own text as UTF-8.
inline std::string Text(const Common::Error& error) { return Common::UnicodeToUtf8(error.GetText()); }

// The record `depth` steps down the chain.
inline Common::Error At(const Common::Error& error, size_t depth) {
    Common::Error e = error;
    for (size_t i = 0; i < depth; ++i) e = e.GetReason();
    return e;
}

// The error the action throws; a test failure (and success) when it throws none.
inline Common::Error Thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error;
    }
    ADD_FAILURE() << "no Common::Error thrown";
    return {};
}

} // namespace CloudTest
