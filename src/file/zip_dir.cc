#include "file/zip_dir.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>
#include <zstd.h>

#include "core/sync/mutex.h"
#include "file/file_errors.h"

namespace {

using Common::WChar;
using Common::WString;

// Record layouts of the ZIP format (all numbers little-endian).
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kMethodZstd = 93;
// The largest window a zstd member may ask for (libzstd's own default bound, 128 MiB): a frame
// that needs more is refused before anything of that size is allocated.
constexpr int kZstdWindowLogMax = 27;

// The end-record search: 1024-byte windows over at most the last 64 KiB.
constexpr uint32_t kSearchWindow = 1024;
constexpr uint64_t kSearchLimit = 65517;
// Compressed data is read in pieces of this size.
constexpr uint32_t kInputBufferSize = 32768;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Fields of a central directory header.
struct CentralHeader {
    const uint8_t* p;
    uint16_t Method() const { return Get16(p + 10); }
    uint32_t Crc() const { return Get32(p + 16); }
    uint32_t CompressedSize() const { return Get32(p + 20); }
    uint32_t Size() const { return Get32(p + 24); }
    uint16_t NameLength() const { return Get16(p + 28); }
    uint32_t TotalLength() const {
        return kCentralHeaderSize + uint32_t(Get16(p + 28)) + Get16(p + 30) + Get16(p + 32);
    }
    uint32_t LocalHeaderOffset() const { return Get32(p + 42); }
    const uint8_t* Name() const { return p + kCentralHeaderSize; }
};

Common::Error Fail(const Common::TraceLocation& location, uint32_t code) {
    return MakeFileError(location, code);
}

// Everything that the directories, members, iterators and identifiers of one archive share.
struct zip_file_state {
    explicit zip_file_state(std::unique_ptr<ri_file> file)
        : archive(std::move(file)), readsAt(archive->ReadsAt()) {}

    std::unique_ptr<ri_file> archive;
    // The archive file reads at a position by itself (a local file): the members read side by
    // side, each at its own position, with no lock and no seek.
    const bool readsAt;
    int64_t baseOffset = 0;
    uint32_t entryCount = 0;
    uint32_t centralDirSize = 0;
    // Where the central directory starts in the file: member data lies before it.
    uint64_t centralDirPosition = 0;
    std::unique_ptr<uint8_t[]> centralDir;
    // Serializes every positioning and read on an archive file that cannot read at a position.
    Common::Mutex lock;

    // Reads at most `size` bytes at `position`; `got` counts them (fewer: the end of the file).
    // A failure answers 0x40001 with the file's own error, moved out of the file, as its reason.
    Common::Error ReadSome(const Common::TraceLocation& location, uint64_t position, void* buffer,
                           uint64_t size, uint64_t& got) {
        Common::Error reason;
        if (readsAt) {
            reason = archive->ReadAt(position, buffer, size, got);
        } else {
            Common::MutexLock guard(lock);
            archive->Seek(static_cast<int64_t>(position));
            archive->Read(buffer, size, got);
            if (archive->HasError()) reason = archive->TakeError();
        }
        if (reason.IsSuccess()) return Common::Error();
        Common::Error error = Fail(location, FileError::Read);
        error.AddReason(std::move(reason));
        return error;
    }

    // Reads exactly `size` bytes at `position`: a file that ends before is a failure (0x40001 with
    // 0x40002 as its reason).
    Common::Error ReadAt(const Common::TraceLocation& location, uint64_t position, void* buffer,
                         uint64_t size) {
        uint64_t got = 0;
        Common::Error error = ReadSome(location, position, buffer, size, got);
        if (error.IsSuccess() && got < size) {
            error = Fail(location, FileError::Read);
            error.AddReason(Fail(location, FileError::EndOfFile));
        }
        return error;
    }
};

using State = std::shared_ptr<zip_file_state>;

// Widens a stored name: each byte one character of the same value.
WString WidenName(const uint8_t* bytes, size_t length) {
    WString name(length, u'\0');
    for (size_t i = 0; i < length; ++i) name[i] = static_cast<WChar>(bytes[i]);
    return name;
}

// ---- identifiers and iterators ----------------------------------------------------------------

class zip_identifier final : public file_identifier {
public:
    zip_identifier(State state, const uint8_t* header, uint32_t remaining)
        : m_state(std::move(state)), m_header(header), m_remaining(remaining) {}

