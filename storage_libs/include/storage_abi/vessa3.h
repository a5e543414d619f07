/* The directory library (libvessa3.so): directories and files of the cloud storage over a client
 * of libvaultix_client.so. It does not link the runtime or the client library; it reaches them
 * through the client handle. Calls are made inside the runtime's coroutine context (qelt_io.h);
 * a negative 32-bit result is a failure code (a runtime code, or one of the VS_E* codes below),
 * zero or positive is success unless said. Every call that takes a vs_error fills it on failure
 * (prepare it with vs_error_init, release it with vs_error_fini). */
#ifndef KESTRIN_STORAGE_ABI_VESSA3_H
#define KESTRIN_STORAGE_ABI_VESSA3_H

#include <stddef.h>
#include <stdint.h>

#include "storage_abi/vaultix_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KESTRIN_STORAGE_BUILD)
#define VESSA3_API __attribute__((visibility("default")))
#else
#define VESSA3_API
#endif

/* Codes of the directory library (negative, below -QELT_MAX_CODE). */
enum {
    VS_ENOENT = -5001,
    VS_EACCES = -5002,
    VS_ECORRUPT = -5003,
    VS_ENOTSUP = -5004,
    VS_ENOSPC = -5006,
    VS_EROFS = -5007,
    VS_ENOMEM = -5009,
    VS_ECANCELED = -5012,
    VS_EPASSWORD = -5014,
    VS_ETIMEDOUT = -5016,
    VS_EDISCONNECT = -5017,
    VS_ENEWER = -5020,
    VS_ENOENT2 = -5022,
    VS_EUSAGE = -5099
};

/* Kinds of detail in a vs_error record. */
enum {
    VS_ERROR_UNKNOWN = -1,
    VS_ERROR_WINDOWS = 1,    /* code is a Windows error (never made on this platform) */
    VS_ERROR_ERRNO = 2,      /* code is a system error number */
    VS_ERROR_SERIALIZED = 3, /* data/length hold a serialized error chain (written by the caller) */
    VS_ERROR_RUNTIME = 4,    /* code is a negative runtime code; message is the server's text */
    VS_ERROR_VESSA3 = 5,     /* code is a negative code of this library */
    VS_ERROR_OTHER = 6       /* code is a code of another component */
};

/* Open flags of open_file, lock kinds of lock. */
enum { VS_O_RDONLY = 0, VS_O_RDWR = 0x2, VS_O_CREAT = 0x100 };
enum { VS_LOCK_RELEASE = 0, VS_LOCK_SHARED = 1, VS_LOCK_EXCLUSIVE = 2 };

/* The error record given with every call. message, path and function are NUL-terminated texts
 * owned by the record; data (type 3) is a block of the runtime's heap (the C heap). All of them
 * are freed by vs_error_fini. */
typedef struct vs_error {
    int32_t code;    /* 0: no detail */
    int32_t type;    /* VS_ERROR_* */
    char* message;   /* UTF-8 */
    char* path;      /* UTF-8 */
    char* function;  /* the library's operation */
    void* data;      /* type 3: serialized error chain */
    uint32_t length; /* of data */
    uint32_t reserved_;
    uint64_t private_[2];
} vs_error;

/* The stat record: 80 bytes. */
typedef struct vs_stat {
    uint32_t mode; /* a directory when (mode & 0xF000) == 0x4000 */
    uint8_t reserved4_[36];
    int64_t size;  /* bytes */
    int64_t alloc; /* allocated bytes */
    uint8_t flags;
    uint8_t reserved57_[7];
    uint64_t mtime_10ns; /* modification time, 10 ns units since 1970-01-01 UTC */
    uint8_t reserved72_[8];
} vs_stat;

/* A listing's state: the current entry's name and stat record; owned by the library until
 * find_close. */
typedef struct vs_find {
    const char* name;
    void* private_;
    vs_stat stat;
} vs_find;

