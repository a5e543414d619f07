/* The storage service client (libvaultix_client.so): one client handle per connection to the
 * storage server (storage_libs/PROTOCOL.md), with the client certificate supplied by a renewal
 * callback. Calls are made inside the runtime's coroutine context (qelt_io.h); a negative 32-bit
 * result is a failure code of the storage libraries, zero or positive is success. */
#ifndef KESTRIN_STORAGE_ABI_VAULTIX_CLIENT_H
#define KESTRIN_STORAGE_ABI_VAULTIX_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "storage_abi/qelt_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KESTRIN_STORAGE_BUILD)
#define VAULTIX_API __attribute__((visibility("default")))
#else
#define VAULTIX_API
#endif

/* A client handle: reference-counted, released with vaultix_client_put. */
typedef struct vaultix_client vaultix_client;

/* Why the renewal callback is called. */
enum {
    VAULTIX_RENEW_EXPIRED = 1,  /* the certificate expired (not raised here: refused in the handshake, 403) */
    VAULTIX_RENEW_CONNECT = 4,  /* the server could not be reached: ask for its address again */
    VAULTIX_RENEW_INITIAL = 8,  /* no certificate yet (before the first request), or none sent */
    VAULTIX_RENEW_RESOLVE = 15, /* the server's name did not resolve: ask for its address again */
    VAULTIX_RENEW_REDIRECT = 400, /* the server asks to go elsewhere (not raised by this client) */
    VAULTIX_RENEW_REVOKED = 401,  /* revoked (not raised here: an answer with rc -401 asks with 8) */
    VAULTIX_RENEW_FORBIDDEN = 403 /* the certificate names no account, or its issuer is not trusted */
};

/* Key types of vaultix_client_load_auth_from_der_blobs (the system's key types). */
enum {
    VAULTIX_KEY_RSA = 1,
    VAULTIX_KEY_RSA2 = 2,
    VAULTIX_KEY_DSA = 3,
    VAULTIX_KEY_DSA2 = 4,
    VAULTIX_KEY_DH = 5,
    VAULTIX_KEY_EC = 6
};

/* Operation ids of vaultix_client_operation_begin, as the operation listener passes them. */
enum {
    VAULTIX_OP_1 = 1,
    VAULTIX_OP_2 = 2,
    VAULTIX_OP_257 = 0x101,
    VAULTIX_OP_258 = 0x102,
    VAULTIX_OP_259 = 0x103,
    VAULTIX_OP_260 = 0x104
};

/* The renewal callback: called on the thread that makes the request, inside the runtime, when
 * the client needs a certificate (reason above). It loads one with
 * vaultix_client_load_auth_from_der_blobs (or moves the client with vaultix_client_set_host) and
 * answers 0, or answers a negative code with which the request then fails. */
typedef int32_t (*vaultix_renew_auth_fn)(vaultix_client* client, void* storage, int32_t reason);
/* Called once when the client lets go of the storage handed over with the renewal callback. */
typedef void (*vaultix_destroy_auth_fn)(void* storage);

/* Proxy credentials: NUL-terminated texts; an empty or null user sends no credentials. */
typedef struct vaultix_proxy_auth {
    const char* user;
    const char* password;
} vaultix_proxy_auth;

/* Space usage in bytes; a quota of UINT64_MAX means unlimited. */
typedef struct vaultix_space_usage {
    uint64_t quota;
    uint64_t reserved;
    uint64_t used;
} vaultix_space_usage;

/* Statistics of a client (88 bytes). */
typedef struct vaultix_client_stats {
    uint64_t requests;         /* requests answered by the server */
    uint64_t failed_requests;  /* requests that failed (server or transport) */
    uint64_t bytes_sent;       /* request bodies */
    uint64_t bytes_received;   /* answer bodies */
    uint64_t connects;         /* connections made */
    uint64_t renewals;         /* renewal callback calls */
    uint64_t retries;          /* requests sent again after a renewal */
    uint64_t transport_errors; /* transport failures */
    uint64_t timeouts;         /* of them, time-outs */
    uint64_t last_request_us;  /* duration of the last request, microseconds */
    uint64_t lost_connections; /* of the transport failures, connections closed or reset under a
                                  request (each one sent again once, see retries) */
} vaultix_client_stats;
#define VAULTIX_CLIENT_STATS_SIZE 88

