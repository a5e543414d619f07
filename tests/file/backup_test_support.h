// In-memory sinks, targets, sources and callbacks for the backup and restore tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file/backup_types.h"
#include "file/file_errors.h"

namespace backup_test {

using Bytes = std::vector<unsigned char>;

inline Bytes Header(uint32_t id, uint64_t size, uint32_t nameSize, uint32_t attributes = 0) {
    BackupStreamHeader h;
    h.streamId = id;
    h.attributes = attributes;
    h.size = size;
    h.nameSize = nameSize;
    // Encode gets only a bare pointer, so the buffer must already have its full kSize bytes before
    // the call.
    Bytes out(BackupStreamHeader::kSize);
    h.Encode(out.data());
    return out;
}

// The same n and seed give the same bytes on every run, because the output of mt19937 is fixed by
// the standard; the cast keeps the low 8 bits of each draw.
inline Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    std::mt19937 rng(seed);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// The two arguments must be different vectors, since insert does not allow a range taken from the
// vector it grows.
inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A sink keeping every piece; it can fail the n-th write (1-based) or refuse to make pieces.
class MemorySink : public file_backup_stream {
public:
    void Write(raw_data* piece) override {
        // Takes ownership, so the piece is freed on the failure path as well as on success, and
        // the caller must not touch it afterwards.
        std::unique_ptr<raw_data> owned(piece);
        ++writes;
        // The count goes up before this test, which makes failAtWrite 1-based, and 0 never fails.
        // With failAtWrite = 2 the first piece is kept, the second sets the error and is dropped,
        // and a third would be kept again.
        if (failAtWrite != 0 && writes == failAtWrite) {
            SetLastError(MakeFileError(TRACE_LOCATION_NAMED("MemorySink::Write"), FileError::DiskFull));
            return;
        }
        // Sizes are kept apart from the joined bytes, so a test can check how the data was split
        // as well as what it holds.
        pieces.push_back(piece->size);
        bytes.insert(bytes.end(), piece->Data(), piece->Data() + piece->size);
    }
    raw_data* Create(uint64_t length) override {
        if (refuseCreate) return nullptr;
        // emptyPieces wins over dataRoom, which changes only requests of exactly 65536 bytes. With
        // dataRoom = 100, a request for 65536 gets 100, while one for 20 still gets 20.
        if (emptyPieces)
            length = 0;
        else if (dataRoom != 0 && length == 65536)
            length = dataRoom;
        return file_backup_stream::Create(length);
    }
    std::vector<uint64_t> pieces;
    Bytes bytes;
    int writes = 0;
    int failAtWrite = 0;
    bool refuseCreate = false;
    bool emptyPieces = false;
    uint64_t dataRoom = 0; // room of the data pieces when not 0
};

// A sequential input with forward skips, over bytes.
class MemoryInput : public ri_file {
public:
    using i_file::Read;
    explicit MemoryInput(Bytes data) : m_data(std::move(data)) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        // A read near the end comes back short: with 10 bytes, position 8 and size 4, read becomes
        // 2, and the next call gives 0.
        read = std::min<uint64_t>(size, m_data.size() - m_pos);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (read != 0) std::memcpy(buffer, m_data.data() + m_pos, read);
        m_pos += read;
    }
    int64_t SeekRel(int64_t delta) override {
        // A skip beyond the data stops at the end: from position 4 of 10, a delta of 20 gives 10.
        m_pos = std::min<uint64_t>(m_data.size(), m_pos + static_cast<uint64_t>(delta));
        return static_cast<int64_t>(m_pos);
    }
    int64_t Seek(int64_t p) override { return static_cast<int64_t>(m_pos = static_cast<uint64_t>(p)); }
    int64_t SeekEnd(int64_t) override { return static_cast<int64_t>(m_pos = m_data.size()); }
    uint64_t Position() const { return m_pos; }

private:
    Bytes m_data;
    uint64_t m_pos = 0;
};

