// The change-journal and file-record readers over a scripted volume.
#include "file/usn_journal.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>

#include "file/file_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low `bytes` bytes of `v` over what stands at `at`, lowest byte first: 4000 in 4 bytes
// becomes A0 0F 00 00. It never grows `b`, so the caller sizes the buffer first.
void Put(Bytes& b, std::size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A version-2 record with a name.
Bytes Record(uint64_t number, uint64_t parent, int64_t usn, const std::u16string& name) {
    // The name follows a 60-byte header, two bytes per character, and the sum is rounded up to a
    // multiple of 8: "a" gives 62, so 64, and "long name" gives 78, so 80. The padding keeps the
    // next record in a batch aligned.
    const std::size_t length = (60 + name.size() * 2 + 7) & ~std::size_t{7};
    Bytes r(length);
    Put(r, 0, length, 4);
    Put(r, 4, 2, 2);
    Put(r, 8, number, 8);
    Put(r, 16, parent, 8);
    Put(r, 24, static_cast<uint64_t>(usn), 8);
    // The name's length counts bytes, not characters; the field after it holds the name's offset
    // from the start of the record.
    Put(r, 56, name.size() * 2, 2);
    Put(r, 58, 60, 2);
    for (std::size_t i = 0; i < name.size(); ++i) Put(r, 60 + 2 * i, name[i], 2);
    return r;
}

// Lays out one answer of the volume: 8 bytes with the USN to ask for next, then the records back
// to back. The first record therefore starts at offset 8, which the damage cases below rely on.
Bytes Batch(int64_t next, const std::vector<Bytes>& records) {
    Bytes b(8);
    Put(b, 0, static_cast<uint64_t>(next), 8);
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

// Answers from what a test puts in its fields and notes the USNs it was asked for. A test that
// needs it after handing it over keeps a reference, which holds only while the new owner lives.
class FakeVolume : public UsnVolume {
public:
    uint32_t QueryJournal(UsnJournalData& out) override {
        out = data;
        return queryError;
    }
    uint32_t ReadJournal(const UsnReadRequest& request, uint8_t* buffer, uint32_t size,
                         uint32_t& returned) override {
        starts.push_back(request.startUsn);
        EXPECT_EQ(request.reasonMask, 0xFFFFFFFFu);
        EXPECT_EQ(request.bytesToWaitFor, 0u);
        // With the script used up, the answer is just the requested USN and no record, which means
        // nothing new so far and leaves the reader where it was.
        if (batches.empty()) {
            returned = 8;
            std::memcpy(buffer, &request.startUsn, 8);
            return 0;
        }
        // Copied, because the pop destroys the queued element.
        const Bytes b = batches.front();
        batches.pop_front();
        EXPECT_LE(b.size(), size);
        std::memcpy(buffer, b.data(), b.size());
        returned = static_cast<uint32_t>(b.size());
        return 0;
    }
    uint32_t EnumUsnData(uint64_t start, int64_t, int64_t high, uint8_t* buffer, uint32_t,
                         uint32_t& returned) override {
        EXPECT_EQ(high, INT64_MAX);
        // The enumeration starts at the next number in use.
        for (const auto& [number, record] : records) {
            // The first number at or above `start` wins, so `records` must be kept in ascending
            // order.
            if (number < start) continue;
            const Bytes b = Batch(static_cast<int64_t>(number + 1), {record});
            std::memcpy(buffer, b.data(), b.size());
            returned = static_cast<uint32_t>(b.size());
            return 0;
        }
        return 38; // end of the records
    }
    UsnJournalData data;
    uint32_t queryError = 0;
    std::deque<Bytes> batches;
    std::vector<int64_t> starts;
    std::vector<std::pair<uint64_t, Bytes>> records;
};

TEST(UsnJournal, ReaderStartsAtTheLowestReadableUsn) {
    auto volume = std::make_unique<FakeVolume>();
    FakeVolume& fake = *volume;
    fake.data.journalId = 77;
    fake.data.firstUsn = 0;
    fake.data.lowestValidUsn = 4096;
    UsnJournalImpl journal(std::move(volume));
    EXPECT_EQ(journal.GetJournalData().lowestValidUsn, 4096);

    std::unique_ptr<UsnJournalReader> reader;
    // 0 asks for the lowest readable position instead of a literal USN: it is accepted here, while
    // 100, also below 4096, is refused further down.
    ASSERT_TRUE(journal.CreateReader(0, reader).IsSuccess());
    ASSERT_TRUE(reader);
    // Nothing new: none, and the next call asks again.
    EXPECT_EQ(reader->Read(), nullptr);
    EXPECT_EQ(reader->Read(), nullptr);
    EXPECT_EQ(fake.starts, (std::vector<int64_t>{4096, 4096}));

    // Below the lowest readable USN: refused, and the slot keeps its reader.
    UsnJournalReader* before = reader.get();
    const Common::Error e = journal.CreateReader(100, reader);
    EXPECT_EQ(e.GetCode(), FileError::UsnNoData);
    EXPECT_EQ(reader.get(), before);
    // At the bound it is taken, and replaces the earlier reader.
    ASSERT_TRUE(journal.CreateReader(4096, reader).IsSuccess());
    EXPECT_NE(reader.get(), before);
}

// Four reads need only three requests: the second record comes out of the batch already held.
TEST(UsnJournal, RecordsComeOneByOneAndBatchesMustContinue) {
    auto volume = std::make_unique<FakeVolume>();
    FakeVolume& fake = *volume;
    fake.data.firstUsn = 1000;
    UsnJournalImpl journal(std::move(volume));
    fake.batches.push_back(Batch(1300, {Record(5, 1, 1000, u"a"), Record(6, 1, 1200, u"long name")}));
    fake.batches.push_back(Batch(1500, {Record(7, 1, 1400, u"gap")})); // 1300 was asked for
    fake.batches.push_back(Batch(1600, {Record(8, 1, 1500, u"b")}));
    std::unique_ptr<UsnJournalReader> reader;
    ASSERT_TRUE(journal.CreateReader(1000, reader).IsSuccess());
    const uint8_t* r = reader->Read();
    ASSERT_NE(r, nullptr);
    // Byte 8 is the lowest byte of the file number, enough to tell these small numbers apart.
    EXPECT_EQ(r[8], 5);
    r = reader->Read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[8], 6);
    try {
        reader->Read();
        ADD_FAILURE() << "no throw";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), FileError::UsnEntryNotFound);
    }
    // The reader goes on after the batch that failed the check.
    r = reader->Read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[8], 8);
    // The refused batch still moves the position: its next USN, 1500, is what the third request
    // asks for.
    EXPECT_EQ(fake.starts, (std::vector<int64_t>{1000, 1300, 1500}));
}