    file_identifier* Clone() const override {
        return new (std::nothrow) zip_identifier(m_state, m_header, m_remaining);
    }

    const State& GetState() const { return m_state; }
    const uint8_t* Header() const { return m_header; }
    uint32_t Remaining() const { return m_remaining; }

private:
    // Held so that the identifier never points into a freed central directory.
    State m_state;
    const uint8_t* m_header;
    uint32_t m_remaining;
};

class zip_iterator final : public i_dir::iterator {
public:
    zip_iterator(State state, const uint8_t* header, uint32_t remaining)
        : m_state(std::move(state)), m_header(header), m_remaining(remaining) {
        // Without entries there is no header to stand on.
        if (m_remaining == 0)
            SetLastError(Fail(TRACE_LOCATION_NAMED("zip_iterator::zip_iterator"), FileError::EndOfFile));
        else
            UpdateName();
    }

    void Next() override {
        if (HasError()) return;
        if (m_remaining > 1) {
            // Every header was checked to lie inside the central directory at opening.
            m_header += CentralHeader{m_header}.TotalLength();
            --m_remaining;
            UpdateName();
        } else {
            SetLastError(Fail(TRACE_LOCATION_NAMED("zip_iterator::Next"), FileError::EndOfFile));
        }
    }
    // Past the last entry (or after any failure) the iterator stands on no entry: the accessors
    // answer null or 0 until the error is taken.
    file_identifier* GetIdentifier() override {
        return HasError() ? nullptr : new (std::nothrow) zip_identifier(m_state, m_header, m_remaining);
    }
    const WChar* FileName() override { return HasError() ? nullptr : m_name.c_str(); }
    const WChar* ShortName() override { return nullptr; }
    const WChar* DisplayName() override { return FileName(); }
    uint64_t Size() override { return HasError() ? 0 : CentralHeader{m_header}.Size(); }
    uint64_t AllocatedSize() override { return HasError() ? 0 : CentralHeader{m_header}.CompressedSize(); }
    uint32_t FileType() override { return file_type::File; }
    int64_t ModifyTime() override { return 0; }
    int64_t ChangeTime() override { return 0; }
    int64_t CreateTime() override { return 0; }
    int64_t AccessTime() override { return 0; }
    uint32_t DOSAttributes() override { return 0xFFFFFFFF; }
    int32_t UnixPermissions() override { return -1; }
    bool IsHidden() override { return false; }
    int64_t UnixOwner() override { return -1; }
    int64_t UnixGroup() override { return -1; }
    const WChar* OwnerSid() override { return nullptr; }
    uint32_t HardlinkCount() override { return 1; }
    int SubEntriesHint() override { return 1; }
    uint64_t InodeId() override { return 0; }
    uint64_t Reserved1() override { return 0; }
    uint64_t Reserved2() override { return 0; }
    uint64_t Reserved3() override { return 0; }
    const WChar* SymbolicLinkTarget() override { return nullptr; }

    const State& GetState() const { return m_state; }
    const uint8_t* Header() const { return m_header; }
    uint32_t Remaining() const { return m_remaining; }

private:
    void UpdateName() {
        const CentralHeader h{m_header};
        m_name = WidenName(h.Name(), h.NameLength());
    }

