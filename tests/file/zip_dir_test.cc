// The ZIP reader over archives made by a small writer (well-formed, appended, damaged), over one
// made by cmake's archiver, from several threads, and under random damage.
#include "file/zip_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../archive/zip_writer.h"
#include "file/file_errors.h"
#include "file/local_dir.h"
#include "file/memory_file.h"
#include "file/path_codec.h"

namespace {

using ZipTest::Bytes;
using ZipTest::Member;

std::unique_ptr<si_dir> Open(const Bytes& bytes) {
    auto file = Common::MemoryFile::Create();
    file->Write(bytes.data(), bytes.size());
    return CreateZipDir(std::move(file));
}

// A member's bytes read in `chunk` pieces until a read answers nothing or fails; `error` gets the
// member's error code (the open's when it failed to open).
Bytes ReadMember(si_dir& dir, const char16_t* name, uint32_t& error, size_t chunk = 4096) {
    std::unique_ptr<si_file> member(dir.OpenI(name, false));
    Bytes data;
    if (!member) {
        error = dir.LastError().GetCode();
        return data;
    }
    std::vector<char> buffer(chunk);
    for (;;) {
        uint64_t got = 0;
        member->Read(buffer.data(), buffer.size(), got);
        data.append(buffer.data(), got);
        if (member->HasError() || got == 0) break;
    }
    error = member->LastError().GetCode();
    return data;
}

// Eight threads, each with its own directory object over `dir`'s archive, read the members in
// turn for `rounds` rounds (each in pieces of a size of its own): every read is the member whole.
void ExpectEightThreadsReadEveryMember(si_dir& dir, const std::vector<Member>& members, int rounds) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<si_dir> own(dir.OpenDir(u"."));
            for (int round = 0; round < rounds; ++round) {
                const Member& m = members[(t + round) % members.size()];
                uint32_t error = 1;
                if (ReadMember(*own, std::u16string(m.name.begin(), m.name.end()).c_str(), error,
                               1000 + 333 * t) != m.data ||
                    error != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

Bytes Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data(size, '\0');
    // Compressible but not trivial.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>("abcdefgh"[random() % 8] + (i % 97 == 0));
    return data;
}

std::vector<Member> TwoMembers() {
    return {Member{"stored.txt", "plain bytes", 0}, Member{"dir/deflated.bin", Pattern(200000, 1), 8}};
}

std::vector<std::u16string> ListNames(si_dir& dir) {
    std::vector<std::u16string> names;
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    for (; it && !it->HasError(); it->Next()) names.emplace_back(it->FileName());
    return names;
}

TEST(ZipDir, ReadsStoredAndDeflatedMembers) {
    const auto members = TwoMembers();
    auto dir = Open(ZipTest::Write(members));
    ASSERT_TRUE(dir);
    for (const Member& m : members) {
        for (size_t chunk : {size_t(1) << 20, size_t(4096), size_t(7)}) {
            if (chunk == 7 && m.data.size() > 1000) continue;
            uint32_t error = 1;
            EXPECT_EQ(ReadMember(*dir, std::u16string(m.name.begin(), m.name.end()).c_str(), error, chunk),
                      m.data);
            EXPECT_EQ(error, 0u) << m.name;
        }
    }
    std::unique_ptr<si_file> member(dir->OpenI(u"dir/deflated.bin", false));
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Size(), 200000u);
    member->Rewind();
    EXPECT_EQ(member->LastError().GetCode(), FileError::NotSupported);
    // A member keeps its first failure: a command it does not know leaves that failure alone.
    uint32_t command = MakeIoctlCode("XXXX");
    member->IOCTL(&command);
    EXPECT_STREQ(member->LastError().GetLocation().Function, "file_in_zip::Rewind");
    EXPECT_EQ(member->TakeError().GetCode(), FileError::NotSupported);
    member->IOCTL(&command);
    EXPECT_EQ(member->TakeError().GetCode(), FileError::NotSupported);
}

// A frame made by hand: no content size, the window descriptor byte `window` (exponent << 3 |
// mantissa), one last raw block holding `data` (under 64 bytes).
Bytes HandMadeZstdFrame(uint8_t window, const Bytes& data) {
    Bytes frame("\x28\xB5\x2F\xFD", 4);
    frame.push_back('\0'); // frame header descriptor: no size, no checksum, no dictionary
    frame.push_back(static_cast<char>(window));
    const uint32_t block = 1 | static_cast<uint32_t>(data.size()) << 3; // last, raw
    frame.push_back(static_cast<char>(block & 0xFF));
    frame.push_back(static_cast<char>((block >> 8) & 0xFF));
    frame.push_back(static_cast<char>((block >> 16) & 0xFF));
    return frame + data;
}

// zstd members as compressors write them: one frame with its size or without, several frames in
// a row, an empty member; read whole and in small pieces.
TEST(ZipDir, ReadsZstdMembers) {
    const Bytes big = Pattern(300000, 31);
    const Bytes small = Pattern(5000, 32);
    Member several{"several", big + small, 93};
    several.packed = ZipTest::Zstd(big) + ZipTest::Zstd(small, false);
    Member streamed{"streamed", big, 93};
    streamed.packed = ZipTest::Zstd(big, false);
    const std::vector<Member> members = {Member{"one", big, 93}, several, streamed, Member{"empty", "", 93},
                                         Member{"deflated", small, 8}};
    auto dir = Open(ZipTest::Write(members));
    ASSERT_TRUE(dir);
    for (const Member& m : members) {
        for (size_t chunk : {size_t(1) << 20, size_t(4096), size_t(7)}) {
            SCOPED_TRACE(m.name + " in pieces of " + std::to_string(chunk));
            uint32_t error = 1;
            EXPECT_EQ(ReadMember(*dir, std::u16string(m.name.begin(), m.name.end()).c_str(), error, chunk),
                      m.data);
            EXPECT_EQ(error, 0u);
        }
    }
}

// Damaged zstd members: each read ends in 0x4000D "The file is corrupted." and never answers more
// bytes than the member holds; the frames at the bounds read.
TEST(ZipDir, DamagedZstdMembers) {
    const Bytes data = Pattern(200000, 33);
    const Bytes frame = ZipTest::Zstd(data);
    const auto member = [&](const Bytes& content, const Bytes& packed) {
        Member m{"z", content, 93};
        m.packed = packed;
        return m;
    };
    Bytes flipped = frame;
    for (size_t i = frame.size() / 2; i < frame.size() / 2 + 8; ++i)
        flipped[i] = static_cast<char>(~flipped[i]);
    Member badCrc{"z", data, 93};
    badCrc.badCrc = true;
    const struct {
        const char* what;
        Member member;
        bool good;
    } rows[] = {
        {"whole", member(data, frame), true},
        {"truncated", member(data, frame.substr(0, frame.size() / 2)), false},
        {"truncated by one byte", member(data, frame.substr(0, frame.size() - 1)), false},
        {"corrupt", member(data, flipped), false},
        {"CRC mismatch", badCrc, false},
        {"not a zstd frame", member(data, ZipTest::Deflate(data)), false},
        // The member's size against its data: the CRC matches the bytes the size covers.
        {"size one byte short, the frame telling its size", member(data.substr(0, data.size() - 1), frame),
         false},
        {"size one byte short, a frame without its size",
         member(data.substr(0, data.size() - 1), ZipTest::Zstd(data, false)), false},
        {"size one byte long", member(data + "x", frame), false},
        {"size one byte long, a frame without its size", member(data + "x", ZipTest::Zstd(data, false)),
         false},
        {"bytes after the last frame", member(data, frame + "trailing"), false},
        // A frame's window: 128 MiB at most.
        {"window of 128 MiB", member("window", HandMadeZstdFrame(17 << 3, "window")), true},
        {"window of 144 MiB", member("window", HandMadeZstdFrame(17 << 3 | 1, "window")), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto dir = Open(ZipTest::Write({row.member}));
        ASSERT_TRUE(dir);
        for (size_t chunk : {size_t(1) << 20, size_t(4096)}) {
            uint32_t error = 1;
            const Bytes got = ReadMember(*dir, u"z", error, chunk);
            EXPECT_LE(got.size(), row.member.data.size());
            if (row.good) {
                EXPECT_EQ(error, 0u);
                EXPECT_EQ(got, row.member.data);
            } else {
                EXPECT_EQ(error, FileError::Corrupted);
            }
        }
    }
    // A frame that tells a larger size than its member's is refused at the first read, before any
    // output.
    auto dir = Open(ZipTest::Write({member(data.substr(0, 1000), frame)}));
    ASSERT_TRUE(dir);
    std::unique_ptr<si_file> z(dir->OpenI(u"z", false));
    ASSERT_TRUE(z);
    Bytes buffer(data.size(), '\0');
    uint64_t got = 1;
    z->Read(buffer.data(), buffer.size(), got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(z->LastError().GetCode(), FileError::Corrupted);
}

TEST(ZipDir, ListsEntriesInCentralDirectoryOrder) {
    std::vector<Member> members = TwoMembers();
    members.push_back(Member{"folder/", "", 0});
    members.push_back(Member{"latin\xE9\xFF", "x", 0});
    auto dir = Open(ZipTest::Write(members));
    ASSERT_TRUE(dir);
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    ASSERT_TRUE(it);
    EXPECT_EQ(std::u16string(it->FileName()), u"stored.txt");
    EXPECT_EQ(it->Size(), 11u);
    EXPECT_EQ(it->AllocatedSize(), 11u);
    it->Next();
    EXPECT_EQ(std::u16string(it->DisplayName()), u"dir/deflated.bin");
    EXPECT_EQ(it->Size(), 200000u);
    EXPECT_LT(it->AllocatedSize(), 200000u);
    it->Next();
    EXPECT_EQ(std::u16string(it->FileName()), u"folder/");
    EXPECT_EQ(it->FileType(), file_type::File);
    EXPECT_EQ(it->ModifyTime(), 0);
    EXPECT_EQ(it->UnixPermissions(), -1);
    it->Next();
    EXPECT_EQ(std::u16string(it->FileName()), u"latin\u00E9\u00FF");
    it->Next();
    // Past the last entry the iterator stands on no entry.
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->DisplayName(), nullptr);
    EXPECT_EQ(it->GetIdentifier(), nullptr);
    EXPECT_EQ(it->Size(), 0u);
    EXPECT_EQ(it->AllocatedSize(), 0u);
    EXPECT_EQ(dir->OpenI(it.get(), false), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::Open);
    EXPECT_EQ(it->TakeError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(dir->GetPath(), nullptr);
    EXPECT_EQ(dir->GetDriveType(), file_type::UnknownDrive);
}

TEST(ZipDir, LookupByName) {
    std::vector<Member> members = {Member{"res/de/catalogue.msg", "first", 0}, Member{"back\\slash", "b", 0},
                                   Member{"RES/DE/CATALOGUE.MSG", "second", 0}};
    auto dir = Open(ZipTest::Write(members));
    ASSERT_TRUE(dir);
    uint32_t error = 1;
    // Case and separators of the request do not matter; the first of two equal names wins.
    EXPECT_EQ(ReadMember(*dir, u"Res\\De\\Catalogue.MSG", error), "first");
    EXPECT_EQ(error, 0u);
    // A stored backslash is listed but never found.
    EXPECT_EQ(ListNames(*dir)[1], u"back\\slash");
    std::unique_ptr<si_file> missing(dir->OpenI(u"back\\slash", false));
    EXPECT_FALSE(missing);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::EndOfFile);
    std::unique_ptr<i_dir::iterator> none(dir->GetIterator(u"res/de/catalogue"));
    EXPECT_FALSE(none);
}

TEST(ZipDir, DirectoryOperations) {
    auto dir = Open(ZipTest::Write(TwoMembers()));
    ASSERT_TRUE(dir);
    std::unique_ptr<si_dir> copy(dir->OpenDir(u"."));
    ASSERT_TRUE(copy);
    EXPECT_EQ(dir->GetRelation(dir.get()), 0);
    EXPECT_EQ(dir->GetRelation(copy.get()), 2);
    std::unique_ptr<si_dir> sub(dir->OpenDir(u"dir"));
    EXPECT_FALSE(sub);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotSupported);
    std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
    EXPECT_FALSE(self);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotSupported);