// A callback that records what it is told and answers from a script.
class ScriptedCallback : public file_backup_callback {
public:
    void Progress(uint64_t total) override { reports.push_back(total); }
    bool IsCancelled() override { return cancel; }
    int Ask(const Common::Error& error, const Common::WChar*) override {
        asked.push_back(error.GetCode());
        // The hook runs before the script is looked at, so it can still add answers or set cancel
        // for this very question.
        if (onAsk) onAsk();
        // An empty script yields 99; otherwise answers are used up from the front, one for each
        // question.
        if (answers.empty()) return 99;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::vector<uint64_t> reports;
    std::vector<uint32_t> asked;
    std::vector<int> answers;
    std::function<void()> onAsk;
    bool cancel = false;
};

// A target keeping the streams of every kind in the order they were made.
class MemoryTarget : public file_backup_target {
public:
    class Sink : public file_backup_stream {
    public:
        Sink(MemoryTarget& owner, uint8_t kind) : m_owner(owner), m_kind(kind) {}
        void Write(raw_data* piece) override {
            std::unique_ptr<raw_data> owned(piece);
            // The counter lives in the target, so sinks of the same kind share one count, which
            // starts at 0 on first use.
            ++m_owner.writes[m_kind];
            // Both kind and count must match. The count is at least 1 here, so the default
            // failAtWrite of 0 never triggers.
            if (m_owner.failKind == m_kind && m_owner.failAtWrite == m_owner.writes[m_kind]) {
                SetLastError(
                    MakeFileError(TRACE_LOCATION_NAMED("MemoryTarget::Sink::Write"), FileError::Write));
                return;
            }
            Bytes& to = m_owner.streams[m_kind];
            to.insert(to.end(), piece->Data(), piece->Data() + piece->size);
        }

    private:
        MemoryTarget& m_owner;
        uint8_t m_kind;
    };
    file_backup_stream* CreateStream(uint8_t kind) override {
        order.push_back(kind);
        // Indexing the map creates an empty entry, so a stream that is never written to still
        // appears in the result.
        streams[kind];
        // The sink holds a reference to this target, which must therefore outlive it.
        return new Sink(*this, kind);
    }
    std::vector<uint8_t> order;
    std::map<uint8_t, Bytes> streams;
    std::map<uint8_t, int> writes;
    uint8_t failKind = 0;
    int failAtWrite = 0;
};

// An input that hands out its bytes in pieces of random size (1 to `maxChunk` bytes).
class ChunkedInput : public i_file {
public:
    using i_file::Read;
    ChunkedInput(Bytes data, std::size_t maxChunk, unsigned seed)
        : m_data(std::move(data)), m_max(maxChunk), m_rng(seed) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (m_pos >= m_data.size() || size == 0) return;
        // The distribution needs its upper bound to be at least 1, so maxChunk must not be 0.
        const uint64_t chunk = std::uniform_int_distribution<uint64_t>(1, m_max)(m_rng);
        // The smallest limit wins: size 100, chunk 7 and 3 bytes left give 3.
        read = std::min<uint64_t>({size, chunk, m_data.size() - m_pos});
        if (read != 0) std::memcpy(buffer, m_data.data() + m_pos, read);
        m_pos += read;
    }

private:
    Bytes m_data;
    std::size_t m_pos = 0;
    std::size_t m_max;
    std::mt19937 m_rng;
};

// A source handing out streams of kinds in order, each read in random pieces.
class MemorySource : public file_restore_source {
public:
    MemorySource(std::vector<std::pair<uint8_t, Bytes>> streams, std::size_t maxChunk, unsigned seed)
        : m_streams(std::move(streams)), m_max(maxChunk), m_seed(seed) {}
    i_file* NextStream(uint8_t& kind) override {
        if (m_next >= m_streams.size()) return nullptr;
        kind = m_streams[m_next].first;
        // Each stream gets its own repeatable chunk pattern: a base seed of 5 gives 5, 6, 7 and so
        // on. It is worked out before m_next is advanced below.
        const unsigned seed = m_seed + static_cast<unsigned>(m_next);
        // The input receives a copy of the bytes, so it does not depend on this source staying
        // alive.
        return new ChunkedInput(m_streams[m_next++].second, m_max, seed);
    }

private:
    std::vector<std::pair<uint8_t, Bytes>> m_streams;
    std::size_t m_next = 0;
    std::size_t m_max;
    unsigned m_seed;
};

// The streams of a target in the order a restore takes them.
inline std::vector<std::pair<uint8_t, Bytes>> StreamsOf(const MemoryTarget& target) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    // The map is sorted by kind, so order supplies the creation sequence. at() finds each kind
    // because CreateStream adds to both together.
    for (uint8_t kind : target.order) out.emplace_back(kind, target.streams.at(kind));
    return out;
}

} // namespace backup_test
