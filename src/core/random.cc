#include "core/random.h"

#include "core/assert.h"
#include "platform/random.h"

namespace Common {

bool GenerateRandom(void* buffer, uint32_t length, bool /*strict*/) {
    if (length == 0) return true;
    if (Platform::GetRandomBytes(buffer, length)) return true;
    // Random bytes name things that must not be guessed (temporary folders among them), so a
    // failing source is never replaced by a predictable generator.
    SafeAssertFailed("false", __FILE__, __LINE__);
    return false;
}

} // namespace Common
