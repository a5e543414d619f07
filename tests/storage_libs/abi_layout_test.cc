// The records read by offset by the storage adapter, checked through the members it reads.
#include <cstring>
#include <gtest/gtest.h>

#include "storage_abi/vessa3.h"

namespace {

// Pins the byte offsets of storage records by writing through one view and reading through the
// other, raw bytes against members or an accessor. A changed layout fails here instead of yielding
// wrong values to code that reads by offset.
TEST(StorageAbiLayout, ProcessRenewValueIsTheEightBytesAt312) {
    qelt_process process{};
    void* value = &process;
    std::memcpy(process.bytes + 312, &value, sizeof value);
    EXPECT_EQ(qelt_process_renew_ctx(&process), value);
    std::memset(process.bytes + 312, 0, 8);
    EXPECT_EQ(qelt_process_renew_ctx(&process), nullptr);
}

TEST(StorageAbiLayout, StatRecordMembersAtTheirOffsets) {
    vs_stat st{};
    st.mode = 0x41ED;
    // All eight bytes differ, so a read from a shifted offset cannot give the same number.
    st.size = 0x1122334455667788;
    st.alloc = 4096;
    st.flags = 1;
    st.mtime_10ns = 17000000000000000ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&st);
    uint32_t mode;
    int64_t size, alloc;
    uint64_t mtime;
    std::memcpy(&mode, bytes + 0, 4);
    std::memcpy(&size, bytes + 40, 8);
    std::memcpy(&alloc, bytes + 48, 8);
    std::memcpy(&mtime, bytes + 64, 8);
    // 0x41ED masked with 0xF000 leaves 0x4000, the POSIX file type of a directory.
    EXPECT_EQ(mode & 0xF000, 0x4000u);
    EXPECT_EQ(size, 0x1122334455667788);
    EXPECT_EQ(alloc, 4096);
    EXPECT_EQ(bytes[56], 1);
    EXPECT_EQ(mtime, 17000000000000000ull);
}

TEST(StorageAbiLayout, TimeoutRecordFourthValueAtByte12) {
    vs_dir_timeouts t{{1, 2, 3, 1800000, 5, 0}};
    int32_t fourth;
    // Three 4-byte values come before the fourth, hence byte 12.
    std::memcpy(&fourth, reinterpret_cast<const unsigned char*>(&t) + 12, 4);
    EXPECT_EQ(fourth, 1800000);
}

} // namespace
