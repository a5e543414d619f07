// What stands in for the Windows debugger services.
#pragma once

namespace Platform {

// True when a tracer (debugger) is attached to the process.
bool IsDebuggerPresent() noexcept;
// Stops in the attached debugger (SIGTRAP).
void DebugBreak() noexcept;
// Debugger output: written to standard error while a debugger is attached, dropped otherwise.
void OutputDebugText(const char* text) noexcept;

} // namespace Platform
