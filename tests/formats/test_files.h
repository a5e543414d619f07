// File objects for the formats tests: input from a byte string with a chosen largest read, and
// output into a byte string with an optional capacity.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "file/file_object.h"

namespace FormatsTest {

// Delivers `data`, at most `maxPerRead` bytes per read (1: one byte per read).
class BytesFile : public i_file {
public:
    explicit BytesFile(std::string data, size_t maxPerRead = SIZE_MAX)
        : m_data(std::move(data)), m_maxPerRead(maxPerRead) {}

    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>({size, m_maxPerRead, m_data.size() - m_position}));
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        read = n;
        ++m_reads;
    }
    using i_file::Read;

    size_t Position() const { return m_position; }
    size_t Reads() const { return m_reads; }

private:
    std::string m_data;
    size_t m_maxPerRead;
    size_t m_position = 0;
    size_t m_reads = 0;
};

// Collects what is written; writes beyond `capacity` bytes come up short (a full disk).
class StringOutput : public o_file {
public:
    explicit StringOutput(size_t capacity = SIZE_MAX) : m_capacity(capacity) {}

    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError()) return;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, m_capacity - m_data.size()));
        m_data.append(static_cast<const char*>(buffer), n);
        written = n;
    }
    using o_file::Write;

    const std::string& Data() const { return m_data; }

private:
    std::string m_data;
    size_t m_capacity;
};

} // namespace FormatsTest
