/*
 * Fills buffers with random bytes, either in one run or split into blocks shared among a few
 * threads. FillRandomInBlocks hands block indexes to a job runner, and each job calls FillRandom
 * on its own range, so no two threads write the same bytes.
 */
#include "tool/bulk_random.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sched.h>

#include "core/random.h"
#include "core/thread/stop_request.h"
#include "platform/jobs.h"

namespace Tool {

namespace {

constexpr std::size_t kMostThreads = 4;

// The threads a fill of `blocks` blocks takes, the calling thread's among them.
std::size_t FillThreads(std::size_t blocks) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed query counts as one processor, which leaves the calling thread alone.
    const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // With 8 processors, 10 blocks take 4 threads and 2 blocks take 2.
    return std::clamp<std::size_t>(
        std::min<std::size_t>(blocks, static_cast<std::size_t>(std::max(processors, 1))), 1, kMostThreads);
}

struct Blocks {
    unsigned char* Bytes;
    std::size_t Length;
    std::size_t Block;
};

} // namespace

void FillRandom(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // Both generators take an int or a 32-bit count: larger buffers are filled in parts.
        const std::size_t part = std::min<std::size_t>(length, INT_MAX);
        if (RAND_bytes(bytes, static_cast<int>(part)) != 1) {
            // Clears the failure from OpenSSL's error queue, where a later check could mistake it
            // for its own.
            ERR_clear_error();
            Common::GenerateRandom(bytes, static_cast<uint32_t>(part), false);
        }
        bytes += part;
        length -= part;
    }
}

void FillRandomInBlocks(void* buffer, std::size_t length, std::size_t block) {
    if (length == 0) return;
    block = std::max<std::size_t>(block, 1);
    Blocks blocks{static_cast<unsigned char*>(buffer), length, block};
    // Rounded up: 10 bytes in blocks of 4 make 3 blocks, the last at offset 8 with 2 bytes.
    const std::size_t count = (length + block - 1) / block;
    const auto fill = [](void* context, std::size_t index) noexcept {
        const auto& b = *static_cast<const Blocks*>(context);
        const std::size_t offset = index * b.Block;
        FillRandom(b.Bytes + offset, std::min(b.Block, b.Length - offset));
    };
    {
        Platform::JobRunner runner(count, FillThreads(count) - 1, fill, &blocks, Common::StopRequestEvent());
        runner.Finish();
    }
    // After a stop some blocks may be unfilled; throwing keeps the caller from using them.
    Common::ThrowIfStopRequested(TRACE_LOCATION);
}

} // namespace Tool