    // Identifiers: open, iterate from, compare.
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"DIR/DEFLATED.BIN"));
    ASSERT_TRUE(it);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    std::unique_ptr<file_identifier> clone(id->Clone());
    EXPECT_EQ(copy->CompareNames(id.get(), clone.get()), 0);
    std::unique_ptr<i_dir::iterator> first(dir->GetIterator());
    std::unique_ptr<file_identifier> firstId(first->GetIdentifier());
    EXPECT_EQ(dir->CompareNames(id.get(), firstId.get()), 1);
    std::unique_ptr<si_file> byId(copy->OpenI(clone.get(), false));
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->Size(), 200000u);
    std::unique_ptr<si_file> nullId(dir->OpenI(static_cast<const file_identifier*>(nullptr), false));
    EXPECT_FALSE(nullId);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::Open);
    std::unique_ptr<i_dir::iterator> nullIt(dir->GetIterator(static_cast<const file_identifier*>(nullptr)));
    EXPECT_FALSE(nullIt);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotFound);

    // An identifier of another archive opens nothing here.
    auto other = Open(ZipTest::Write(TwoMembers()));
    std::unique_ptr<si_file> foreign(other->OpenI(id.get(), false));
    EXPECT_FALSE(foreign);
    EXPECT_EQ(other->TakeError().GetCode(), FileError::Open);
}