    State m_state;
    const uint8_t* m_header;
    uint32_t m_remaining;
    WString m_name;
};

// ---- zstd decoders -----------------------------------------------------------------------------

// A decoder is made for the thread that reads a zstd member, at its first read, and given back
// when the member's data has ended (or the member closes): each thread keeps one between the
// members it reads, so that members read one after another (a payload unpacked by a few threads)
// reuse its tables and buffers instead of making them anew, which costs more than the decoding of
// a small member. The kept decoder goes with its thread.
struct IdleZstdDecoder {
    ZSTD_DCtx* decoder = nullptr;
    ~IdleZstdDecoder() { ZSTD_freeDCtx(decoder); }
};
thread_local IdleZstdDecoder t_idleZstdDecoder;

// A decoder ready for a new member, or null when memory ran out.
ZSTD_DCtx* TakeZstdDecoder() {
    if (ZSTD_DCtx* kept = t_idleZstdDecoder.decoder) {
        t_idleZstdDecoder.decoder = nullptr;
        return kept;
    }
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder != nullptr &&
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
        ZSTD_freeDCtx(decoder);
        return nullptr;
    }
    return decoder;
}

// Keeps the decoder for this thread's next member (its frame forgotten, its limits kept) when the
// thread keeps none yet; frees it otherwise.
void GiveBackZstdDecoder(ZSTD_DCtx* decoder) {
    if (decoder == nullptr) return;
    if (t_idleZstdDecoder.decoder == nullptr &&
        !ZSTD_isError(ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only))) {
        t_idleZstdDecoder.decoder = decoder;
        return;
    }
    ZSTD_freeDCtx(decoder);
}

// ---- members -----------------------------------------------------------------------------------

class file_in_zip final : public si_file {
public:
    file_in_zip(State state, const uint8_t* header);
    ~file_in_zip() override;

    using i_file::Read;
    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    void Rewind() override {
        if (!HasError())
            SetLastError(Fail(TRACE_LOCATION_NAMED("file_in_zip::Rewind"), FileError::NotSupported));
    }
    uint64_t Size() override { return m_size; }

private:
    bool ReadLocalHeader();
    uint32_t FillInput();
    uint64_t ReadStored(uint8_t* out, uint32_t request);
    uint64_t ReadDeflated(uint8_t* out, uint32_t request);
    uint64_t ReadZstd(uint8_t* out, uint32_t request);
    bool RefillZstdInput();
    bool ZstdEndsHere();

    State m_state;
    CentralHeader m_header;
    z_stream m_stream{};
    bool m_inflating = false;
    // Whether the member is zstd-compressed; its decoder while it is read; its input (in
    // m_input); whether the decoder stands at the start of a frame (the previous one ended with all
    // of its output delivered).
    bool m_zstdMember = false;
    ZSTD_DCtx* m_zstd = nullptr;
    ZSTD_inBuffer m_zstdInput{};
    bool m_zstdFrameStart = true;
    std::unique_ptr<uint8_t[]> m_input;
    uint64_t m_localHeaderPosition = 0;
    uint64_t m_dataPosition = 0;
    uint32_t m_crc = 0;
    uint32_t m_remainingCompressed = 0;
    uint32_t m_remainingUncompressed = 0;
    uint64_t m_size = 0;
};

file_in_zip::file_in_zip(State state, const uint8_t* header) : m_state(std::move(state)), m_header{header} {
    m_localHeaderPosition = static_cast<uint64_t>(m_state->baseOffset) + m_header.LocalHeaderOffset();
    m_size = m_header.Size();
    if (!ReadLocalHeader()) return;
    const auto location = TRACE_LOCATION_NAMED("file_in_zip::file_in_zip");
    if (m_header.Method() == kMethodDeflated) {
        m_input.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
        if (!m_input || inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) {
            SetLastError(Fail(location, FileError::OutOfMemory));
            return;
        }
        m_inflating = true;
    } else if (m_header.Method() == kMethodZstd) {
        m_input.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
        if (!m_input) {
            SetLastError(Fail(location, FileError::OutOfMemory));
            return;
        }
        m_zstdMember = true;
        m_zstdInput.src = m_input.get();
    }
    m_crc = 0;
    m_remainingCompressed = m_header.CompressedSize();
    m_remainingUncompressed = m_header.Size();
}

file_in_zip::~file_in_zip() {
    if (m_inflating) inflateEnd(&m_stream);
    GiveBackZstdDecoder(m_zstd);
}

