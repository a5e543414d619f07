// A small ZIP writer for tests and benchmarks: well-formed archives of stored, deflated and zstd
// members, and every kind of damage the reader must stand (through the member options and by
// editing the bytes it answers).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace ZipTest {

using Bytes = std::string;

struct Member {
    std::string name;
    Bytes data;
    uint16_t method = 8;        // 0 stored, 8 deflated, 93 zstd; other values are written as stored data
    uint16_t localFlags = 0;    // bit 3: data descriptor (local CRC and sizes written as 0)
    bool badCrc = false;        // the stored CRC is off by one
    bool localMismatch = false; // the local header's CRC differs from the central one
    std::string extra;          // extra field, in both headers
    std::string comment;        // the central header's comment
    Bytes packed;               // when not empty: written as the member's data in place of `data`
                                // compressed (`data` still gives the CRC and the size)
};

struct Options {
    std::string prefix;          // bytes before the archive (a program stub)
    bool adjustOffsets = false;  // offsets relative to the whole file instead of the archive
    std::string comment;         // the archive comment
    int64_t entryCountDelta = 0; // added to both entry counts of the end record
    uint16_t disk = 0;           // "number of this disk"
};

inline void Put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(Bytes& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Raw deflate (no zlib header or trailer) at the given level.
inline Bytes Deflate(const Bytes& data, int level = 6) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// One zstd frame that tells its content size, without a checksum of its own (as the project's
// packer writes them).
// With `contentSize` false the frame leaves its size out, as a streaming compressor does.
inline Bytes Zstd(const Bytes& data, bool contentSize = true, int level = 3) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (context == nullptr) throw std::runtime_error("ZSTD_createCCtx");
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    Bytes out(ZSTD_compressBound(data.size()), '\0');
    const size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2");
    out.resize(size);
    return out;
}

inline uint32_t Crc(const Bytes& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The archive (with its prefix) as bytes.
inline Bytes Write(const std::vector<Member>& members, const Options& options = {}) {
    Bytes out = options.prefix;
    const uint32_t base = options.adjustOffsets ? 0 : static_cast<uint32_t>(options.prefix.size());
    Bytes central;
    for (const Member& m : members) {
        const Bytes packed = !m.packed.empty() ? m.packed
                             : m.method == 8   ? Deflate(m.data)
                             : m.method == 93  ? Zstd(m.data)
                                               : m.data;
        const uint32_t crc = Crc(m.data) + (m.badCrc ? 1 : 0);
        const uint32_t localOffset = static_cast<uint32_t>(out.size()) - base;
        const bool descriptor = (m.localFlags & 0x0008) != 0;
        Put32(out, 0x04034B50);
        Put16(out, 20);
        Put16(out, m.localFlags);
        Put16(out, m.method);
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, descriptor ? 0 : crc + (m.localMismatch ? 7 : 0));
        Put32(out, descriptor ? 0 : static_cast<uint32_t>(packed.size()));
        Put32(out, descriptor ? 0 : static_cast<uint32_t>(m.data.size()));
        Put16(out, static_cast<uint32_t>(m.name.size()));
        Put16(out, static_cast<uint32_t>(m.extra.size()));
        out += m.name;
        out += m.extra;
        out += packed;
        if (descriptor) {
            Put32(out, 0x08074B50);
            Put32(out, crc);
            Put32(out, static_cast<uint32_t>(packed.size()));
            Put32(out, static_cast<uint32_t>(m.data.size()));
        }

        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, m.localFlags);
        Put16(central, m.method);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(packed.size()));
        Put32(central, static_cast<uint32_t>(m.data.size()));
        Put16(central, static_cast<uint32_t>(m.name.size()));
        Put16(central, static_cast<uint32_t>(m.extra.size()));
        Put16(central, static_cast<uint32_t>(m.comment.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0);
        Put32(central, localOffset);
        central += m.name;
        central += m.extra;
        central += m.comment;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size()) - base;
    out += central;
    const auto count = static_cast<uint32_t>(static_cast<int64_t>(members.size()) + options.entryCountDelta);
    Put32(out, 0x06054B50);
    Put16(out, options.disk);
    Put16(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, static_cast<uint32_t>(options.comment.size() & 0xFFFF));
    out += options.comment;
    return out;
}

// Where the end record starts (the last signature in the bytes).
inline size_t EndRecordPosition(const Bytes& archive) {
    const std::string signature("PK\x05\x06", 4);
    return archive.rfind(signature);
}

} // namespace ZipTest
