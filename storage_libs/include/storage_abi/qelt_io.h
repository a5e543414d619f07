/* The storage I/O runtime (libqelt_io.so): process object, event loop, the per-thread record that
 * tells whether a thread runs inside the runtime, the runtime's log output, code texts and fatal
 * assertions. Flat C interface; every function is safe to call from any thread unless said.
 *
 * Result codes of the storage libraries: 0 or positive is success, negative is failure. A failure
 * code c with -c <= QELT_MAX_CODE is a runtime code (QELT_E* below); other negative codes are codes
 * of the directory library (vessa3.h). */
#ifndef KESTRIN_STORAGE_ABI_QELT_IO_H
#define KESTRIN_STORAGE_ABI_QELT_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KESTRIN_STORAGE_BUILD)
#define QELT_API __attribute__((visibility("default")))
#else
#define QELT_API
#endif

/* Runtime codes (positive values; a call answers their negation). */
enum {
    QELT_ENOMEM = 1,       /* out of memory */
    QELT_EDISCONNECT = 4,  /* connection lost while sending or receiving */
    QELT_ENOSPC = 5,       /* no space */
    QELT_EIO = 6,          /* input/output error (also: an unreadable answer) */
    QELT_ENOENT = 8,       /* no such file or directory */
    QELT_EBUSY = 9,        /* busy */
    QELT_ECONNECT = 10,    /* connection refused, host unreachable or name not resolved */
    QELT_ETIMEDOUT = 11,   /* time-out */
    QELT_ECANCELED = 18,   /* canceled */
    QELT_ELOCKED = 20,     /* locked by another handle */
    QELT_EMFILE = 24,      /* too many open handles */
    QELT_EINVAL = 30,      /* invalid request */
    QELT_EROFS = 36,       /* opened for reading only */
    QELT_EACCES = 37,      /* access denied */
    QELT_ENOTSUP = 38,     /* not supported / no such endpoint */
    QELT_ENOTEMPTY = 39,   /* directory not empty */
    QELT_EEXIST = 70,      /* the entry exists */
    QELT_EBADHANDLE = 77,  /* unknown, closed or expired file handle */
    QELT_EQUOTA = 300,     /* the quota would be exceeded */
    QELT_EAUTH = 401,      /* no client certificate */
    QELT_EFORBIDDEN = 403, /* the certificate names no account */
    QELT_MAX_CODE = 0xFFF  /* runtime codes are at most this */
};

/* Log levels of the runtime: a message of level L is emitted when L <= *qelt_log_lvl(). */
enum {
    QELT_LOG_ERROR = 0,
    QELT_LOG_WARNING = 1,
    QELT_LOG_INFO = 2,  /* 2 to 7 are information */
    QELT_LOG_DEBUG = 8, /* 8 and above are debug detail */
    QELT_LOG_TRACE = 9
};

/* The process object: 408 bytes, zero before qelt_process_init, kept by the caller (usually a
 * static) and passed by address. Its layout is the runtime's, except for the 8-byte value at byte
 * offset QELT_PROCESS_RENEW_CTX_OFFSET, which is handed to vaultix_client_set_renew_auth_fn. */
#define QELT_PROCESS_SIZE 408
#define QELT_PROCESS_RENEW_CTX_OFFSET 312
typedef union qelt_process {
    unsigned char bytes[QELT_PROCESS_SIZE];
    uint64_t align_[QELT_PROCESS_SIZE / 8];
} qelt_process;

/* The value at byte offset 312 of a process object. */
static inline void* qelt_process_renew_ctx(const qelt_process* process) {
    void* value;
    const unsigned char* from = process->bytes + QELT_PROCESS_RENEW_CTX_OFFSET;
    unsigned char* to = (unsigned char*)&value;
    for (size_t i = 0; i < sizeof value; ++i) to[i] = from[i];
    return value;
}

/* The calling thread's runtime record (qelt_thread_tls). current_coroutine is set while the
 * thread runs inside the runtime's coroutine context, between qelt_move_to_coroutine and
 * qelt_move_from_coroutine; process is then the process it runs in. The runtime keeps further
 * private members after these two. */
typedef struct qelt_thread_rec {
    qelt_process* process;
    void* current_coroutine;
} qelt_thread_rec;

/* A fatal assertion's static record, passed by address to qelt_bug_at: 32 bytes. */
typedef struct qelt_bug_loc {
    const char* file;     /* source file text */
    const char* function; /* function name text */
    int32_t line;         /* source line */
    uint8_t zero[12];     /* zero */
} qelt_bug_loc;

/* A log handler gets the level (only its low 8 bits count), the text (not NUL-terminated) and its
 * length in bytes. It is called from the runtime's event-loop thread. */
