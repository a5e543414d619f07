// The error record, code texts and the request helper.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/codes.h"
#include "common/json_answer.h"
#include "vessa3/internal.h"

namespace vessa3 {

namespace {

// Carries requests to the client and turns their outcome into a code plus an error record. Call
// builds a request and Send runs it, reads the JSON answer and reports failures through SetError;
// ReadInt64 and ReadStat then check the answer's fields. The texts of an error record are malloc
// copies, because vs_error_fini releases them with free. If a copy cannot be allocated its field
// is null, while the code still stands.
char* Copy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

void SetError(vs_error* error, int32_t code, int32_t type, const char* function, const std::string& path,
              const char* message) {
    // The first error wins, which keeps the innermost cause and never overwrites texts that still
    // need freeing. The record must have been initialised, since its code is read here.
    if (error == nullptr || error->code != 0) return;
    error->code = code;
    error->type = type;
    error->message = Copy(message != nullptr && message[0] != '\0' ? message : vs_strerror(code));
    error->path = Copy(path);
    error->function = Copy(function);
}

std::string Resolve(const std::string& base, const char* name) {
    // From base "/a", "b" gives "/a/b", "/x" gives "/x" and "" gives "/a". From base "/", "b"
    // gives "/b", as the root's slash is dropped before one is added.
    if (name[0] == '/') return name;
    if (name[0] == '\0') return base;
    std::string path = base == "/" ? std::string() : base;
    return path.append(1, '/').append(name);
}

void Log(vaultix_client* client, int level, const std::string& text) {
    vxs_ops(client)->log(level, ("vessa3: " + text).c_str());
}

int32_t Send(vaultix_client* client, vxs_call* call, const char* function, const std::string& path,
             vs_error* error, Json::Value* answer) {
    int32_t rc = vxs_ops(client)->call(client, call);
    // Every JSON answer is read, also where the caller needs none of it: an answer that is no
    // JSON object is no success.
    Json::Value unused;
    // With a read buffer set, the answer is raw bytes and there is no JSON to check.
    if (rc == 0 && call->read_buffer == nullptr) {
        if (!storage_libs::ReadJsonObject(call->json, call->json_length,
                                          answer != nullptr ? answer : &unused)) {
            rc = -QELT_EIO;
            std::strcpy(call->message, "the server's answer is no JSON object");
        }
    }
    // Send owns the answer text on success and failure alike; clearing the pointer keeps a caller
    // from freeing it twice.
    std::free(call->json);
    call->json = nullptr;
    if (rc != 0) {
        // Callers see 0 or a negative code, never a positive one from the client.
        if (rc > 0) rc = -QELT_EIO;
        SetError(error, rc, VS_ERROR_RUNTIME, function, path, call->message);
    }
    return rc;
}

int32_t Call(vaultix_client* client, const char* method, const char* endpoint,
             std::initializer_list<vxs_param> params, int32_t timeout_ms, const char* function,
             const std::string& path, vs_error* error, Json::Value* answer, const void* body,
             size_t body_length, const char* content_type) {
    // The request borrows the parameters and their texts; they live until Send has returned.
    vxs_call call = vxs_make_call(method, endpoint, params.begin(), static_cast<uint32_t>(params.size()),
                                  body, body_length, content_type, timeout_ms);
    return Send(client, &call, function, path, error, answer);
}

bool ReadInt64(const Json::Value& value, int64_t* out) {
    // The type is tested first, so 5.0, true and a missing field are all refused rather than
    // converted.
    if (value.type() == Json::intValue && value.asInt64() >= 0) {
        *out = value.asInt64();
        return true;
    }
    if (value.type() == Json::uintValue && value.asUInt64() <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(value.asUInt64());
        return true;
    }
    return false;
}

bool ReadStat(const Json::Value& value, vs_stat* st) {
    int64_t mode, size, alloc, flags, mtime;
    // The object test must come first, since looking up a key in another kind of value is an error
    // in JsonCpp. Values too wide for their field are refused, not cut: flags of 0x100 would
    // otherwise become 0.
    if (!value.isObject() || !ReadInt64(value["mode"], &mode) || !ReadInt64(value["size"], &size) ||
        !ReadInt64(value["alloc"], &alloc) || !ReadInt64(value["flags"], &flags) ||
        !ReadInt64(value["mtime10ns"], &mtime) || mode > UINT32_MAX || flags > 0xFF) {
        return false;
    }
    *st = vs_stat{};
    st->mode = static_cast<uint32_t>(mode);
    st->size = size;
    st->alloc = alloc;
    st->flags = static_cast<uint8_t>(flags);
    st->mtime_10ns = static_cast<uint64_t>(mtime);
    return true;
}

} // namespace vessa3

extern "C" {

VESSA3_API void vs_error_init(vs_error* error) {
    // Overwrites without freeing, so a filled record goes through vs_error_fini instead.
    if (error != nullptr) *error = vs_error{};
}

VESSA3_API void vs_error_fini(vs_error* error) {
    if (error == nullptr) return;
    std::free(error->message);
    std::free(error->path);
    std::free(error->function);
    std::free(error->data); // a block of the runtime's heap, which is the C heap
    *error = vs_error{};
}

VESSA3_API const char* vs_strerror(int32_t code) {
    // Codes from -1 down to -QELT_MAX_CODE take the runtime's texts; 0, positive and lower codes
    // take the library's own.
    if (code < 0 && -code <= QELT_MAX_CODE) return storage_libs::RuntimeCodeText(-code);
    return storage_libs::Vessa3CodeText(code);
}

VESSA3_API int32_t vs_error_is_io(int32_t code, const vs_error* error) {
    // A negative code alone is not enough: a null argument answers -QELT_EINVAL without filling
    // the record, and that gives 0.
    return code < 0 && error != nullptr && error->code != 0 ? 1 : 0;
}

} // extern "C"