bool file_in_zip::ReadLocalHeader() {
    const auto location = TRACE_LOCATION_NAMED("file_in_zip::ReadLocalHeader");
    const uint16_t method = m_header.Method();
    if (method != kMethodStored && method != kMethodDeflated && method != kMethodZstd) {
        SetLastError(Fail(location, FileError::NotSupported));
        return false;
    }
    // The local header and the member's data lie between the archive's start and its central
    // directory.
    const uint64_t limit = m_state->centralDirPosition;
    if (m_localHeaderPosition + kLocalHeaderSize > limit) {
        SetLastError(Fail(location, FileError::Corrupted));
        return false;
    }
    uint8_t local[kLocalHeaderSize];
    Common::Error error = m_state->ReadAt(location, m_localHeaderPosition, local, sizeof local);
    if (!error.IsSuccess()) {
        SetLastError(std::move(error));
        return false;
    }
    const uint16_t flags = Get16(local + 6);
    bool good = Get32(local) == kLocalHeaderSignature && Get16(local + 8) == method;
    if (good && (flags & kFlagDataDescriptor) == 0) {
        good = Get32(local + 14) == m_header.Crc() && Get32(local + 18) == m_header.CompressedSize() &&
               Get32(local + 22) == m_header.Size();
    }
    m_dataPosition = m_localHeaderPosition + kLocalHeaderSize + Get16(local + 26) + Get16(local + 28);
    if (!good || m_dataPosition + m_header.CompressedSize() > limit) {
        SetLastError(Fail(location, FileError::Corrupted));
        return false;
    }
    return true;
}

uint64_t file_in_zip::ReadStored(uint8_t* out, uint32_t request) {
    const uint32_t n = std::min(request, m_remainingCompressed);
    if (n == 0) return 0;
    uint64_t got = 0;
    Common::Error error =
        m_state->ReadSome(TRACE_LOCATION_NAMED("file_in_zip::Read"), m_dataPosition, out, n, got);
    if (!error.IsSuccess()) {
        SetLastError(std::move(error));
        return 0;
    }
    m_dataPosition += got;
    m_remainingCompressed -= static_cast<uint32_t>(got);
    return got;
}

// Reads the next piece of the member's compressed data into m_input; answers its length (0 at its
// end or on a failure, which is set as the member's error).
uint32_t file_in_zip::FillInput() {
    // Only the archive file is shared: the member decompresses its data outside its lock (where
    // it needs one).
    return static_cast<uint32_t>(ReadStored(m_input.get(), kInputBufferSize));
}

uint64_t file_in_zip::ReadDeflated(uint8_t* out, uint32_t request) {
    m_stream.next_out = out;
    m_stream.avail_out = request;
    for (;;) {
        if (m_stream.avail_in == 0 && m_remainingCompressed > 0) {
            const uint32_t got = FillInput();
            if (HasError()) break;
            m_stream.next_in = m_input.get();
            m_stream.avail_in = got;
        }
        const int rc = inflate(&m_stream, Z_SYNC_FLUSH);
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            SetLastError(Fail(TRACE_LOCATION_NAMED("file_in_zip::Read"), FileError::Corrupted));
            break;
        }
        if (rc != Z_OK || m_stream.avail_out == 0) break;
    }
    return request - m_stream.avail_out;
}

// The member's data is one zstd frame or several in a row (as streaming compressors write them).
// A frame that tells its content size must tell at most what the member still holds: one larger
// is refused before its output buffer is made.
uint64_t file_in_zip::ReadZstd(uint8_t* out, uint32_t request) {
    const auto location = TRACE_LOCATION_NAMED("file_in_zip::Read");
    if (m_zstd == nullptr && (m_zstd = TakeZstdDecoder()) == nullptr) {
        SetLastError(Fail(location, FileError::OutOfMemory));
        return 0;
    }
    ZSTD_outBuffer output{out, request, 0};
    for (;;) {
        if (!RefillZstdInput()) break;
        if (m_zstdFrameStart) {
            const unsigned long long declared =
                ZSTD_getFrameContentSize(static_cast<const uint8_t*>(m_zstdInput.src) + m_zstdInput.pos,
                                         m_zstdInput.size - m_zstdInput.pos);
            // Unknown, or a header not yet whole in the input: the decoder checks it as it reads.
            if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
                declared > m_remainingUncompressed - output.pos) {
                SetLastError(Fail(location, FileError::Corrupted));
                break;
            }
        }
        const size_t inputBefore = m_zstdInput.pos;
        const size_t outputBefore = output.pos;
        const size_t rc = ZSTD_decompressStream(m_zstd, &output, &m_zstdInput);
        if (ZSTD_isError(rc)) {
            SetLastError(Fail(location, FileError::Corrupted));
            break;
        }
        m_zstdFrameStart = rc == 0;
        // Full, or no step left: the data ended (the caller tells whether early).
        if (output.pos == output.size) break;
        if (m_zstdInput.pos == inputBefore && output.pos == outputBefore) break;
    }
    return output.pos;
}

