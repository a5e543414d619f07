/*
 * Builds, checks and takes apart item lists held in plain byte vectors, with no state kept between
 * calls. Measure is the strict check and Decode rests on it; Count, Parent, Last and IsPrefix
 * merely walk the byte counts through Offsets, so they expect a list that is already valid. Append
 * and Concat keep a single terminator at the end, by inserting before it or by dropping the one of
 * the first list.
 */
#include "file/item_id_list.h"

#include <algorithm>

#include "file/byte_order.h"

namespace ItemIdList {
namespace {

using ByteOrder::GetU16;

// Byte offsets of the items of a valid list (the terminator's offset last).
std::vector<size_t> Offsets(const Bytes& list) {
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 2 <= list.size()) {
        offsets.push_back(at);
        const uint16_t cb = GetU16(&list[at]);
        if (cb == 0) break;
        at += cb;
    }
    return offsets;
}

} // namespace

Bytes Empty() { return Bytes{0, 0}; }

bool Append(Bytes& list, Kind kind, Common::WStringView name) {
    if (kind != Computer && kind != Volume && kind != Entry) return false;
    // Two count bytes, one kind byte and two bytes per unit: "ab" gives 3 + 4 = 7. The count has
    // 16 bits, so a name holds at most 32766 units.
    const size_t size = 3 + 2 * name.size();
    if (size > 0xFFFF) return false;
    if (list.size() < 2) list = Empty();
    Bytes item;
    item.reserve(size);
    item.push_back(static_cast<uint8_t>(size & 0xFF));
    item.push_back(static_cast<uint8_t>(size >> 8));
    item.push_back(kind);
    for (Common::WChar c : name) {
        item.push_back(static_cast<uint8_t>(c & 0xFF));
        item.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The item goes in before the two terminator bytes, which stay last.
    list.insert(list.end() - 2, item.begin(), item.end());
    return true;
}

size_t Measure(const void* data, size_t capacity) {
    if (data == nullptr) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t at = 0;
    for (;;) {
        if (capacity - at < 2) return 0;
        const uint16_t cb = GetU16(p + at);
        if (cb == 0) return at + 2;
        // A count is accepted only if it fits in what is left, so `at` never passes `capacity` and
        // the subtraction above cannot wrap.
        if (cb < 3 || (cb - 3) % 2 != 0 || cb > capacity - at) return 0;
        const uint8_t kind = p[at + 2];
        if (kind != Computer && kind != Volume && kind != Entry) return 0;
        at += cb;
    }
}

bool Decode(const Bytes& list, std::vector<Item>& items) {
    items.clear();
    // The terminator must be the last two bytes; a list with bytes after it is refused.
    if (list.empty() || Measure(list.data(), list.size()) != list.size()) return false;
    for (size_t at = 0; GetU16(&list[at]) != 0;) {
        const uint16_t cb = GetU16(&list[at]);
        Item item{static_cast<Kind>(list[at + 2]), {}};
        for (size_t i = at + 3; i + 1 < at + cb; i += 2) {
            item.name.push_back(static_cast<Common::WChar>(list[i] | (list[i + 1] << 8)));
        }
        items.push_back(std::move(item));
        at += cb;
    }
    return true;
}

size_t Count(const Bytes& list) {
    const std::vector<size_t> offsets = Offsets(list);
    // The terminator's offset is no item: offsets 0, 7, 12 mean two items.
    return offsets.empty() ? 0 : offsets.size() - 1;
}

Bytes Concat(const Bytes& first, const Bytes& second) {
    Bytes result(first.begin(), first.size() >= 2 ? first.end() - 2 : first.begin());
    if (second.size() >= 2) {
        result.insert(result.end(), second.begin(), second.end());
    } else {
        result.push_back(0);
        result.push_back(0);
    }
    return result;
}

Bytes Parent(const Bytes& list) {
    const std::vector<size_t> offsets = Offsets(list);
    if (offsets.size() < 2) return Empty();
    // With offsets 0, 7, 12 the last item starts at 7, so bytes 0 to 6 are kept.
    Bytes result(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(offsets[offsets.size() - 2]));
    result.push_back(0);
    result.push_back(0);
    return result;
}

Bytes Last(const Bytes& list) {
    const std::vector<size_t> offsets = Offsets(list);
    if (offsets.size() < 2) return Empty();
    return Bytes(list.begin() + static_cast<std::ptrdiff_t>(offsets[offsets.size() - 2]), list.end());
}

bool IsEqual(const Bytes& a, const Bytes& b) { return a == b; }

bool IsPrefix(const Bytes& prefix, const Bytes& list) {
    if (prefix.size() < 2 || list.size() < prefix.size()) return false;
    // An empty prefix has a body of 0, which matches offset 0 of a valid list.
    const size_t body = prefix.size() - 2;
    if (!std::equal(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(body), list.begin()))
        return false;
    // The prefix must end on an item boundary of the list.
    for (size_t at : Offsets(list)) {
        if (at == body) return true;
    }
    return false;
}

} // namespace ItemIdList