/* A range of punch_holes. */
typedef struct vs_range {
    int64_t offset;
    int64_t length;
} vs_range;

typedef struct vs_dir vs_dir;
typedef struct vs_file vs_file;

/* Names passed to the directory operations: a name starting with "/" is taken from the storage
 * root, any other name (one component or a relative path) from the directory. */
typedef struct vs_dir_ops {
    /* Starts a listing: >0 positioned on the first entry, 0 none (the handle still goes to
     * find_close), <0 failure. flags: 1. */
    int32_t (*find_first)(vs_dir* dir, int32_t flags, vs_find** handle, vs_error* error);
    /* >0 positioned on the next entry, 0 no further entry. */
    int32_t (*find_next)(vs_dir* dir, vs_find* handle, vs_error* error);
    /* Ends a listing and releases the handle (null is accepted). */
    void (*find_close)(vs_dir* dir, vs_find* handle);
    /* A directory record for a subdirectory, carrying one reference. */
    int32_t (*open_dir)(vs_dir* dir, const char* name, vs_dir** subdir, vs_error* error);
    /* A file record (VS_O_* flags); released by its close operation. */
    int32_t (*open_file)(vs_dir* dir, const char* name, int32_t flags, vs_file** file, vs_error* error);
    int32_t (*rename)(vs_dir* dir, const char* old_name, const char* new_name, vs_error* error);
    int32_t (*unlink_file)(vs_dir* dir, const char* name, vs_error* error);
    void* reserved88_;
    int32_t (*stat)(vs_dir* dir, const char* name, int32_t flags, vs_stat* stat, vs_error* error);
    int32_t (*mkdir)(vs_dir* dir, const char* name, vs_error* error);
    int32_t (*rmdir)(vs_dir* dir, const char* name, int32_t flags, vs_error* error);
} vs_dir_ops;

/* A directory record: reference-counted (vs_io_dir_get / vs_io_dir_put). Callers read these
 * members and never write them; the library keeps private members after them. */
struct vs_dir {
    void* ctx;        /* runtime context: the qelt_process* for qelt_move_to_coroutine */
    const char* path; /* the directory's storage path (UTF-8) */
    void* private_[2];
    vs_dir_ops ops;
};

typedef struct vs_file_ops {
    /* Reads up to count bytes at offset; answers the number read (0 at the end). */
    int32_t (*pread)(vs_file* file, void* buffer, uint32_t count, int64_t offset, vs_error* error);
    /* Writes count bytes at offset (flags: 0); answers the number written. */
    int32_t (*pwrite)(vs_file* file, int32_t flags, const void* buffer, uint32_t count, int64_t offset,
                      vs_error* error);
    void* reserved40_;
    void* reserved48_;
    int32_t (*sync)(vs_file* file, int32_t flags, vs_error* error);
    int32_t (*trunc)(vs_file* file, int64_t size, vs_error* error);
    int32_t (*punch_holes)(vs_file* file, uint32_t count, const vs_range* ranges, vs_error* error);
    int32_t (*stat)(vs_file* file, vs_stat* stat, vs_error* error);
    /* Closes the file and releases the record, also when it answers a failure. */
    int32_t (*close)(vs_file* file, vs_error* error);
    /* Whole-file lock, never waits: VS_LOCK_* kind. */
    int32_t (*lock)(vs_file* file, int32_t kind, vs_error* error);
} vs_file_ops;

/* A file record. Callers read these members and never write them. */
struct vs_file {
    void* ctx;        /* runtime context: the qelt_process* */
    const char* path; /* the file's storage path (UTF-8) */
    void* private_;
    vs_file_ops ops;
};

/* Six time-outs in milliseconds (0: none): [0] directory operations, [1] reads, [2] writes,
 * [3] space queries, [4] opening and closing files, [5] reserved. [0] is also the upper bound of
 * every request of the directory and of the files opened from it: a read or write waits at most
 * the smaller of its own time-out and [0]. */