// Once the member's last byte is delivered: the data must end with a frame there, nothing after it
// but frames without content.
bool file_in_zip::ZstdEndsHere() {
    uint8_t none = 0;
    ZSTD_outBuffer output{&none, 0, 0};
    for (;;) {
        if (!RefillZstdInput()) return false;
        const bool inputLeft = m_zstdInput.pos < m_zstdInput.size;
        if (m_zstdFrameStart && !inputLeft) return true;
        const size_t inputBefore = m_zstdInput.pos;
        const size_t rc = ZSTD_decompressStream(m_zstd, &output, &m_zstdInput);
        if (ZSTD_isError(rc)) return false;
        m_zstdFrameStart = rc == 0;
        // Without a step: the decoder holds output the member has no room for, or the data ended
        // inside a frame.
        if (m_zstdInput.pos == inputBefore && (inputLeft || !m_zstdFrameStart)) return false;
    }
}

// The decoder's input refilled from the archive once it is used up; false on a read failure.
bool file_in_zip::RefillZstdInput() {
    if (m_zstdInput.pos == m_zstdInput.size && m_remainingCompressed > 0) {
        const uint32_t got = FillInput();
        if (HasError()) return false;
        m_zstdInput.size = got;
        m_zstdInput.pos = 0;
    }
    return true;
}

void file_in_zip::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    if (size == 0 || HasError()) return;
    const auto location = TRACE_LOCATION_NAMED("file_in_zip::Read");
    if (m_remainingUncompressed == 0) {
        // Only reached when the member is empty: a longer one has its CRC compared by the read
        // that delivers its last byte.
        if (m_crc != m_header.Crc()) SetLastError(Fail(location, FileError::Corrupted));
        return;
    }
    const uint32_t request = static_cast<uint32_t>(std::min<uint64_t>(size, m_remainingUncompressed));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t got = m_inflating    ? ReadDeflated(out, request)
                         : m_zstdMember ? ReadZstd(out, request)
                                        : ReadStored(out, request);
    read = got;
    if (got > 0) {
        m_crc = static_cast<uint32_t>(crc32(m_crc, out, static_cast<uInt>(got)));
        m_remainingUncompressed -= static_cast<uint32_t>(got);
        // The data of a member is only good once all of it matches its CRC (and a zstd member's
        // frame ends with it): the read that ends the member tells, so no caller takes a corrupt
        // member for a good one.
        if (m_remainingUncompressed == 0 && !HasError()) {
            const bool ended = !m_zstdMember || ZstdEndsHere();
            if (m_zstdMember) {
                // The member's data is done with: its decoder is free for the thread's next member.
                GiveBackZstdDecoder(m_zstd);
                m_zstd = nullptr;
            }
            if (!HasError() && (!ended || m_crc != m_header.Crc()))
                SetLastError(Fail(location, FileError::Corrupted));
        }
    } else if (!HasError()) {
        // The data ended early, inflate stopped without output, or the sizes disagree with it.
        SetLastError(Fail(location, FileError::Corrupted));
    }
}

// ---- the directory -----------------------------------------------------------------------------