typedef void (*qelt_log_handler_fn)(int level, const char* text, uint32_t length);

/* Process lifecycle: init -> start -> terminate + wait -> fini. init and start answer a negative
 * runtime code on failure. start runs the event loop on a thread of the runtime; name is the
 * process's name ("default"). terminate asks the loop to end; wait returns once it has ended. */
QELT_API int32_t qelt_process_init(qelt_process* process);
QELT_API int32_t qelt_process_start(qelt_process* process, const char* name);
QELT_API void qelt_process_terminate(qelt_process* process);
QELT_API void qelt_process_wait(qelt_process* process);
QELT_API void qelt_process_fini(qelt_process* process);

/* Installs the runtime's handlers for fatal signals (a note and a backtrace on standard error,
 * then the signal's default action). */
QELT_API void qelt_signal_set_fatal_handlers(void);

/* The log handler, or null to remove it; once a call with null has returned the old handler is
 * never called again. */
QELT_API void qelt_set_log_handler(qelt_log_handler_fn handler);
/* The address of the runtime's log level, which the caller may write; stable for the process. */
QELT_API int32_t* qelt_log_lvl(void);
/* Ends the runtime's logging: messages still queued are handed to the handler, later ones are
 * dropped. Call it before removing the handler. */
QELT_API void qelt_log_terminate(void);

/* The calling thread's runtime record; never null. */
QELT_API qelt_thread_rec* qelt_thread_tls(void);
/* Enter the runtime's coroutine context of a process (ctx is a qelt_process*, or the runtime
 * context member of a directory or file record, which is the same) before a call into
 * vaultix_client or vessa3, and leave it after the call. Calls do not nest: a thread already
 * inside (current_coroutine set) calls directly. */
QELT_API void qelt_move_to_coroutine(void* ctx);
QELT_API void qelt_move_from_coroutine(void);
/* A time-out in milliseconds for the next storage call made in the current coroutine context;
 * site names the caller (for the log). 0 or less: no time-out of its own. */
QELT_API void qelt_co_ctx_set_timeout_(int32_t milliseconds, const char* site);
/* A descriptor that ends the storage calls made in the current coroutine context (an addition of
 * this runtime to the maker's interface, for a caller that can be asked to stop): once it is
 * readable, a call waiting on the network ends at once with -QELT_ECANCELED, and a call made while
 * it is readable ends so without sending anything. -1 watches nothing. It holds for the calls of
 * the context until the thread leaves it; entering and leaving set it back to -1. The descriptor
 * stays the caller's, open as long as a call may watch it. */
QELT_API void qelt_co_ctx_set_cancel_fd(int32_t fd);
/* A bound for the storage calls made in the current coroutine context (an addition of this
 * runtime to the maker's interface, for a caller whose work must end in time): a call still under
 * way when `milliseconds` from now and then the storage client's stall time have passed is ended
 * with -QELT_ETIMEDOUT, its message saying what it moved in how long; a call made once that time
 * has passed ends so without sending anything. Negative: the bound passed that long ago. It holds
 * for the calls of the context until the thread leaves it; entering and leaving take it away. */
QELT_API void qelt_co_ctx_set_bound(int32_t milliseconds);
/* 1 when a call of the current coroutine context was ended by its bound, else 0; entering and
 * leaving the context set it back to 0. */
QELT_API int32_t qelt_co_ctx_bound_ended(void);

/* UTF-8 text of a positive runtime code; never null. */
QELT_API const char* qelt_strerror(int32_t code);
/* A block of the runtime's heap (zero-filled), released by the libraries with free(): the
 * runtime's heap is the C heap. flags 0, where the caller's location text, nmemb 1. */
QELT_API void* __qelt_malloc(int32_t flags, const char* where, size_t nmemb, size_t size);

/* Fatal assertions: write the report to standard error and the runtime's log, then end the
 * process (abort). They never return. */
QELT_API void qelt_bug(const char* source, const char* text);
QELT_API void qelt_bug_at(const qelt_bug_loc* location);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define QELT_STATIC_ASSERT static_assert
#else
#define QELT_STATIC_ASSERT _Static_assert
#endif
QELT_STATIC_ASSERT(sizeof(qelt_process) == 408, "process object is 408 bytes");
QELT_STATIC_ASSERT(sizeof(qelt_bug_loc) == 32 && offsetof(qelt_bug_loc, function) == 8 &&
                       offsetof(qelt_bug_loc, line) == 16,
                   "assertion record: file, function, line, 12 zero bytes");
QELT_STATIC_ASSERT(offsetof(qelt_thread_rec, current_coroutine) == 8,
                   "current coroutine is the second pointer");
#undef QELT_STATIC_ASSERT

#endif /* KESTRIN_STORAGE_ABI_QELT_IO_H */