TEST(ZipDir, IteratorsAndIdentifiersOutliveTheDirectory) {
    auto dir = Open(ZipTest::Write(TwoMembers()));
    ASSERT_TRUE(dir);
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    std::unique_ptr<si_file> member(dir->OpenI(u"stored.txt", false));
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    dir.reset();
    member.reset();
    // The iterator and the identifier still read the central directory they point into.
    it->Next();
    EXPECT_EQ(std::u16string(it->FileName()), u"dir/deflated.bin");
    std::unique_ptr<file_identifier> clone(id->Clone());
    EXPECT_TRUE(clone);
}

// Every way an archive can be damaged; `bytes` edits the well-formed archive of two members.
TEST(ZipDir, MalformedArchives) {
    enum Expect { OpenFails, MemberOpenError, MemberReadError, Good };
    struct Row {
        const char* what;
        std::function<Bytes()> make;
        Expect expect;
        uint32_t code;
    };
    const Bytes good = ZipTest::Write(TwoMembers());
    const size_t end = ZipTest::EndRecordPosition(good);
    auto withEdit = [good](size_t at, const Bytes& bytes) {
        Bytes b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    auto u16 = [](uint32_t v) {
        Bytes b;
        ZipTest::Put16(b, v);
        return b;
    };
    auto u32 = [](uint32_t v) {
        Bytes b;
        ZipTest::Put32(b, v);
        return b;
    };
    const size_t cdSize = static_cast<uint8_t>(good[end + 12]) | static_cast<uint8_t>(good[end + 13]) << 8;
    const size_t cd = end - cdSize;
    // The second central header starts after the first (46 + "stored.txt"), the second local
    // header after the first (30 + "stored.txt" + "plain bytes").
    const size_t cd2 = cd + 46 + 10;
    const size_t local2 = 30 + 10 + 11;

    const Row rows[] = {
        {"23 bytes", [&] { return good.substr(good.size() - 23); }, OpenFails, 0},
        {"empty file", [] { return Bytes(); }, OpenFails, 0},
        {"no entries", [] { return ZipTest::Write({}); }, OpenFails, 0},
        {"no entries after a program stub",
         [] {
             ZipTest::Options o;
             o.prefix = "\x7F"
                        "ELF program stub " +
                        Pattern(100, 4);
             return ZipTest::Write({}, o);
         },
         OpenFails, 0},
        {"truncated inside the central directory", [&] { return good.substr(0, cd + 20); }, OpenFails, 0},
        {"truncated end record", [&] { return good.substr(0, good.size() - 3); }, OpenFails, 0},
        {"entry count larger than the headers", [&] { return withEdit(end + 8, u16(3) + u16(3)); }, OpenFails,
         0},
        {"entries on this disk differ from the total", [&] { return withEdit(end + 8, u16(1)); }, OpenFails,
         0},
        {"another disk", [&] { return withEdit(end + 4, u16(1)); }, OpenFails, 0},
        {"central directory disk", [&] { return withEdit(end + 6, u16(2)); }, OpenFails, 0},
        {"central directory past the end record", [&] { return withEdit(end + 16, u32(uint32_t(cd + 100))); },
         OpenFails, 0},
        {"central header past the central directory", [&] { return withEdit(cd2 + 28, u16(0xFFFF)); },
         OpenFails, 0},
        {"comment longer than the search reaches",
         [&] {
             ZipTest::Options o;
             o.comment.assign(65535 - 21, 'c');
             return ZipTest::Write(TwoMembers(), o);
         },
         OpenFails, 0},
        {"end-record signature inside the comment is taken",
         [&] {
             ZipTest::Options o;
             o.comment = std::string("PK\x05\x06", 4) + "and some more text after the signature";
             return ZipTest::Write(TwoMembers(), o);
         },
         OpenFails, 0},
        {"local header past the end", [&] { return withEdit(cd2 + 42, u32(0x7FFFFFF0)); }, MemberOpenError,
         FileError::Corrupted},
        {"local header inside the central directory",
         [&] { return withEdit(cd2 + 42, u32(uint32_t(cd - 10))); }, MemberOpenError, FileError::Corrupted},
        {"compressed size past the central directory",
         [&] {
             Bytes b = withEdit(cd2 + 20, u32(0x10000000));
             // The local header agrees, so only the bounds can tell.
             return b.replace(local2 + 18, 4, u32(0x10000000));
         },
         MemberOpenError, FileError::Corrupted},
        {"bad local header signature", [&] { return withEdit(local2, Bytes("X")); }, MemberOpenError,
         FileError::Corrupted},
        {"local header disagrees",
         [] {
             auto m = TwoMembers();
             m[1].localMismatch = true;
             return ZipTest::Write(m);
         },
         MemberOpenError, FileError::Corrupted},
        {"unsupported method",
         [] {
             auto m = TwoMembers();
             m[1].method = 12;
             return ZipTest::Write(m);
         },
         MemberOpenError, FileError::NotSupported},
        {"truncated deflate data",
         [&] {
             // Both headers claim half of the compressed bytes.
             const uint32_t packed = static_cast<uint8_t>(good[cd2 + 20]) |
                                     static_cast<uint8_t>(good[cd2 + 21]) << 8 |
                                     static_cast<uint8_t>(good[cd2 + 22]) << 16;
             Bytes b = withEdit(cd2 + 20, u32(packed / 2));
             return b.replace(local2 + 18, 4, u32(packed / 2));
         },
         MemberReadError, FileError::Corrupted},
        {"corrupt deflate data",
         [&] { return withEdit(local2 + 30 + 16 + 100, Bytes("\xFF\xFF\xFF\xFF", 4)); }, MemberReadError,
         FileError::Corrupted},
        {"CRC mismatch",
         [] {
             auto m = TwoMembers();
             m[1].badCrc = true;
             return ZipTest::Write(m);
         },
         MemberReadError, FileError::Corrupted},
        {"data descriptor with zero local fields",
         [] {
             auto m = TwoMembers();
             m[1].localFlags = 0x0008;
             return ZipTest::Write(m);
         },
         Good, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto dir = Open(row.make());
        if (row.expect == OpenFails) {
            EXPECT_FALSE(dir);
            if (dir) {
                EXPECT_EQ(ListNames(*dir), std::vector<std::u16string>{}); // and stays inside
            }
            continue;
        }
        ASSERT_TRUE(dir);
        std::unique_ptr<si_file> member(dir->OpenI(u"dir/deflated.bin", false));
        ASSERT_TRUE(member);
        // The directory's own error is cleared even when the member failed to open.
        EXPECT_FALSE(dir->HasError());
        if (row.expect == MemberOpenError) {
            EXPECT_EQ(member->LastError().GetCode(), row.code);
            uint64_t got = 1;
            char c;
            member->Read(&c, 1, got);
            EXPECT_EQ(got, 0u);
            continue;
        }
        EXPECT_FALSE(member->HasError());
        uint32_t error = 1;
        const Bytes data = ReadMember(*dir, u"dir/deflated.bin", error);
        EXPECT_EQ(error, row.expect == Good ? 0u : row.code);
        if (row.expect == Good) {
            EXPECT_EQ(data, TwoMembers()[1].data);
        }
    }
}

// The CRC is compared by the read that delivers the last byte: one exact read of the whole
// member already fails, and every later read answers nothing.
TEST(ZipDir, CrcMismatchFailsTheReadThatEndsTheMember) {
    for (uint16_t method : {uint16_t(0), uint16_t(8), uint16_t(93)}) {
        SCOPED_TRACE(method);
        Member m{"m", Pattern(5000, 3), method};
        m.badCrc = true;
        auto dir = Open(ZipTest::Write({m}));
        ASSERT_TRUE(dir);
        std::unique_ptr<si_file> member(dir->OpenI(u"m", false));
        Bytes buffer(5000, '\0');
        uint64_t got = 0;
        member->Read(buffer.data(), 4999, got);
        EXPECT_EQ(got, 4999u);
        EXPECT_FALSE(member->HasError());
        member->Read(buffer.data(), 10, got);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(member->LastError().GetCode(), FileError::Corrupted);
        member->Read(buffer.data(), 10, got);
        EXPECT_EQ(got, 0u);
    }
    // An empty member with a CRC of 0 reads as empty; a non-zero CRC is corrupted.
    for (bool bad : {false, true}) {
        Member empty{"e", "", 0};
        empty.badCrc = bad;
        auto dir = Open(ZipTest::Write({empty}));
        ASSERT_TRUE(dir);
        std::unique_ptr<si_file> member(dir->OpenI(u"e", false));
        char c;
        uint64_t got = 1;
        member->Read(&c, 1, got);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(member->LastError().GetCode(), bad ? FileError::Corrupted : 0u);
    }
}

// Bytes the allocator has handed out and not had back.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A compressed member's decoder (zlib's inflate state, zstd's context) goes with the member,
// however its reading ended. The sanitizer build sees no heap through mallinfo2; its leak check
// covers it there.
TEST(ZipDir, ClosingAMemberEndsItsInflateStream) {
    const Bytes good = ZipTest::Write(TwoMembers());
    auto corrupt = good;
    corrupt.replace(30 + 10 + 11 + 30 + 16 + 100, 4, "\xFF\xFF\xFF\xFF");
    std::vector<Member> zstd = TwoMembers();
    zstd[1].method = 93;
    const Bytes goodZstd = ZipTest::Write(zstd);
    auto corruptZstd = goodZstd;
    corruptZstd.replace(30 + 10 + 11 + 30 + 16 + 100, 4, "\xFF\xFF\xFF\xFF");
    const struct {
        const char* what;
        const Bytes& archive;
        size_t chunk; // 0: closed after one read
    } rows[] = {{"read to the end", good, 65536},
                {"closed after one read", good, 0},
                {"corrupt data", corrupt, 65536},
                {"zstd, read to the end", goodZstd, 65536},
                {"zstd, closed after one read", goodZstd, 0},
                {"zstd, corrupt data", corruptZstd, 65536}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto dir = Open(row.archive);
        ASSERT_TRUE(dir);
        const auto cycle = [&] {
            uint32_t error = 0;
            if (row.chunk != 0) {
                ReadMember(*dir, u"dir/deflated.bin", error, row.chunk);
                return;
            }
            std::unique_ptr<si_file> member(dir->OpenI(u"dir/deflated.bin", false));
            ASSERT_TRUE(member);
            char buffer[100];
            uint64_t got = 0;
            member->Read(buffer, sizeof buffer, got);
            EXPECT_EQ(got, sizeof buffer);
        };
        cycle(); // whatever is made once per process is made now
        const size_t before = HeapInUse();
        for (int i = 0; i < 20; ++i) cycle();
        // Nothing stays behind; twenty streams left open would hold 70 KiB and more (40 KiB each
        // once their window is made; a zstd context more).
        EXPECT_LT(HeapInUse(), before + 16 * 1024);
    }
}

TEST(ZipDir, ArchiveAppendedToAProgram) {
    for (bool adjusted : {false, true}) {
        SCOPED_TRACE(adjusted);
        ZipTest::Options o;
        o.prefix = "\x7F"
                   "ELF program stub " +
                   Pattern(70000, 9);
        o.adjustOffsets = adjusted;
        o.comment = "an archive comment";
        auto dir = Open(ZipTest::Write(TwoMembers(), o));
        ASSERT_TRUE(dir);
        for (const Member& m : TwoMembers()) {
            uint32_t error = 1;
            EXPECT_EQ(ReadMember(*dir, std::u16string(m.name.begin(), m.name.end()).c_str(), error), m.data);
            EXPECT_EQ(error, 0u);
        }
    }
}

// cmake's archiver writes deflated members with data descriptors and an entry per folder.
TEST(ZipDir, ReadsAnArchiveMadeByCmake) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("kestrin-zip-" + std::to_string(::getpid()));
    fs::create_directories(work / "in" / "sub");
    const Bytes big = Pattern(100000, 5);
    std::ofstream(work / "in" / "a.txt") << "alpha";
    std::ofstream(work / "in" / "sub" / "b.bin", std::ios::binary) << big;
    const std::string command = "cd '" + (work / "in").string() + "' && cmake -E tar cf '" +
                                (work / "x.zip").string() + "' --format=zip a.txt sub";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto root = CreateRootDir();
    std::unique_ptr<ri_file> file(root->OpenI(NativeToWidePath((work / "x.zip").string()).c_str(), false));
    ASSERT_TRUE(file);
    auto dir = CreateZipDir(std::move(file));
    ASSERT_TRUE(dir);
    uint32_t error = 1;
    EXPECT_EQ(ReadMember(*dir, u"a.txt", error), "alpha");
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ReadMember(*dir, u"sub/b.bin", error), big);
    EXPECT_EQ(error, 0u);
    fs::remove_all(work);
}