class zip_file_impl final : public si_dir {
public:
    // Opens the archive; the last error tells whether it worked.
    explicit zip_file_impl(std::unique_ptr<ri_file> archive);
    explicit zip_file_impl(State state) : m_state(std::move(state)) {}

    si_file* OpenI(const file_identifier* id, bool share) override;
    si_file* OpenI(const iterator* it, bool share) override;
    si_file* OpenI(const WChar* name, bool share) override;
    si_dir* OpenDir(const file_identifier*) override {
        return Unsupported(TRACE_LOCATION_NAMED("zip_file_impl::OpenDir"));
    }
    si_dir* OpenDir(const iterator*) override {
        return Unsupported(TRACE_LOCATION_NAMED("zip_file_impl::OpenDir"));
    }
    si_dir* OpenDir(const WChar* name) override;
    si_dir* OpenDirOfPath(const WChar**) override { return Copy(); }
    si_dir* OpenSelf() override { return nullptr; }
    si_dir* OpenSpecialDir(uint32_t) override {
        return Unsupported(TRACE_LOCATION_NAMED("zip_file_impl::OpenSpecialDir"));
    }
    iterator* GetIterator(const file_identifier* id) override;
    iterator* GetIterator(const WChar* name) override;
    iterator* GetIterator() override;
    iterator* GetSelfIterator() override {
        return Unsupported(TRACE_LOCATION_NAMED("zip_file_impl::GetSelfIterator"));
    }
    const WChar* GetPath() override { return nullptr; }
    int GetRelation(i_dir* other) override { return other == this ? 0 : 2; }
    int CompareNames(const file_identifier* a, const file_identifier* b) override;
    uint32_t GetDriveType() override { return file_type::UnknownDrive; }
    bool IsPathSeparator(WChar c) override { return c == u'/' || c == u'\\'; }
    WChar GetPathSeparator() override { return u'\\'; }
    bool IsNotificationSupported() override { return false; }
    void RearmNotification() override {}
    void IOCTL(void*) override {
        SetLastError(Fail(TRACE_LOCATION_NAMED("zip_file_impl::IOCTL"), FileError::NotSupported));
    }

private:
    uint64_t SearchCentralDir();
    bool CheckCentralDir() const;
    std::nullptr_t Unsupported(const Common::TraceLocation& location) {
        SetLastError(Fail(location, FileError::NotSupported));
        return nullptr;
    }
    si_dir* Copy();
    si_file* OpenMember(const Common::TraceLocation& location, const State* owner, const uint8_t* header);

    State m_state;
};

zip_file_impl::zip_file_impl(std::unique_ptr<ri_file> archive) {
    const auto location = TRACE_LOCATION_NAMED("zip_file_impl::zip_file_impl");
    m_state = std::make_shared<zip_file_state>(std::move(archive));
    const uint64_t endPosition = SearchCentralDir();
    if (endPosition == 0) return;

    uint8_t end[kEndRecordSize];
    Common::Error error = m_state->ReadAt(location, endPosition, end, sizeof end);
    if (!error.IsSuccess()) {
        SetLastError(std::move(error));
        return;
    }
    const uint16_t disk = Get16(end + 4);
    const uint16_t centralDirDisk = Get16(end + 6);
    const uint16_t entriesOnDisk = Get16(end + 8);
    const uint16_t totalEntries = Get16(end + 10);
    const uint32_t centralDirSize = Get32(end + 12);
    const uint32_t centralDirOffset = Get32(end + 16);
    if (entriesOnDisk != totalEntries || centralDirDisk != 0 || disk != 0 || totalEntries == 0 ||
        endPosition < uint64_t(centralDirOffset) + centralDirSize) {
        SetLastError(Fail(location, FileError::Corrupted));
        return;
    }
    m_state->baseOffset = static_cast<int64_t>(endPosition - centralDirSize - centralDirOffset);
    m_state->entryCount = totalEntries;
    m_state->centralDirPosition = endPosition - centralDirSize;

    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[centralDirSize == 0 ? 1 : centralDirSize]);
    if (!bytes) {
        SetLastError(Fail(location, FileError::OutOfMemory));
        return;
    }
    error = m_state->ReadAt(location, m_state->centralDirPosition, bytes.get(), centralDirSize);
    if (!error.IsSuccess()) {
        SetLastError(std::move(error));
        return;
    }
    m_state->centralDir = std::move(bytes);
    m_state->centralDirSize = centralDirSize;
    if (!CheckCentralDir()) {
        m_state->centralDir.reset();
        SetLastError(Fail(location, FileError::Corrupted));
        return;
    }
    ClearLastError();
}

