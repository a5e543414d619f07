// Walks the calling thread's stack and describes each frame as text.
#pragma once

#include <cstdint>

namespace Common {

struct StackWalkRequest {
    enum : uint32_t { kShowAddress = 0x1, kShowSourceLine = 0x2, kShowAll = 0xFFFFFFFF };
    uint32_t Options = kShowAll;
    uint32_t MaxFrames = 32;
    // Called for each frame that has a text, with the number of frames reported before it;
    // answering false stops the walk.
    bool (*Callback)(uint32_t frame, const char* text, void* userData) = nullptr;
    void* UserData = nullptr;
};

// Answers true when at least one frame was reported and the callback never stopped the walk.
bool WalkStack(const StackWalkRequest& request);

// The text of one frame: "0x<16 hex digits> " with kShowAddress, then the symbol name (or else
// the module name) and "+0x<offset>" when the offset is not 0, then " <file>, line <n>" with
// kShowSourceLine when a source line is known.
struct StackFrameInfo {
    uint64_t Address = 0;
    const char* Symbol = nullptr;
    const char* Module = nullptr;
    uint64_t Offset = 0;
    const char* SourceFile = nullptr;
    int SourceLine = 0;
};
void FormatStackFrame(const StackFrameInfo& frame, uint32_t options, char* buffer, unsigned size);

} // namespace Common