TEST(ZipDir, ParallelReadsFromSeveralThreads) {
    std::vector<Member> members;
    for (int i = 0; i < 4; ++i)
        members.push_back(Member{"m" + std::to_string(i), Pattern(150000 + 1000 * i, 10 + i),
                                 uint16_t(i == 3  ? 93
                                          : i % 2 ? 0
                                                  : 8)});
    auto dir = Open(ZipTest::Write(members));
    ASSERT_TRUE(dir);
    ExpectEightThreadsReadEveryMember(*dir, members, 5);
}

// An archive file that reads at positions (as a local file does) over bytes in memory: a read or
// a seek through its own position fails the case once the archive is open. Reads at or past
// `failFrom` fail.
class PositionalFile final : public ri_file {
public:
    explicit PositionalFile(Bytes bytes) : m_bytes(std::move(bytes)) {}
    using i_file::Read;

    bool ReadsAt() const override { return true; }
    Common::Error ReadAt(uint64_t position, void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (position >= failFrom)
            return MakeFileError(TRACE_LOCATION_NAMED("PositionalFile::ReadAt"), FileError::Read);
        if (position < m_bytes.size()) {
            read = std::min<uint64_t>(size, m_bytes.size() - position);
            std::memcpy(buffer, m_bytes.data() + position, read);
        }
        return Common::Error();
    }
    uint64_t Size() override { return m_bytes.size(); }
    void Read(void*, uint64_t, uint64_t& read) override {
        read = 0;
        ADD_FAILURE() << "a read through the file's position";
    }
    int64_t Seek(int64_t) override { return Moved(); }
    int64_t SeekRel(int64_t) override { return Moved(); }
    int64_t SeekEnd(int64_t) override { return Moved(); }
    void Rewind() override { Moved(); }

