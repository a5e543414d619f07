// The four simple channel kinds: null, debugger, console and custom.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "logging/ansi.h"
#include "logging/backend.h"

namespace Logging {

class NullBackend : public BaseBackend<NullConfig> {
public:
    NullBackend() : BaseBackend(0) {}
    void Write(LogRecord&) override {}
    void RegisterProperties() override { ClearProperties(); }
    // A null channel reports output flags 0, whatever was tuned.
    uint32_t Open(const char*) override {
        m_config.flags = 0;
        return LOGGING_RC_NOERROR;
    }
};

class DebuggerBackend : public BaseBackend<DebuggerConfig> {
public:
    DebuggerBackend() : BaseBackend(0) {}
    void Write(LogRecord& record) override;
    void RegisterProperties() override { ClearProperties(); }
    uint32_t Open(const char*) override { return LOGGING_RC_NOERROR; }
};

class ConsoleBackend : public BaseBackend<ConsoleConfig> {
public:
    ConsoleBackend() : BaseBackend(LOG_KIND_OWN_LOCK | LOG_KIND_KEEP_ANSI) {}
    void Write(LogRecord& record) override;
    void RegisterProperties() override { ClearProperties(); }
    uint32_t Open(const char*) override { return LOGGING_RC_NOERROR; }

    // The streams the console writes to (standard output and error unless a test replaces them).
    static void SetStreamsForTesting(FILE* out, FILE* err);
};

class CustomBackend : public BaseBackend<CustomConfig> {
public:
    CustomBackend() : BaseBackend(0) {}
    void Write(LogRecord& record) override;
    void RegisterProperties() override { ClearProperties(); }
    uint32_t Open(const char*) override;
};

// The text attributes of a console as ApplyAnsi changes them.
class ConsoleAttributes {
public:
    virtual ~ConsoleAttributes() = default;
    virtual bool HasConsole() const = 0;
    virtual uint16_t Saved() const = 0;
    virtual uint16_t Current() const = 0;
    virtual void Set(uint16_t attributes) = 0;
};

// Applies one colour sequence (ESC "[" numbers "m"; empty means ESC "[0m") to the attributes.
void ApplyAnsi(ConsoleAttributes& console, std::string_view sequence);

// The debugger output (tests capture it instead).
void DebugOutput(const char* text);
using DebugOutputHook = void (*)(const char* text);
void SetDebugOutputHookForTesting(DebugOutputHook hook);

} // namespace Logging
