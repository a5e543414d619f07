// Readers of a volume's change journal (update sequence numbers, USN) and of its file records by
// reference number. This platform has no such journal: the local directory refuses "USNJ" and
// "FREI", and these classes work over a `UsnVolume` that a caller supplies. The journal and the
// readers' constructors and `UsnJournalReader::Read` throw `Common::Error`; `CreateReader` and
// `GetFileRecordInfo` answer their failures.
//
// Records are the version-2 journal record layout: 0 record length (u32), 8 file reference
// number (u64), 16 parent reference number (u64), 24 USN (i64), 56 name length in bytes (u16),
// 58 name offset from the record start (u16), UTF-16 name.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/types.h"

// The journal's description (56 bytes on the device).
struct UsnJournalData {
    uint64_t journalId = 0;
    int64_t firstUsn = 0;
    int64_t nextUsn = 0;
    int64_t lowestValidUsn = 0;
    int64_t maxUsn = 0;
    uint64_t maximumSize = 0;
    uint64_t allocationDelta = 0;
};

// A request to read the journal.
struct UsnReadRequest {
    int64_t startUsn = 0;
    uint32_t reasonMask = 0xFFFFFFFF; // every reason
    uint32_t returnOnlyOnClose = 0;
    uint64_t timeout = 0;
    uint64_t bytesToWaitFor = 0; // never wait
    uint64_t journalId = 0;
};

// The device under a journal. Each call answers 0 or a Windows error code.
class UsnVolume {
public:
    virtual ~UsnVolume() = default;
    virtual uint32_t QueryJournal(UsnJournalData& data) = 0;
    // Fills `buffer` with the USN to continue from (8 bytes) and whole records.
    virtual uint32_t ReadJournal(const UsnReadRequest& request, uint8_t* buffer, uint32_t size,
                                 uint32_t& returned) = 0;
    // Fills `buffer` with the next reference number (8 bytes) and the records of the file
    // references from `start` on.
    virtual uint32_t EnumUsnData(uint64_t start, int64_t lowUsn, int64_t highUsn, uint8_t* buffer,
                                 uint32_t size, uint32_t& returned) = 0;
};

struct FileRecordInfo {
    uint64_t parentFileReferenceNumber = 0;
    Common::WString name;
};

class UsnJournalReader {
public:
    virtual ~UsnJournalReader() = default;
    // The next record, valid until the next call; null when the journal has nothing more now.
    virtual const uint8_t* Read() = 0;
};

class UsnJournal {
public:
    virtual ~UsnJournal() = default;
    virtual const UsnJournalData& GetJournalData() const = 0;
    // A reader positioned at `start` (0: the lowest readable USN) into `slot`; on failure the
    // slot keeps what it held.
    virtual Common::Error CreateReader(int64_t start, std::unique_ptr<UsnJournalReader>& slot) = 0;
};

class FileRecordInfoReader {
public:
    virtual Common::Error GetFileRecordInfo(uint64_t fileReferenceNumber, FileRecordInfo& record) = 0;
    virtual ~FileRecordInfoReader() = default;
};

class UsnJournalImpl : public UsnJournal {
public:
    // Reads the journal data; throws 0x40001 when the volume has no journal.
    explicit UsnJournalImpl(std::unique_ptr<UsnVolume> volume);
    const UsnJournalData& GetJournalData() const override { return m_data; }
    Common::Error CreateReader(int64_t start, std::unique_ptr<UsnJournalReader>& slot) override;

private:
    std::unique_ptr<UsnVolume> m_volume;
    UsnJournalData m_data;
};

// Borrows the journal's volume: the journal must outlive its readers.
class UsnJournalReaderImpl : public UsnJournalReader {
public:
    static constexpr uint32_t kBufferSize = 32776;
    // Throws 0x4002B for a non-zero start below the lowest readable USN.
    UsnJournalReaderImpl(UsnVolume& volume, const UsnJournalData& data, int64_t start);
    // Throws 0x4002A when a batch does not begin at the USN asked for (the next call continues
    // after that batch), 0x4000D for a batch whose records do not fit it, or the device's failure.
    const uint8_t* Read() override;

private:
    UsnVolume& m_volume;
    UsnReadRequest m_request;
    std::vector<uint8_t> m_buffer;
    uint32_t m_unread = 0;
    uint32_t m_cursor = 0;
};

class FileRecordInfoReaderImpl : public FileRecordInfoReader {
public:
    explicit FileRecordInfoReaderImpl(std::unique_ptr<UsnVolume> volume) : m_volume(std::move(volume)) {}
    // 0x4002A when the number is not in use, 0x4000D for a record that does not fit the answer.
    Common::Error GetFileRecordInfo(uint64_t fileReferenceNumber, FileRecordInfo& record) override;

private:
    std::unique_ptr<UsnVolume> m_volume;
};