/* A server certificate that did not verify, as the client saw it (texts NUL-terminated, UTF-8
 * without a control character: each byte of a control or of malformed UTF-8 is '?'; cut between
 * characters to their arrays). */
typedef struct vaultix_unverified_peer {
    int64_t verify_result; /* OpenSSL's verification result (X509_V_ERR_*), -1 when the refusal was
                              not the chain's (the host name) */
    int32_t through_proxy; /* 1 when the connection went through the proxy's tunnel */
    int32_t reserved;      /* zero */
    char host_port[272];   /* the server the certificate was presented for, "host:port" */
    char subject[1024];    /* RFC 2253 form */
    char issuer[1024];
    char result[256]; /* why it was refused, in words */
} vaultix_unverified_peer;
#define VAULTIX_UNVERIFIED_PEER_SIZE 2592

/* What stood in the way of the client's last transfer, where the client can tell it. */
enum {
    VAULTIX_WAY_NONE = 0,
    /* the TLS connection was closed or reset right after the TCP connection was made (through a
     * proxy: in the tunnel it opened), before the server said a word: a filter by server name */
    VAULTIX_WAY_TLS_CUT = 1,
    /* the proxy refused the tunnel to the server: its status and status line */
    VAULTIX_WAY_PROXY_REFUSED = 2,
    /* the proxy answered CONNECT with a 2xx status and a page of its own (its content type) in
     * place of a tunnel, which the TLS handshake then failed to read */
    VAULTIX_WAY_PAGE = 3
};

/* The way's failure of the last transfer (texts as in vaultix_unverified_peer). */
typedef struct vaultix_way_failure {
    int32_t kind;           /* VAULTIX_WAY_* */
    int32_t proxy_status;   /* the proxy's status to CONNECT, 0 when there was none */
    char host_port[272];    /* the server the transfer was for, "host:port" */
    char status_line[256];  /* the proxy's status line to CONNECT, empty when there was none */
    char content_type[128]; /* the Content-Type of the proxy's answer to CONNECT, empty for none */
} vaultix_way_failure;
#define VAULTIX_WAY_FAILURE_SIZE 664

/* A new client bound to the process that the calling thread runs in (or no process when it runs
 * outside); reads VAULTIX_FORCE_PROTO_V2 once, here. Null on failure. */
VAULTIX_API vaultix_client* vaultix_client_alloc(void);
/* Drops the caller's reference; the last one closes the connection, cleanses the key and calls
 * the destroy callback. Answers 0. */
VAULTIX_API int32_t vaultix_client_put(vaultix_client* client);

/* The server as "host:port" (an IPv6 literal in brackets). Checked: a host name or IP literal and
 * a port 1 to 65535; otherwise -QELT_EINVAL and nothing changes. */
VAULTIX_API int32_t vaultix_client_set_host(vaultix_client* client, const char* host_port);
/* The server's addresses as the caller looked its name up, so that the client connects to them
 * and never looks the name up again: host_port names the server as for vaultix_client_set_host
 * (a host name; an address needs no lookup and is refused); addresses are its numeric addresses,
 * comma-separated, in the order to try them (IPv4, or IPv6 without brackets or zone). Null or empty
 * addresses say that the name did not resolve, `failure` the resolver's words for why (null: none):
 * a request then fails at once as for a name that does not resolve (-QELT_ECONNECT, asking the
 * renewal callback with VAULTIX_RENEW_RESOLVE), the failure's words in its message. They serve the
 * requests made to that host and port without a proxy (a proxy resolves the names it is asked
 * for); once vaultix_client_set_host moved the client elsewhere, the client looks its new server's
 * name up itself. Copied; a later call replaces them. Answers 0, or -QELT_EINVAL and nothing
 * changes. */
VAULTIX_API int32_t vaultix_client_set_host_addresses(vaultix_client* client, const char* host_port,
                                                      const char* addresses, const char* failure);
/* The identity sent in X-VXS-Ident: "<name>/<n1>.<n2>.<n3>". */
VAULTIX_API int32_t vaultix_client_set_ident(vaultix_client* client, const char* name, int32_t n1, int32_t n2,
                                             int32_t n3);
/* An HTTP proxy ("host:port", checked as for vaultix_client_set_host; null or empty: none) with
 * optional Basic credentials (copied). */
VAULTIX_API int32_t vaultix_client_set_http_proxy(vaultix_client* client, const char* host_port,
                                                  const vaultix_proxy_auth* auth);
