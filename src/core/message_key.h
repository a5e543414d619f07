// A message of the program's message catalogue. Keys are generated together with the catalogue
// (messages/message_keys.h, from resources/messages/*.msgs); a key's identifier is the byte offset
// of its slot in the catalogue.
#pragma once

#include <cstdint>

namespace Common {

struct MessageKey {
    uint32_t id = 0;
    constexpr bool IsNull() const { return id == 0; }
    friend constexpr bool operator==(MessageKey, MessageKey) = default;
};

} // namespace Common
