// Random bytes in bulk: data that has to be unpredictable and uncompressible but is no key (the
// speed test's buffer), in amounts for which the kernel's source keeps the user waiting: several
// times as long as OpenSSL's generator (docs/benchmarks.md).
#pragma once

#include <cstddef>

namespace Tool {

// Fills `length` bytes from OpenSSL's generator (a deterministic generator the kernel's source
// seeds, running the machine's AES instructions). Where it fails (it could not be seeded), the bytes
// come from the kernel's source (Common::GenerateRandom), which reports a failure of its own.
void FillRandom(void* buffer, std::size_t length);

// Fills `length` bytes with FillRandom block by block (`block` bytes each, the last one what is
// left), on the calling thread and up to three more, no more than the processors the process may
// run on: the first touch of a large buffer's memory, which on some machines takes longer than
// generating its bytes, goes on side by side. Once a stop is asked for (Common::RequestStop) no
// block starts any more: the blocks under way end, and the stop's error is thrown.
void FillRandomInBlocks(void* buffer, std::size_t length, std::size_t block);

} // namespace Tool