/* Hands over the certificate storage with its callbacks; answers 0, after which the client owns
 * the storage (destroy is called exactly once, when the client ends or the storage is replaced).
 * On a non-zero answer the caller keeps the storage. process_value: the 8-byte value at byte
 * offset 312 of the process object (qelt_process_renew_ctx). */
VAULTIX_API int32_t vaultix_client_set_renew_auth_fn(vaultix_client* client, vaultix_renew_auth_fn renew,
                                                     vaultix_destroy_auth_fn destroy, void* storage,
                                                     void* process_value);
/* The client certificate (DER) and its private key (DER of the given key type), used for every
 * later connection. The key is copied into memory that is cleansed on release. Answers 0, or
 * -QELT_EINVAL when they do not parse or do not match. */
VAULTIX_API int32_t vaultix_client_load_auth_from_der_blobs(vaultix_client* client, const uint8_t* cert,
                                                            uint32_t cert_length, const uint8_t* key,
                                                            uint32_t key_length, int32_t key_type);
/* The runtime process in which calls for this client run. */
VAULTIX_API qelt_process* vaultix_get_proc(vaultix_client* client);

/* Statistics into an 88-byte record (size must be at least VAULTIX_CLIENT_STATS_SIZE). */
VAULTIX_API int32_t vaultix_client_get_stats(vaultix_client* client, void* record, uint32_t size);
/* The kernel's TCP information of the live connection (struct tcp_info, cut to length); answers
 * the number of bytes written, or a negative code when there is no connection. */
VAULTIX_API int32_t vaultix_client_get_tcp_info(vaultix_client* client, void* buffer, uint32_t length);
/* The server certificate that the client's last transfer refused: answers 1 and fills the
 * record (size at least VAULTIX_UNVERIFIED_PEER_SIZE) when the last transfer failed because its
 * connection refused the server's certificate, 0 (the record zeroed) when there was no transfer yet
 * or the last one ended otherwise (a success, or a failure of another kind), -QELT_EINVAL for a bad
 * argument. */
VAULTIX_API int32_t vaultix_client_get_unverified_peer(vaultix_client* client, void* record, uint32_t size);
/* What stood in the way of the client's last transfer: answers 1 and fills the record (size at
 * least VAULTIX_WAY_FAILURE_SIZE) when the last transfer failed for one of the VAULTIX_WAY_*
 * reasons, 0 (the record zeroed) when there was no transfer yet or the last one ended otherwise,
 * -QELT_EINVAL for a bad argument. */
VAULTIX_API int32_t vaultix_client_get_way_failure(vaultix_client* client, void* record, uint32_t size);
/* Space usage of the account. */
VAULTIX_API int32_t vaultix_get_space_usage(vaultix_client* client, vaultix_space_usage* usage);

/* Operation notifications and the system information (NUL-terminated JSON text). */
VAULTIX_API void vaultix_client_operation_begin(vaultix_client* client, int32_t op);
VAULTIX_API void vaultix_client_operation_succeeded(vaultix_client* client);
VAULTIX_API int32_t vaultix_sysinfo(vaultix_client* client, const char* json);

#ifdef __cplusplus
} /* extern "C" */
#define VAULTIX_STATIC_ASSERT static_assert
#else
#define VAULTIX_STATIC_ASSERT _Static_assert
#endif
VAULTIX_STATIC_ASSERT(sizeof(vaultix_space_usage) == 24 && offsetof(vaultix_space_usage, used) == 16,
                      "space usage: quota at 0, used at 16");
VAULTIX_STATIC_ASSERT(sizeof(vaultix_client_stats) == VAULTIX_CLIENT_STATS_SIZE,
                      "statistics record is 88 bytes");
VAULTIX_STATIC_ASSERT(sizeof(vaultix_unverified_peer) == VAULTIX_UNVERIFIED_PEER_SIZE,
                      "unverified peer record is 2592 bytes");
VAULTIX_STATIC_ASSERT(sizeof(vaultix_way_failure) == VAULTIX_WAY_FAILURE_SIZE,
                      "way failure record is 664 bytes");
VAULTIX_STATIC_ASSERT(sizeof(vaultix_proxy_auth) == 16, "proxy credentials: two text pointers");
#undef VAULTIX_STATIC_ASSERT

#endif /* KESTRIN_STORAGE_ABI_VAULTIX_CLIENT_H */