    std::atomic<uint64_t> failFrom{UINT64_MAX};

private:
    int64_t Moved() {
        ADD_FAILURE() << "the file's position moved";
        return 0;
    }
    const Bytes m_bytes;
};

// Over a file that reads at positions, 8 threads read the members side by side by position alone,
// each member whole; a read that fails there is the member's failure (0x40001) with the file's
// own as its reason, and the other members still read.
TEST(ZipDir, MembersOfAFileThatReadsAtPositionsAreReadByPositionAlone) {
    std::vector<Member> members;
    for (int i = 0; i < 4; ++i)
        members.push_back(Member{"m" + std::to_string(i), Pattern(150000 + 1000 * i, 30 + i),
                                 uint16_t(i == 0   ? 0
                                          : i == 1 ? 8
                                                   : 93)});
    const Bytes bytes = ZipTest::Write(members);
    auto owned = std::make_unique<PositionalFile>(bytes);
    PositionalFile& file = *owned;
    std::unique_ptr<si_dir> dir = CreateZipDir(std::move(owned));
    ASSERT_TRUE(dir);
    ExpectEightThreadsReadEveryMember(*dir, members, 4);

    // The last member's data fails to read from its first kilobyte on.
    size_t header = 0;
    while ((header = bytes.find("PK\x03\x04", header + 1)) != std::string::npos &&
           bytes.compare(header + 30, 2, "m3") != 0) {
    }
    ASSERT_NE(header, std::string::npos);
    file.failFrom = header + 1024;
    std::unique_ptr<si_file> member(dir->OpenI(u"m3", false));
    ASSERT_TRUE(member);
    std::vector<char> buffer(members[3].data.size());
    uint64_t got = 0;
    member->Read(buffer.data(), buffer.size(), got);
    const Common::Error error = member->TakeError();
    EXPECT_EQ(error.GetCode(), FileError::Read);
    EXPECT_EQ(error.GetReason().GetCode(), FileError::Read);
    EXPECT_LT(got, buffer.size());
}

