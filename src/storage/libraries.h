// The storage libraries as the adapter reaches them: one table of their functions. The
// production table loads each library from the program's folder on the first call of one of its
// functions (delay loading: a library or function that cannot be found throws the delay-load
// error). Tests put a table of their own in its place.
#pragma once

#include "storage_abi/qelt_io.h"
#include "storage_abi/vaultix_client.h"
#include "storage_abi/vessa3.h"

// X(library, function) for every function the adapter calls.
#define STORAGE_QELT_FUNCTIONS(X)                                                                            \
    X(Qelt, qelt_process_init)                                                                               \
    X(Qelt, qelt_signal_set_fatal_handlers)                                                                  \
    X(Qelt, qelt_process_start)                                                                              \
    X(Qelt, qelt_process_terminate)                                                                          \
    X(Qelt, qelt_process_wait)                                                                               \
    X(Qelt, qelt_process_fini)                                                                               \
    X(Qelt, qelt_set_log_handler)                                                                            \
    X(Qelt, qelt_log_lvl)                                                                                    \
    X(Qelt, qelt_log_terminate)                                                                              \
    X(Qelt, qelt_thread_tls)                                                                                 \
    X(Qelt, qelt_move_to_coroutine)                                                                          \
    X(Qelt, qelt_move_from_coroutine)                                                                        \
    X(Qelt, qelt_co_ctx_set_timeout_)                                                                        \
    X(Qelt, qelt_co_ctx_set_cancel_fd)                                                                       \
    X(Qelt, qelt_co_ctx_set_bound)                                                                           \
    X(Qelt, qelt_co_ctx_bound_ended)                                                                         \
    X(Qelt, qelt_strerror)                                                                                   \
    X(Qelt, __qelt_malloc)                                                                                   \
    X(Qelt, qelt_bug)                                                                                        \
    X(Qelt, qelt_bug_at)

// Each entry yields three things: a table member, a name string and a thunk. X(Vaultix,
// vaultix_sysinfo) gives the member vaultix_sysinfo, the string "vaultix_sysinfo" and a thunk that
// looks it up through VaultixLibrary(). The first argument is pasted in front of "Library", so it
// must match one of the accessors in libraries.cc. The function must be declared in an included
// header, because its type is taken from there.
#define STORAGE_VAULTIX_FUNCTIONS(X)                                                                         \
    X(Vaultix, vaultix_client_alloc)                                                                         \
    X(Vaultix, vaultix_client_put)                                                                           \
    X(Vaultix, vaultix_client_set_host)                                                                      \
    X(Vaultix, vaultix_client_set_host_addresses)                                                            \
    X(Vaultix, vaultix_client_set_ident)                                                                     \
    X(Vaultix, vaultix_client_set_http_proxy)                                                                \
    X(Vaultix, vaultix_client_set_renew_auth_fn)                                                             \
    X(Vaultix, vaultix_client_load_auth_from_der_blobs)                                                      \
    X(Vaultix, vaultix_get_proc)                                                                             \
    X(Vaultix, vaultix_client_get_stats)                                                                     \
    X(Vaultix, vaultix_client_get_tcp_info)                                                                  \
    X(Vaultix, vaultix_client_get_unverified_peer)                                                           \
    X(Vaultix, vaultix_client_get_way_failure)                                                               \
    X(Vaultix, vaultix_get_space_usage)                                                                      \
    X(Vaultix, vaultix_client_operation_begin)                                                               \
    X(Vaultix, vaultix_client_operation_succeeded)                                                           \
    X(Vaultix, vaultix_sysinfo)

// The list an entry stands in decides which library is searched for it, not the entry's name:
// vs_io_open_vaultix_dir_cl is looked up in the Vessa3 library. The compiler does not check this
// choice, so a function its library lacks shows up only as an error thrown on the first call.
#define STORAGE_VESSA3_FUNCTIONS(X)                                                                          \
    X(Vessa3, vs_error_init)                                                                                 \
    X(Vessa3, vs_error_fini)                                                                                 \
    X(Vessa3, vs_io_open_vaultix_dir_cl)                                                                     \
    X(Vessa3, vs_io_vaultix_set_dir_ops_timeout)                                                             \
    X(Vessa3, vs_io_vaultix_get_dir_timeout)                                                                 \
    X(Vessa3, vs_io_dir_get)                                                                                 \
    X(Vessa3, vs_io_dir_put)                                                                                 \
    X(Vessa3, vs_strerror)                                                                                   \
    X(Vessa3, vs_error_is_io)

// Expanded once for the table's members and, in libraries.cc, once for the names and once for the
// thunks, so the three cannot drift apart. A function may stand in only one of the lists: a second
// entry would declare the same member and the same name array twice.
#define STORAGE_ALL_FUNCTIONS(X)                                                                             \
    STORAGE_QELT_FUNCTIONS(X)                                                                                \
    STORAGE_VAULTIX_FUNCTIONS(X)                                                                             \
    STORAGE_VESSA3_FUNCTIONS(X)

namespace Storage {

// Members start as null, and the production table fills every one of them. A table used in tests
// may set only the functions its test reaches, but calling a member left null is undefined.
// SetLibraries keeps the pointer and makes no copy, so a replacement table must live for as long
// as it is in place.
struct Libraries {
// decltype does not evaluate its operand, so naming the function here creates no link-time need
// for the library. The leading :: reaches the global declaration rather than the member of the
// same name. The member's type follows the header, so a changed signature is caught when its
// callers are compiled.
#define STORAGE_TABLE_MEMBER(library, function) decltype(&::function) function = nullptr;
    STORAGE_ALL_FUNCTIONS(STORAGE_TABLE_MEMBER)
#undef STORAGE_TABLE_MEMBER
};

// File names of the three libraries, loaded from the program's folder.
inline constexpr const char kQeltLibrary[] = "libqelt_io.so";
// Read when VaultixLibrary() is first called, to construct the one library object that all
// functions of that list share.
inline constexpr const char kVaultixLibrary[] = "libvaultix_client.so";
// Serves the Vessa3 list in the same way; the name has to fit the file shipped in the program's
// folder, and a mismatch is noticed only when one of those functions is first called.
inline constexpr const char kVessa3Library[] = "libvessa3.so";

// The table in use.
const Libraries& Libs() noexcept;
// The table that loads the real libraries.
const Libraries& ProductionLibraries() noexcept;
// Puts `table` in place (null: the production table again); answers the table it replaces.
// For tests; not to be called while storage objects are in use.
const Libraries* SetLibraries(const Libraries* table) noexcept;

} // namespace Storage
