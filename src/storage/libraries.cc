/*
 * Builds the production table from one thunk per listed function and keeps an atomic pointer to a
 * table that may stand in for it. Libs reads that pointer and falls back to the production table
 * on null, so callers need no set-up step. Building the table loads nothing; a library is reached
 * when a thunk first runs.
 */
#include "storage/libraries.h"

#include <atomic>

#include "module/delay_load.h"

namespace Storage {

namespace {

DelayLoad::Library& QeltLibrary() {
    static DelayLoad::Library library(kQeltLibrary);
    return library;
}
DelayLoad::Library& VaultixLibrary() {
    static DelayLoad::Library library(kVaultixLibrary);
    return library;
}
DelayLoad::Library& Vessa3Library() {
    static DelayLoad::Library library(kVessa3Library);
    return library;
}

// A function that looks its namesake up on first call (a failed look-up throws and is tried
// again on the next call) and then calls it.
template <typename Signature>
struct Thunk;

template <typename R, typename... A>
struct Thunk<R (*)(A...)> {
    template <const char* Name, DelayLoad::Library& (*GetLibrary)()>
    static R Call(A... args) {
        static R (*const function)(A...) = DelayLoad::Function<R (*)(A...)>(GetLibrary(), Name);
        return function(args...);
    }
};

// A string literal cannot be a template argument, so each name gets an array of its own for Thunk
// to take.
#define STORAGE_FUNCTION_NAME(library, function) constexpr char m_kName##function[] = #function;
STORAGE_ALL_FUNCTIONS(STORAGE_FUNCTION_NAME)
#undef STORAGE_FUNCTION_NAME

Libraries MakeProductionTable() {
    Libraries table;
#define STORAGE_THUNK(library, function)                                                                     \
    table.function = &Thunk<decltype(&::function)>::Call<m_kName##function, &library##Library>;
    STORAGE_ALL_FUNCTIONS(STORAGE_THUNK)
#undef STORAGE_THUNK
    return table;
}

std::atomic<const Libraries*> g_current{nullptr};

} // namespace

const Libraries& ProductionLibraries() noexcept {
    static const Libraries table = MakeProductionTable();
    return table;
}

const Libraries& Libs() noexcept {
    const Libraries* table = g_current.load(std::memory_order_acquire);
    return table != nullptr ? *table : ProductionLibraries();
}

const Libraries* SetLibraries(const Libraries* table) noexcept {
    const Libraries* previous = g_current.exchange(table, std::memory_order_acq_rel);
    // Never answers null, so a caller can pass the result back to SetLibraries to restore the
    // earlier state.
    return previous != nullptr ? previous : &ProductionLibraries();
}

} // namespace Storage
