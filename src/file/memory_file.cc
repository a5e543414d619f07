/*
 * Keeps a file's contents in one contiguous vector with a separate signed position, and clears
 * bytes before their memory is given up. Writing and enlarging both go through Grow, which
 * replaces the buffer when capacity runs out, so a pointer from GetData does not outlive a size
 * change. A stored error makes reads, writes and truncation do nothing, while seeking and the size
 * still work.
 */
#include "file/memory_file.h"

#include <cstring>
#include <new>
#include <string.h>
#include <vector>

#include "file/file_errors.h"

namespace Common {
namespace {

class MemoryFileImpl final : public MemoryFile {
public:
    using i_file::Read;
    using o_file::Write;

    ~MemoryFileImpl() override { Wipe(); }

    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        // Seeking does not check its result, so a negative position can reach this point; it reads
        // nothing and sets no error.
        if (HasError() || size == 0 || m_position < 0) return;
        const uint64_t position = static_cast<uint64_t>(m_position);
        if (position >= m_data.size()) return;
        const uint64_t count = std::min<uint64_t>(size, m_data.size() - position);
        std::memcpy(buffer, m_data.data() + position, static_cast<size_t>(count));
        m_position += static_cast<int64_t>(count);
        read = count;
    }

    const void* GetData() override { return m_data.empty() ? nullptr : m_data.data(); }

    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError() || size == 0) return;
        // A negative position becomes a huge unsigned value, so the limit check below turns it
        // away too.
        const uint64_t position = static_cast<uint64_t>(m_position);
        if (position >= kSizeLimit) return;
        // A write that crosses the limit is cut short without an error; the caller sees it from
        // `written`.
        const uint64_t amount = std::min<uint64_t>(size, kSizeLimit - position);
        // Writing past the end fills the gap with zeros: 2 bytes at position 10 of a 4-byte file
        // grow it to 12, with bytes 4 to 9 zero.
        if (position + amount > m_data.size() && !Grow(position + amount)) {
            SetLastError(
                MakeFileError(TRACE_LOCATION_NAMED("MemoryFileImpl::Write"), FileError::OutOfMemory));
            return;
        }
        std::memcpy(m_data.data() + position, buffer, static_cast<size_t>(amount));
        m_position += static_cast<int64_t>(amount);
        written = amount;
    }

    void Flush() override {}

    // The position stays where it is, even when the new end lies before it.
    void Truncate(uint64_t size) override {
        if (HasError() || size == m_data.size()) return;
        if (size > kSizeLimit) {
            SetLastError(MakeFileError(TRACE_LOCATION_NAMED("MemoryFileImpl::Truncate"), FileError::Write));
            return;
        }
        if (size > m_data.size()) {
            if (!Grow(size)) {
                SetLastError(
                    MakeFileError(TRACE_LOCATION_NAMED("MemoryFileImpl::Truncate"), FileError::OutOfMemory));
            }
            return;
        }
        // The cut-off bytes may be key material: clear them before they leave the contents.
        std::memset(m_data.data() + size, 0, static_cast<size_t>(m_data.size() - size));
        m_data.resize(static_cast<size_t>(size));
    }

    int64_t Seek(int64_t position) override { return m_position = position; }
    int64_t SeekRel(int64_t delta) override {
        // The sum is done unsigned because signed overflow is undefined in C++.
        m_position = static_cast<int64_t>(static_cast<uint64_t>(m_position) + static_cast<uint64_t>(delta));
        return m_position;
    }
    int64_t SeekEnd(int64_t delta) override {
        m_position = static_cast<int64_t>(m_data.size() + static_cast<uint64_t>(delta));
        return m_position;
    }
    void Rewind() override { m_position = 0; }
    uint64_t Size() override { return m_data.size(); }

private:
    // Extends the contents with zero bytes to `size`. A reallocation goes through a fresh buffer
    // so that the old one can be cleared before it is freed.
    bool Grow(uint64_t size) {
        try {
            if (size <= m_data.capacity()) {
                m_data.resize(static_cast<size_t>(size), 0);
                return true;
            }
            std::vector<unsigned char> bigger;
            // Capacity at least doubles, so a run of small appends does not copy the contents each
            // time. Both callers keep `size` within kSizeLimit, so the cap cannot cut below it.
            bigger.reserve(static_cast<size_t>(
                std::min<uint64_t>(std::max<uint64_t>(size, m_data.capacity() * 2), kSizeLimit)));
            bigger.assign(m_data.begin(), m_data.end());
            bigger.resize(static_cast<size_t>(size), 0);
            // Clearing waits until the copy is complete: if an allocation throws, the old contents
            // are still whole.
            Wipe();
            m_data.swap(bigger);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }

    void Wipe() {
        // An ordinary memset just before the memory is freed could be optimised away.
        if (!m_data.empty()) ::explicit_bzero(m_data.data(), m_data.size());
    }

    std::vector<unsigned char> m_data;
    int64_t m_position = 0;
};

} // namespace

std::unique_ptr<MemoryFile> MemoryFile::Create() {
    return std::unique_ptr<MemoryFile>(new (std::nothrow) MemoryFileImpl());
}

} // namespace Common