TEST(UsnJournal, DamagedBatchesAndMissingJournal) {
    struct Row {
        const char* what;
        Bytes batch;
    };
    Bytes zeroLength = Batch(2000, {Record(5, 1, 1000, u"a")});
    // Offset 8 is the length field of the first record; a reader stepping by 0 would never
    // advance.
    Put(zeroLength, 8, 0, 4);
    Bytes tooLong = Batch(2000, {Record(5, 1, 1000, u"a")});
    // The whole batch is 72 bytes, 8 plus one record of 64.
    Put(tooLong, 8, 4000, 4);
    const Row rows[] = {{"shorter than its next USN", Bytes(5, 0)},
                        {"record length 0", zeroLength},
                        {"record past the batch", tooLong}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto volume = std::make_unique<FakeVolume>();
        // Equal to the USN in the damaged records, so that the damage and not a gap is what the
        // read reports.
        volume->data.firstUsn = 1000;
        volume->batches.push_back(row.batch);
        UsnJournalImpl journal(std::move(volume));
        std::unique_ptr<UsnJournalReader> reader;
        ASSERT_TRUE(journal.CreateReader(0, reader).IsSuccess());
        try {
            reader->Read();
            ADD_FAILURE() << "no throw";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), FileError::Corrupted);
        }
    }
    auto volume = std::make_unique<FakeVolume>();
    volume->queryError = 1179; // no journal on the volume
    try {
        // The journal is queried during construction, so the failure surfaces here as an exception
        // and not from a later call.
        UsnJournalImpl journal(std::move(volume));
        ADD_FAILURE() << "no throw";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), FileError::Read);
        EXPECT_STREQ(error.GetString("function"), "DeviceIoControl(FSCTL_QUERY_USN_JOURNAL)");
        // 1179 is 0x49B, carried in the low half of a Win32 HRESULT (0x80070000).
        EXPECT_EQ(error.GetReason().GetNumber("code"), 0x8007049Bu);
    }
}

TEST(UsnJournal, FileRecordsByNumber) {
    auto volume = std::make_unique<FakeVolume>();
    volume->records = {{10, Record(10, 5, 0, u"ten")}, {20, Record(20, 10, 0, u"twenty")}};
    Bytes lying = Record(30, 10, 0, u"x");
    // The record is 64 bytes long, but a 200-byte name from offset 60 would end at 260.
    Put(lying, 56, 200, 2); // a name past the record
    volume->records.emplace_back(30, lying);
    FileRecordInfoReaderImpl reader(std::move(volume));
    FileRecordInfo info;
    ASSERT_TRUE(reader.GetFileRecordInfo(20, info).IsSuccess());
    EXPECT_EQ(info.name, u"twenty");
    EXPECT_EQ(info.parentFileReferenceNumber, 10u);
    // A number not in use: the enumeration answers the next one.
    FileRecordInfo untouched;
    untouched.name = u"as before";
    EXPECT_EQ(reader.GetFileRecordInfo(15, untouched).GetCode(), FileError::UsnEntryNotFound);
    // A failed lookup leaves the caller's structure as it was.
    EXPECT_EQ(untouched.name, u"as before");
    EXPECT_EQ(reader.GetFileRecordInfo(30, untouched).GetCode(), FileError::Corrupted);
    // 31 lies above every number in use, so the enumeration itself ends; 15 got a different code
    // because a later record answered it.
    const Common::Error end = reader.GetFileRecordInfo(31, untouched);
    EXPECT_EQ(end.GetCode(), FileError::EndOfFile);
    EXPECT_STREQ(end.GetString("function"), "DeviceIoControl(FSCTL_ENUM_USN_DATA)");
}

} // namespace
