// Random bytes in bulk: every byte of the span given is written and none beside it, each fill
// fresh, also in blocks on several threads; where OpenSSL's generator fails, the kernel's source
// fills the span and OpenSSL's error queue is left as it was found; a stop asked for before a fill
// in blocks ends it with the stop's error before any block.
//
// A generator that fails is put in OpenSSL's place through its (deprecated) method table.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tool/bulk_random.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <vector>

#include "core/thread/stop_request.h"

namespace {

constexpr std::size_t kGuard = 64;

// Whether every 16 bytes of [begin, end) hold a byte other than zero, the last 16 those ending at
// `end`: 16 random bytes are all zero once in 2^128 fills.
bool Written(const uint8_t* begin, const uint8_t* end) {
    const auto zero = [](const uint8_t* at) {
        return std::all_of(at, at + 16, [](uint8_t b) { return b == 0; });
    };
    for (const uint8_t* at = begin; at + 16 <= end; at += 16)
        if (zero(at)) return false;
    return end - begin < 16 || !zero(end - 16);
}

bool Zero(const uint8_t* begin, const uint8_t* end) {
    return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

struct Filled {
    std::vector<uint8_t> Buffer;
    const uint8_t* Begin() const { return Buffer.data() + kGuard; }
    const uint8_t* End() const { return Buffer.data() + Buffer.size() - kGuard; }
};

// A span of `length` bytes filled, with kGuard zero bytes before and after it; in blocks of
// `block` bytes when given.
Filled Fill(std::size_t length, std::size_t block = 0) {
    Filled filled{std::vector<uint8_t>(length + 2 * kGuard, 0)};
    if (block == 0)
        Tool::FillRandom(filled.Buffer.data() + kGuard, length);
    else
        Tool::FillRandomInBlocks(filled.Buffer.data() + kGuard, length, block);
    return filled;
}

// Lengths at the generators' 16-byte blocks, one past, odd, and past the speed test's 1 MiB block.
constexpr std::size_t kLengths[] = {16, 17, 31, 4099, (3u << 20) + 1};

TEST(ToolFillRandom, WritesEveryByteOfItsSpanAndNoneBeside) {
    for (const std::size_t length : kLengths) {
        SCOPED_TRACE(length);
        const Filled a = Fill(length), b = Fill(length);
        EXPECT_TRUE(Written(a.Begin(), a.End()));
        EXPECT_TRUE(Zero(a.Buffer.data(), a.Begin()));
        EXPECT_TRUE(Zero(a.End(), a.Buffer.data() + a.Buffer.size()));
        EXPECT_NE(std::memcmp(a.Begin(), b.Begin(), length), 0) << "the same bytes twice";
    }
    const Filled none = Fill(0);
    EXPECT_TRUE(Zero(none.Buffer.data(), none.Buffer.data() + none.Buffer.size()));
    Tool::FillRandom(nullptr, 0);
}

// In blocks: whole blocks only, a last block of what is left, one block, blocks of one byte.
TEST(ToolFillRandom, InBlocksWritesEveryByteOfItsSpanAndNoneBeside) {
    Common::Testing::ResetStopRequest();
    const struct {
        std::size_t Length, Block;
    } cases[] = {
        {4u << 20, 1u << 20},
        {(5u << 20) - 3, 1u << 20},
        {(1u << 20) + 1, 1u << 20},
        {100, 1000},
        {4099, 16},
        {64, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Length << " in blocks of " << c.Block);
        const Filled a = Fill(c.Length, c.Block), b = Fill(c.Length, c.Block);
        EXPECT_TRUE(Written(a.Begin(), a.End()));
        EXPECT_TRUE(Zero(a.Buffer.data(), a.Begin()));
        EXPECT_TRUE(Zero(a.End(), a.Buffer.data() + a.Buffer.size()));
        EXPECT_NE(std::memcmp(a.Begin(), b.Begin(), c.Length), 0) << "the same bytes twice";
    }
    const Filled none = Fill(0, 1u << 20);
    EXPECT_TRUE(Zero(none.Buffer.data(), none.Buffer.data() + none.Buffer.size()));
}

TEST(ToolFillRandom, InBlocksAStopAskedBeforeEndsItBeforeAnyBlock) {
    Common::RequestStop();
    std::vector<uint8_t> buffer(4u << 20, 0);
    uint32_t code = 0;
    try {
        Tool::FillRandomInBlocks(buffer.data(), buffer.size(), 1u << 20);
    } catch (const Common::Error& error) {
        code = error.GetCode();
    }
    Common::Testing::ResetStopRequest();
    EXPECT_EQ(code, Common::kErrorStopRequested);
    EXPECT_TRUE(Zero(buffer.data(), buffer.data() + buffer.size()));
}

// OpenSSL's generator refusing every request, as one that cannot be seeded does.
int Refuse(unsigned char*, int) {
    ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
    return 0;
}
int NotSeeded() { return 0; }
const RAND_METHOD kRefusing = {nullptr, Refuse, nullptr, nullptr, Refuse, NotSeeded};

// OpenSSL's generator replaced for the scope.
class RefusingGenerator {
public:
    RefusingGenerator() : m_saved(RAND_get_rand_method()) { RAND_set_rand_method(&kRefusing); }
    ~RefusingGenerator() { RAND_set_rand_method(m_saved); }
    RefusingGenerator(const RefusingGenerator&) = delete;
    RefusingGenerator& operator=(const RefusingGenerator&) = delete;

private:
    const RAND_METHOD* m_saved;
};

TEST(ToolFillRandom, TheKernelsSourceFillsWhatOpenSslRefuses) {
    ERR_clear_error();
    {
        RefusingGenerator refusing;
        unsigned char probe[16];
        ASSERT_NE(RAND_bytes(probe, sizeof probe), 1); // the stand-in is the one asked
        ERR_clear_error();
        for (const std::size_t length : kLengths) {
            SCOPED_TRACE(length);
            const Filled a = Fill(length), b = Fill(length);
            EXPECT_TRUE(Written(a.Begin(), a.End()));
            EXPECT_TRUE(Zero(a.End(), a.Buffer.data() + a.Buffer.size()));
            EXPECT_NE(std::memcmp(a.Begin(), b.Begin(), length), 0);
            // What the refusal queued is no later caller's error.
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
    // OpenSSL's own generator again.
    unsigned char bytes[16] = {};
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
}

} // namespace
