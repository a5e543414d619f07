// Little-endian integers in byte buffers: the order of every record this library reads and
// writes (backup stream headers, extended-attribute and reparse records, security descriptors,
// change-journal records, item-id lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ByteOrder {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | static_cast<uint64_t>(GetU32(p + 4)) << 32; }

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// At byte `at` of a buffer that already holds it.
inline void PutU16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) { PutU16(out.data() + at, v); }
inline void PutU32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) { PutU32(out.data() + at, v); }

} // namespace ByteOrder