typedef struct vs_dir_timeouts {
    uint32_t value[6];
} vs_dir_timeouts;

VESSA3_API void vs_error_init(vs_error* error);
VESSA3_API void vs_error_fini(vs_error* error);

/* Opens a directory of the storage ("/" for the root) over the client; the record takes a
 * reference on the client and carries one reference of its own. */
VESSA3_API int32_t vs_io_open_vaultix_dir_cl(vaultix_client* client, const char* path, vs_dir** dir,
                                             vs_error* error);
/* The time-outs of a directory record and of every record opened from it afterwards. */
VESSA3_API void vs_io_vaultix_set_dir_ops_timeout(vs_dir* dir, const vs_dir_timeouts* timeouts);
VESSA3_API const vs_dir_timeouts* vs_io_vaultix_get_dir_timeout(vs_dir* dir);
VESSA3_API vs_dir* vs_io_dir_get(vs_dir* dir);
VESSA3_API void vs_io_dir_put(vs_dir* dir);

/* UTF-8 text of a negative code (a runtime code or a code of this library); never null. */
VESSA3_API const char* vs_strerror(int32_t code);
/* Whether the record carries I/O detail for this code (a filled record of a runtime code). */
VESSA3_API int32_t vs_error_is_io(int32_t code, const vs_error* error);

#ifdef __cplusplus
} /* extern "C" */
#define VESSA3_STATIC_ASSERT static_assert
#else
#define VESSA3_STATIC_ASSERT _Static_assert
#endif

VESSA3_STATIC_ASSERT(offsetof(vs_error, type) == 4 && offsetof(vs_error, message) == 8 &&
                         offsetof(vs_error, path) == 16 && offsetof(vs_error, function) == 24 &&
                         offsetof(vs_error, data) == 32 && offsetof(vs_error, length) == 40,
                     "vs_error layout");
VESSA3_STATIC_ASSERT(sizeof(vs_stat) == 80 && offsetof(vs_stat, size) == 40 &&
                         offsetof(vs_stat, alloc) == 48 && offsetof(vs_stat, flags) == 56 &&
                         offsetof(vs_stat, mtime_10ns) == 64,
                     "stat record layout");
VESSA3_STATIC_ASSERT(offsetof(vs_find, name) == 0 && offsetof(vs_find, stat) == 16, "find handle layout");
VESSA3_STATIC_ASSERT(sizeof(vs_range) == 16, "range: offset and length");
VESSA3_STATIC_ASSERT(offsetof(vs_dir, ctx) == 0 && offsetof(vs_dir, path) == 8, "directory record head");
VESSA3_STATIC_ASSERT(offsetof(vs_dir, ops) + offsetof(vs_dir_ops, find_first) == 32 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, find_next) == 40 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, find_close) == 48 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, open_dir) == 56 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, open_file) == 64 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, rename) == 72 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, unlink_file) == 80 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, stat) == 96 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, mkdir) == 104 &&
                         offsetof(vs_dir, ops) + offsetof(vs_dir_ops, rmdir) == 112,
                     "directory operations at 32 to 112");
VESSA3_STATIC_ASSERT(offsetof(vs_file, ctx) == 0 && offsetof(vs_file, path) == 8, "file record head");
VESSA3_STATIC_ASSERT(offsetof(vs_file, ops) + offsetof(vs_file_ops, pread) == 24 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, pwrite) == 32 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, sync) == 56 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, trunc) == 64 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, punch_holes) == 72 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, stat) == 80 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, close) == 88 &&
                         offsetof(vs_file, ops) + offsetof(vs_file_ops, lock) == 96,
                     "file operations at 24 to 96");
VESSA3_STATIC_ASSERT(sizeof(vs_dir_timeouts) == 24 && offsetof(vs_dir_timeouts, value[3]) == 12,
                     "six time-outs, the space query's at byte 12");

#undef VESSA3_STATIC_ASSERT

#endif /* KESTRIN_STORAGE_ABI_VESSA3_H */