// Every header, with its name, extra field and comment, lies inside the central directory.
bool zip_file_impl::CheckCentralDir() const {
    uint64_t offset = 0;
    const uint64_t size = m_state->centralDirSize;
    for (uint32_t i = 0; i < m_state->entryCount; ++i) {
        if (offset + kCentralHeaderSize > size) return false;
        offset += CentralHeader{m_state->centralDir.get() + offset}.TotalLength();
        if (offset > size) return false;
    }
    return true;
}

uint64_t zip_file_impl::SearchCentralDir() {
    const auto location = TRACE_LOCATION_NAMED("zip_file_impl::SearchCentralDir");
    ri_file& archive = *m_state->archive;
    const uint64_t size = archive.Size();
    if (archive.HasError()) {
        Common::Error error = Fail(location, FileError::Read);
        error.AddReason(archive.TakeError());
        SetLastError(std::move(error));
        return 0;
    }
    const uint64_t end = size > 18 ? size - 18 : 0;
    const uint64_t limit = end > 0 ? std::min<uint64_t>(end - 1, kSearchLimit) : 0;
    if (limit > 4) {
        uint8_t window[kSearchWindow];
        uint64_t span = 4;
        do {
            span = std::min<uint64_t>(span + kSearchWindow - 4, limit);
            const uint64_t start = end - span;
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(span, kSearchWindow));
            Common::Error error = m_state->ReadAt(location, start, window, length);
            if (!error.IsSuccess()) {
                SetLastError(std::move(error));
                return 0;
            }
            for (uint32_t offset = length - 4 + 1; offset-- > 0;) {
                if (Get32(window + offset) == kEndRecordSignature) {
                    ClearLastError();
                    return start + offset;
                }
            }
        } while (span < limit);
    }
    SetLastError(Fail(location, FileError::Corrupted));
    return 0;
}

si_dir* zip_file_impl::Copy() {
    auto* copy = new (std::nothrow) zip_file_impl(m_state);
    if (copy == nullptr) {
        SetLastError(Fail(TRACE_LOCATION_NAMED("zip_file_impl::OpenDir"), FileError::OutOfMemory));
        return nullptr;
    }
    ClearLastError();
    return copy;
}

si_dir* zip_file_impl::OpenDir(const WChar* name) {
    if (name != nullptr && name[0] == u'.' && name[1] == 0) return Copy();
    return Unsupported(TRACE_LOCATION_NAMED("zip_file_impl::OpenDir"));
}

si_file* zip_file_impl::OpenMember(const Common::TraceLocation& location, const State* owner,
                                   const uint8_t* header) {
    // Identifiers and iterators of another archive (or of another kind) open nothing here.
    if (owner == nullptr || *owner != m_state) {
        SetLastError(Fail(location, FileError::Open));
        return nullptr;
    }
    auto* member = new (std::nothrow) file_in_zip(m_state, header);
    if (member == nullptr) {
        SetLastError(Fail(location, FileError::OutOfMemory));
        return nullptr;
    }
    // The member is answered even when it failed to open: its own last error tells.
    ClearLastError();
    return member;
}

si_file* zip_file_impl::OpenI(const file_identifier* id, bool) {
    const auto* zipId = dynamic_cast<const zip_identifier*>(id);
    return OpenMember(TRACE_LOCATION_NAMED("zip_file_impl::OpenI"), zipId ? &zipId->GetState() : nullptr,
                      zipId ? zipId->Header() : nullptr);
}

