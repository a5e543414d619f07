/*
 * Loops over getrandom until the buffer is full; a zero length succeeds without a call.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "platform/last_error.h"

namespace Platform {

bool GetRandomBytes(void* buffer, size_t length) noexcept {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = ::getrandom(p, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        // After 256 of 300 bytes, the next call asks for 44 at offset 256.
        p += got;
        length -= size_t(got);
    }
    return true;
}

} // namespace Platform
