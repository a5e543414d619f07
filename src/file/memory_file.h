// A read-write random-access file whose bytes live in memory (at most 1 GiB).
#pragma once

#include <memory>

#include "file/file_object.h"

namespace Common {

class MemoryFile : public rio_file {
public:
    // A new, empty file positioned at 0; null when it cannot be made.
    static std::unique_ptr<MemoryFile> Create();

    // The file's bytes in one piece, or null for an empty file; valid until the size changes.
    virtual const void* GetData() = 0;

    // The largest size the file reaches.
    static constexpr uint64_t kSizeLimit = 0x40000000;
};

} // namespace Common
