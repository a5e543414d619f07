// Shared pieces of the directory library.
#pragma once

#include <atomic>
#include <cstdint>
#include <json/json.h>
#include <string>
#include <type_traits>

#include "common/guard.h"
#include "private/vxs_private.h"
#include "storage_abi/vessa3.h"

namespace vessa3 {

// Fills the error record (when given and still empty) for a failed operation.
void SetError(vs_error* error, int32_t code, int32_t type, const char* function, const std::string& path,
              const char* message);

// The full storage path of a name: taken from the root when it starts with "/", else from base.
std::string Resolve(const std::string& base, const char* name);

// Sends a prepared request and reads its JSON answer (when `answer` is given); on failure the
// error record is filled (type 4, the server's or the transport's text) and the code answered.
int32_t Send(vaultix_client* client, vxs_call* call, const char* function, const std::string& path,
             vs_error* error, Json::Value* answer);

// A request of the storage protocol with its JSON answer; on failure the error record is filled
// (type 4, the server's or the transport's text) and the code answered.
int32_t Call(vaultix_client* client, const char* method, const char* endpoint,
             std::initializer_list<vxs_param> params, int32_t timeout_ms, const char* function,
             const std::string& path, vs_error* error, Json::Value* answer = nullptr,
             const void* body = nullptr, size_t body_length = 0, const char* content_type = nullptr);

// A time-out setting in milliseconds as a request carries it: values past the signed 32-bit range
// are the largest time-out.
inline int32_t RequestTimeout(uint32_t milliseconds) {
    return milliseconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(milliseconds);
}

// Reads a stat object into the record; false when it is not one.
bool ReadStat(const Json::Value& value, vs_stat* st);
// A JSON integer from 0 to 2^63-1 (never through a floating-point value).
bool ReadInt64(const Json::Value& value, int64_t* out);

void Log(vaultix_client* client, int level, const std::string& text);

// Fills the error records among an operation's arguments with an internal error.
template <class... A>
void RecordInternal(int32_t code, const char* what, A... args) {
    const std::string text = std::string("internal error of the directory library: ") + what;
    (
        [&] {
            if constexpr (std::is_same_v<A, vs_error*>)
                SetError(args, code, VS_ERROR_RUNTIME, "vessa3", "", text.c_str());
        }(),
        ...);
}

// An operation of a record as the C interface calls it: whatever it throws ends there, as an
// internal error in its error record.
template <auto Fn>
struct Guard;
template <class R, class... A, R (*Fn)(A...)>
struct Guard<Fn> {
    static R Call(A... args) noexcept {
        return storage_libs::Guarded(
            -QELT_EIO, [&](int32_t code, const char* what) { RecordInternal(code, what, args...); },
            [&] { return Fn(args...); });
    }
};

// The directory record with the library's private members.
struct Dir {
    vs_dir pub;
    std::atomic<int> refs{1};
    vaultix_client* client = nullptr;
    std::string path; // "/" or "/a/b", without a trailing "/"
    vs_dir_timeouts timeouts{};
};

Dir* NewDir(vaultix_client* client, const std::string& path, const vs_dir_timeouts& timeouts);
int32_t OpenFile(Dir* dir, const char* name, int32_t flags, vs_file** file, vs_error* error);

} // namespace vessa3
