// Item-id lists: the names of shell-namespace folders and items as bytes. A list is a run of
// items, each led by its 16-bit little-endian byte count (which counts itself), ended by a 16-bit
// zero; the empty list (two zero bytes) names the top of the namespace. An item holds a kind byte
// and its name as UTF-16LE text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace ItemIdList {

enum Kind : uint8_t {
    Computer = 1, // the list of mounted file systems; no name
    Volume = 2,   // a mount point, named by its absolute path
    Entry = 3,    // one entry of a file-system folder, named by its name
};

using Bytes = std::vector<uint8_t>;

struct Item {
    Kind kind;
    Common::WString name;
};

// The empty list.
Bytes Empty();
// Appends one item; false (list unchanged) for an unknown kind or a name too long for one item.
bool Append(Bytes& list, Kind kind, Common::WStringView name);
// The size of the list at `data` with its terminator, reading at most `capacity` bytes; 0 when
// the bytes are no list (an item running past the end, a count below 3, an unknown kind, a name
// of odd length, or no terminator).
size_t Measure(const void* data, size_t capacity);
// The items of a list; false for bytes that are no list.
bool Decode(const Bytes& list, std::vector<Item>& items);
size_t Count(const Bytes& list);
// `first` followed by `second`.
Bytes Concat(const Bytes& first, const Bytes& second);
// The list without its last item (the empty list stays empty), and its last item alone.
Bytes Parent(const Bytes& list);
Bytes Last(const Bytes& list);
// The same items in the same order.
bool IsEqual(const Bytes& a, const Bytes& b);
// `prefix` equals as many leading items of `list`.
bool IsPrefix(const Bytes& prefix, const Bytes& list);

} // namespace ItemIdList
