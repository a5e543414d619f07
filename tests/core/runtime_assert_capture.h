// Test helper: collects the assertion reports (trace events of level 5, module 0, code 27) made
// while it is alive, so tests of the runtime can check that misuse is reported.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/trace.h"

namespace RuntimeTest {

class AssertCapture final : public Common::TraceLogic {
public:
    AssertCapture() { Common::RegisterTraceLogic(this); }
    ~AssertCapture() override { Common::UnregisterTraceLogic(this); }

    // The reported conditions, in order.
    std::vector<std::string> Conditions() const {
        std::lock_guard<std::mutex> lock(Lock);
        return Reported;
    }
    bool Saw(const std::string& condition) const {
        for (const std::string& c : Conditions())
            if (c == condition) return true;
        return false;
    }

    void Trace(const char*, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        Trace(level, module, code, text);
    }
    void Trace(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text) override {
        if (level != Common::kTraceCritical || module != 0 || code != 27 || !text) return;
        std::string narrow;
        for (const Common::WChar* p = text; *p; ++p) narrow.push_back(static_cast<char>(*p));
        static const std::string prefix = "Assertion failed: ";
        if (narrow.rfind(prefix, 0) != 0) return;
        const std::size_t end = narrow.rfind(", file ");
        std::lock_guard<std::mutex> lock(Lock);
        Reported.push_back(
            narrow.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size()));
    }
    void TraceWithError(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    void TraceWithError(int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    void TraceError(const char*, int32_t, const Common::Error&) override {}
    void TraceError(int32_t, const Common::Error&) override {}
    bool IgnoresThreshold() const override { return true; }

private:
    mutable std::mutex Lock;
    std::vector<std::string> Reported;
};

} // namespace RuntimeTest