si_file* zip_file_impl::OpenI(const iterator* it, bool) {
    const auto* zipIt = dynamic_cast<const zip_iterator*>(it);
    if (zipIt != nullptr && const_cast<zip_iterator*>(zipIt)->HasError()) zipIt = nullptr;
    return OpenMember(TRACE_LOCATION_NAMED("zip_file_impl::OpenI"), zipIt ? &zipIt->GetState() : nullptr,
                      zipIt ? zipIt->Header() : nullptr);
}

si_file* zip_file_impl::OpenI(const WChar* name, bool share) {
    std::unique_ptr<iterator> it(GetIterator(name));
    if (!it) return nullptr;
    return OpenI(it.get(), share);
}

i_dir::iterator* zip_file_impl::GetIterator() {
    const auto location = TRACE_LOCATION_NAMED("zip_file_impl::GetIterator");
    if (!m_state->centralDir) {
        SetLastError(Fail(location, FileError::Corrupted));
        return nullptr;
    }
    auto* it = new (std::nothrow) zip_iterator(m_state, m_state->centralDir.get(), m_state->entryCount);
    if (it == nullptr) {
        SetLastError(Fail(location, FileError::OutOfMemory));
        return nullptr;
    }
    ClearLastError();
    return it;
}

i_dir::iterator* zip_file_impl::GetIterator(const file_identifier* id) {
    const auto location = TRACE_LOCATION_NAMED("zip_file_impl::GetIterator");
    const auto* zipId = dynamic_cast<const zip_identifier*>(id);
    if (zipId == nullptr || zipId->GetState() != m_state) {
        SetLastError(Fail(location, FileError::NotFound));
        return nullptr;
    }
    auto* it = new (std::nothrow) zip_iterator(m_state, zipId->Header(), zipId->Remaining());
    if (it == nullptr) {
        SetLastError(Fail(location, FileError::OutOfMemory));
        return nullptr;
    }
    ClearLastError();
    return it;
}

// Letters are compared without regard to case and a requested backslash stands for "/"; a
// stored backslash matches nothing.
bool NameMatches(const WChar* requested, const WChar* stored) {
    for (;; ++requested, ++stored) {
        WChar r = *requested;
        WChar s = *stored;
        if (r >= u'a' && r <= u'z')
            r = static_cast<WChar>(r - u'a' + u'A');
        else if (r == u'\\')
            r = u'/';
        if (s >= u'a' && s <= u'z')
            s = static_cast<WChar>(s - u'a' + u'A');
        else if (s == u'\\')
            return false;
        if (r != s) return false;
        if (r == 0) return true;
    }
}

i_dir::iterator* zip_file_impl::GetIterator(const WChar* name) {
    std::unique_ptr<iterator> it(GetIterator());
    if (!it) return nullptr;
    static const WChar kEmpty[] = {0};
    if (name == nullptr) name = kEmpty;
    for (;;) {
        if (it->HasError()) {
            SetLastError(it->TakeError());
            return nullptr;
        }
        if (NameMatches(name, it->FileName())) return it.release();
        it->Next();
    }
}

int zip_file_impl::CompareNames(const file_identifier* a, const file_identifier* b) {
    const auto* x = dynamic_cast<const zip_identifier*>(a);
    const auto* y = dynamic_cast<const zip_identifier*>(b);
    if (x == nullptr || y == nullptr) return 1;
    return x->Header() == y->Header() && x->Remaining() == y->Remaining() ? 0 : 1;
}

} // namespace

std::unique_ptr<si_dir> CreateZipDir(std::unique_ptr<ri_file> archive) {
    Common::Error error;
    return CreateZipDir(std::move(archive), error);
}

std::unique_ptr<si_dir> CreateZipDir(std::unique_ptr<ri_file> archive, Common::Error& error) {
    error = Common::Error();
    if (!archive) return nullptr;
    std::unique_ptr<zip_file_impl> dir;
    try {
        dir.reset(new zip_file_impl(std::move(archive)));
    } catch (const std::bad_alloc&) {
        error = Common::OutOfMemoryError();
        return nullptr;
    }
    if (dir->HasError()) {
        error = dir->TakeError();
        return nullptr;
    }
    return dir;
}
