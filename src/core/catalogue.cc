#include "core/catalogue.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/languages.h"
#include "platform/last_error.h"
#include "platform/std_mutex.h"

namespace Common {
namespace {

constexpr uint32_t kFirstSlot = 8;
// Loaded blocks carry this many zero bytes behind their end, so that a text scan from any slot
// target ends inside the allocation whether it reads 8-bit or 16-bit units.
constexpr size_t kZeroTail = 4;

// A usable catalogue: where it starts, its size, and where its slots end (keys at or beyond
// that offset have no slot).
struct Catalogue {
    const uint8_t* base = nullptr;
    uint32_t size = 0;
    uint32_t slotsEnd = 0;
};

uint32_t ReadWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Checks the header and the slots of a block of `size` bytes. The slots run from offset 8 up to
// the first text; every slot must point behind itself and inside the block.
bool CheckCatalogue(const uint8_t* p, size_t size, Catalogue& out) {
    if (p == nullptr || size < kFirstSlot || size > UINT32_MAX) return false;
    if (ReadWord(p) != size || ReadWord(p + 4) != kMessageCatalogueStamp) return false;
    uint64_t textsStart = size;
    uint32_t pos = kFirstSlot;
    for (; uint64_t(pos) + 4 <= textsStart; pos += 4) {
        const uint64_t target = uint64_t(pos) + ReadWord(p + pos);
        if (target < uint64_t(pos) + 4 || target >= size) return false;
        if (target < textsStart) textsStart = target;
    }
    out.base = p;
    out.size = uint32_t(size);
    out.slotsEnd = pos;
    return true;
}

struct State {
    Platform::StdMutex listLock;
    std::vector<std::unique_ptr<Catalogue>> blocks GUARDED_BY(listLock);
    std::atomic<const Catalogue*> current{nullptr};
    std::atomic<bool> loaded{false};
    std::atomic<MessageCatalogueReader> reader{nullptr};
    Catalogue builtin GUARDED_BY(listLock); // base null when there is none
    bool exitHandlerRegistered GUARDED_BY(listLock) = false;
};

// Never destroyed: lookups may run from other exit handlers and static destructors. Made in
// static storage, so that a lookup when memory has run out still finds it.
State& GetState() noexcept {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* state = new (storage) State;
    return *state;
}

// The built-in catalogue when it passes the checks, else null.
const Catalogue* BuiltinLocked(State& s) REQUIRES(s.listLock) {
    return s.builtin.base != nullptr ? &s.builtin : nullptr;
}

// True on the thread that runs the catalogue's loader: lookups made while the loader reads the
// module archive (the texts of errors it builds and drops) answer without loading again.
thread_local bool t_loading = false;

void CatalogueLoader();

void UnregisterCatalogueLoader() { LanguageSettings::Instance().Unregister(&CatalogueLoader); }

// The resource loader of the catalogue; it runs once, serialized by the loaders' lock. When
// memory runs out during the load, the built-in catalogue (or none) answers meanwhile and the
// loader takes itself off the list, so that the next lookup loads again.
void CatalogueLoader() {
    State& s = GetState();
    if (s.loaded.load(std::memory_order_acquire)) return;
    t_loading = true;
    const void* block = nullptr;
    bool outOfMemory = false;
    try {
        block = LoadMessageCatalogue();
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    t_loading = false;
    const Catalogue* chosen = nullptr;
    {
        Platform::StdMutexLock guard(s.listLock);
        if (block != nullptr) {
            for (const auto& c : s.blocks)
                if (c->base == block) chosen = c.get();
        }
        if (chosen == nullptr) chosen = BuiltinLocked(s);
    }
    if (outOfMemory) {
        s.current.store(chosen, std::memory_order_release);
        UnregisterCatalogueLoader();
        return;
    }
    if (chosen == nullptr) std::abort();
    s.current.store(chosen, std::memory_order_release);
    s.loaded.store(true, std::memory_order_release);
}

void EnsureLoaded() {
    State& s = GetState();
    if (s.loaded.load(std::memory_order_acquire) || t_loading) return;
    // Callers look texts up while building an error right after a failed system call; the load
    // must not disturb the values they are about to read.
    const int savedErrno = errno;
    const uint32_t savedLastError = Platform::GetLastError();
    // Runs the loader unless it is registered already; a second thread waits here until the
    // first one's load is done. Without memory for the loaders' list, the lookup answers what
    // is current (the next one tries again).
    try {
        LanguageSettings::Instance().Register(&CatalogueLoader);
        static const bool exitHandler = (std::atexit(&UnregisterCatalogueLoader), true);
        (void)exitHandler;
    } catch (const std::bad_alloc&) {
    }
    Platform::SetLastError(savedLastError);
    errno = savedErrno;
}

const uint8_t* FindText(MessageKey key) noexcept {
    EnsureLoaded();
    const Catalogue* c = GetState().current.load(std::memory_order_acquire);
    if (c == nullptr || key.id < kFirstSlot || key.id % 4 != 0 || key.id >= c->slotsEnd) return nullptr;
    const uint8_t* slot = c->base + key.id;
    return slot + ReadWord(slot);
}

} // namespace

const WChar* GetMessageText(MessageKey key) noexcept { return reinterpret_cast<const WChar*>(FindText(key)); }

const char* GetNarrowMessageText(MessageKey key) noexcept {
    return reinterpret_cast<const char*>(FindText(key));
}

void SetMessageCatalogueReader(MessageCatalogueReader reader) {
    GetState().reader.store(reader, std::memory_order_release);
}

const void* LoadMessageCatalogue() {
    const MessageCatalogueReader reader = GetState().reader.load(std::memory_order_acquire);
    if (reader == nullptr) return nullptr;
    uint32_t size = 0;
    const std::unique_ptr<uint8_t[]> member = reader(kMessageCatalogueName, size);
    return member ? LoadMessageCatalogue(member.get(), size) : nullptr;
}

const void* LoadMessageCatalogue(const void* member, size_t size) {
    if (member == nullptr || size < kFirstSlot || size > UINT32_MAX) return nullptr;
    // Checked on the copy, so that the bytes cannot change between the check and the use.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size + kZeroTail]);
    std::memcpy(bytes.get(), member, size);
    std::memset(bytes.get() + size, 0, kZeroTail);
    auto catalogue = std::make_unique<Catalogue>();
    if (!CheckCatalogue(bytes.get(), size, *catalogue)) return nullptr;

    State& s = GetState();
    Platform::StdMutexLock guard(s.listLock);
    if (!s.exitHandlerRegistered) {
        std::atexit(&FreeMessageCatalogues);
        s.exitHandlerRegistered = true;
    }
    s.blocks.push_back(std::move(catalogue));
    bytes.release();
    return s.blocks.back()->base;
}

void FreeMessageCatalogues() {
    State& s = GetState();
    Platform::StdMutexLock guard(s.listLock);
    s.current.store(BuiltinLocked(s), std::memory_order_release);
    for (auto& c : s.blocks) delete[] c->base;
    s.blocks.clear();
}

void SetBuiltinCatalogue(const void* catalogue, size_t size) {
    State& s = GetState();
    Platform::StdMutexLock guard(s.listLock);
    s.builtin = Catalogue{};
    // A built-in catalogue that fails the checks counts as none.
    if (catalogue != nullptr) CheckCatalogue(static_cast<const uint8_t*>(catalogue), size, s.builtin);
}

const void* GetCurrentMessageCatalogue() {
    const Catalogue* c = GetState().current.load(std::memory_order_acquire);
    return c != nullptr ? c->base : nullptr;
}

bool IsMessageCatalogueText(const void* text) {
    const Catalogue* c = GetState().current.load(std::memory_order_acquire);
    if (c == nullptr || text == nullptr) return false;
    const auto p = reinterpret_cast<uintptr_t>(text);
    const auto base = reinterpret_cast<uintptr_t>(c->base);
    return p >= base && p - base < c->size;
}

} // namespace Common