// Random damage to a valid archive: no crash, no leak (under the sanitizers), and a member that
// reads without error is exactly the member that was written.
TEST(ZipDir, RandomDamageSmoke) {
    std::vector<Member> members = {Member{"a", Pattern(3000, 21), 8}, Member{"b", "stored data", 0},
                                   Member{"c", Pattern(1500, 22), 8}, Member{"d", Pattern(2500, 23), 93}};
    members[2].localFlags = 0x0008;
    std::map<std::u16string, Bytes> written;
    for (const Member& m : members) written[std::u16string(m.name.begin(), m.name.end())] = m.data;
    const Bytes good = ZipTest::Write(members);
    std::mt19937 random(12345);
    int opened = 0, intact = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
        Bytes bytes = good;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            const size_t at = random() % bytes.size();
            bytes[at] = static_cast<char>(random() % 3 == 0 ? 0xFF : random());
        }
        if (random() % 8 == 0) bytes.resize(random() % bytes.size());
        auto dir = Open(bytes);
        if (!dir) continue;
        ++opened;
        std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
        for (int n = 0; it && !it->HasError() && n < 10; ++n, it->Next()) {
            const std::u16string name = it->FileName();
            std::unique_ptr<si_file> member(dir->OpenI(it.get(), false));
            ASSERT_TRUE(member);
            Bytes data;
            char buffer[1024];
            for (int reads = 0; reads < 100; ++reads) {
                uint64_t got = 0;
                member->Read(buffer, sizeof buffer, got);
                data.append(buffer, got);
                if (got == 0 || member->HasError()) break;
            }
            if (member->HasError()) continue;
            EXPECT_EQ(data.size(), it->Size());
            auto original = written.find(name);
            if (original != written.end() && original->second.size() == data.size()) {
                EXPECT_EQ(data, original->second) << "round " << round;
                ++intact;
            }
        }
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(intact, 0);
}

} // namespace
