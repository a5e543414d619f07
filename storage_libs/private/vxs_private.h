// How the directory library reaches the storage client without linking it: every client handle
// starts with a pointer to this table of the client library's own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage_abi/vaultix_client.h"

extern "C" {

typedef struct vxs_param {
    const char* name;
    const char* value; // raw text; the client escapes it
} vxs_param;

// One request of the storage protocol.
typedef struct vxs_call {
    // In.
    const char* method;   // "GET", "POST" or "PUT"
    const char* endpoint; // below /vxs/1/: "stat", "list", "op/begin", ...
    const vxs_param* params;
    uint32_t param_count;
    const void* body; // request body (POST, PUT); null: none
    size_t body_length;
    const char* content_type; // of the body
    void* read_buffer;        // a raw answer (read) goes here, at most read_capacity bytes
    size_t read_capacity;
    int32_t timeout_ms; // 0: the client's default (a time-out set in the coroutine wins)
    // Out.
    size_t read_length; // bytes of a raw answer
    char* json;         // a JSON answer (NUL-terminated, free with free()); null for a raw one
    size_t json_length;
    int64_t file_size;   // a read answer's X-VXS-Size, -1 when it carries none
    int32_t http_status; // 0 when no answer came
    char message[512];   // failure text (the server's or the transport's)
} vxs_call;

// A request with its parameters and body (null: none); the answer fields start empty.
inline vxs_call vxs_make_call(const char* method, const char* endpoint, const vxs_param* params,
                              uint32_t count, const void* body, size_t body_length, const char* content_type,
                              int32_t timeout_ms) {
    vxs_call call{};
    call.method = method;
    call.endpoint = endpoint;
    call.params = params;
    call.param_count = count;
    call.body = body;
    call.body_length = body_length;
    call.content_type = content_type;
    call.timeout_ms = timeout_ms;
    return call;
}

typedef struct vxs_client_ops {
    // Sends the request (with the client's renewal and retry rules); 0, or the failure code.
    int32_t (*call)(vaultix_client* client, vxs_call* call);
    qelt_process* (*process)(vaultix_client* client);
    void (*get)(vaultix_client* client);
    void (*put)(vaultix_client* client);
    // A line of the runtime's log ("qelt" output).
    void (*log)(int level, const char* text);
} vxs_client_ops;

// The head of every client handle.
typedef struct vxs_client_head {
    const vxs_client_ops* ops;
} vxs_client_head;

inline const vxs_client_ops* vxs_ops(vaultix_client* client) {
    return reinterpret_cast<const vxs_client_head*>(client)->ops;
}
}
