/*
 * Carries registry, environment and system-information calls, made with UTF-16 text and
 * Windows-style result codes, over to the platform layer and the C library. A registry call
 * narrows its names to UTF-8, runs the platform function and casts its code; enumeration and value
 * queries fetch into local strings and byte vectors first and fill the caller's buffers only after
 * the platform call has succeeded. Static objects with ascending init priorities set up the shared
 * state, the optional-function table and the layer pointer. The methods that have an optional
 * counterpart read that table on each call and fall back when their entry is null.
 */
#include "core/win/layer_nt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "core/text_conversion.h"
#include "platform/last_error.h"

namespace Windows {
namespace {

LSTATUS Status(uint32_t code) { return static_cast<LSTATUS>(code); }

std::string Narrow(const Common::WChar* text) { return text ? Common::UnicodeToUtf8(text) : std::string(); }

// Copies a name into a caller's buffer of *length units (terminating zero included); answers
// ERROR_MORE_DATA when it does not fit, else the copied length without the zero in *length.
LSTATUS CopyName(const std::string& utf8, Common::WChar* buffer, uint32_t* length) {
    if (!buffer || !length) return Status(Platform::kErrorInvalidParameter);
    const Common::WString name = Common::Utf8ToUnicode(utf8);
    // The terminating zero needs room too: "Run" takes 4 units, so a *length of 3 is refused and
    // left unchanged, while 4 succeeds and becomes 3.
    if (name.size() + 1 > *length) return Status(Platform::kErrorMoreData);
    std::memcpy(buffer, name.data(), name.size() * sizeof(Common::WChar));
    buffer[name.size()] = 0;
    *length = static_cast<uint32_t>(name.size());
    return 0;
}

// Hands out value data: the size always, the bytes when the buffer holds them.
LSTATUS CopyData(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* size) {
    if (data && !size) return Status(Platform::kErrorInvalidParameter);
    // Without a size pointer the caller wants no data, which counts as success.
    if (!size) return 0;
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
    // A null `data` with a size is a pure size query: it skips this test, succeeds and receives
    // the byte count.
    if (data && *size < needed) {
        *size = needed;
        return Status(Platform::kErrorMoreData);
    }
    // An empty vector may have a null data(), which memcpy must not be given, hence the test of
    // `needed`.
    if (data && needed) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return 0;
}

// FILETIME counts 100 ns from 1601-01-01.
uint64_t ToFileTime(int64_t unixNanoseconds) {
    // The 11644473600 seconds between the two epochs, in 100 ns ticks. One second after 1970
    // (1000000000 ns) is 10000000 ticks and gives 116444736010000000.
    constexpr int64_t kFrom1601To1970 = 116444736000000000LL;
    const int64_t ticks = unixNanoseconds / 100 + kFrom1601To1970;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

// ---- optional functions and their binders ------------------------------------------------------

LSTATUS DeleteKeyInView(HKEY key, const Common::WChar* subKey, REGSAM sam, uint32_t /*reserved*/) {
    return Status(Platform::RegDeleteKey(key, Narrow(subKey), sam));
}

void NativeSystemInfo(SystemInfo* info) { GetSystemInfo(info); }

// Because no dynamic initialisation of this table follows, nothing resets the entries that the
// binders store.
OptionalFunctions g_optional; // constant-initialised: all null until the binders run

// Process error mode: by default a write to a pipe or socket whose reader is gone ends the
// process with SIGPIPE; the program wants the write to fail with EPIPE instead. Only a default
// disposition is changed, and only that is put back at exit.
void RestorePipeSignal() {
    struct sigaction current {};
    // sa_handler is meaningful only without SA_SIGINFO, as the two handler fields may share
    // storage. A handler installed since start-up fails this test and stays in place.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
        ::signal(SIGPIPE, SIG_DFL);
}

struct ProcessErrorMode {
    ProcessErrorMode() {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
        // The exit handler is registered only when the disposition really changed, so an inherited
        // SIG_IGN is not turned into SIG_DFL. Programs started through exec inherit the ignored
        // signal.
        if (::signal(SIGPIPE, SIG_IGN) != SIG_ERR) std::atexit(RestorePipeSignal);
    }
};

struct BindRegDeleteKeyEx {
    BindRegDeleteKeyEx() { g_optional.RegDeleteKeyExW = &DeleteKeyInView; }
};
// The WOW64 redirection pair has no counterpart here: its pointers stay null.
struct BindGetNativeSystemInfo {
    BindGetNativeSystemInfo() { g_optional.GetNativeSystemInfo = &NativeSystemInfo; }
};

LayerNT* g_layer = nullptr;

// Clears the pointer before the delete, so GetLayerNT already answers null while the destructor
// runs.
void DestroyLayer() {
    LayerNT* layer = g_layer;
    g_layer = nullptr;
    delete layer;
}

struct MakeLayer {
    MakeLayer() {
        g_layer = new LayerNT;
        // Exit handlers run in reverse order of registration: this one comes after the SIGPIPE
        // handler, so the layer is gone before the signal is restored.
        std::atexit(DestroyLayer);
    }
};

// Start-up order: error mode, binders, layer (before any other static object of the program).
ProcessErrorMode g_processErrorMode __attribute__((init_priority(101)));
// Both binders share one priority because they fill different entries and their mutual order does
// not matter.
BindRegDeleteKeyEx g_bindRegDeleteKeyEx __attribute__((init_priority(102)));
BindGetNativeSystemInfo g_bindGetNativeSystemInfo __attribute__((init_priority(102)));
MakeLayer g_makeLayer __attribute__((init_priority(103)));

} // namespace

OptionalFunctions& GetOptionalFunctions() { return g_optional; }

LayerNT* GetLayerNT() { return g_layer; }

LayerNT::~LayerNT() = default;

LSTATUS LayerNT::RegOpenKeyExW(HKEY key, const Common::WChar* subKey, uint32_t options, REGSAM sam,
                               HKEY* result) {
    return Status(Platform::RegOpenKey(key, Narrow(subKey), options, sam, result));
}

LSTATUS LayerNT::RegCreateKeyExW(HKEY key, const Common::WChar* subKey, uint32_t /*reserved*/,
                                 Common::WChar* /*keyClass*/, uint32_t options, REGSAM sam,
                                 const SecurityAttributes* /*security*/, HKEY* result,
                                 uint32_t* disposition) {
    return Status(Platform::RegCreateKey(key, Narrow(subKey), options, sam, result, disposition));
}

LSTATUS LayerNT::RegEnumKeyExW(HKEY key, uint32_t index, Common::WChar* name, uint32_t* nameLength,
                               uint32_t* /*reserved*/, Common::WChar* keyClass, uint32_t* classLength,
                               uint64_t* lastWriteTime) {
    if (!name || !nameLength || (keyClass && !classLength)) return Status(Platform::kErrorInvalidParameter);
    std::string found;
    int64_t changed = 0;
    // The change time is requested only when the caller wants it.
    if (const uint32_t err = Platform::RegEnumKey(key, index, &found, lastWriteTime ? &changed : nullptr))
        return Status(err);
    // A name that does not fit returns here, before the class and time outputs are touched.
    if (const LSTATUS err = CopyName(found, name, nameLength)) return err;
    if (keyClass) {
        // Even the empty class text needs one unit for its zero. The name and its length are
        // already written at this point, so a retry must set *nameLength again.
        if (*classLength == 0) return Status(Platform::kErrorMoreData);
        keyClass[0] = 0;
        *classLength = 0;
    }
    if (lastWriteTime) *lastWriteTime = ToFileTime(changed);
    return 0;
}

LSTATUS LayerNT::RegEnumValueW(HKEY key, uint32_t index, Common::WChar* name, uint32_t* nameLength,
                               uint32_t* /*reserved*/, uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    if (!name || !nameLength || (data && !dataSize)) return Status(Platform::kErrorInvalidParameter);
    std::string found;
    std::vector<uint8_t> bytes;
    const bool wantData = dataSize != nullptr;
    if (const uint32_t err = Platform::RegEnumValue(key, index, &found, type, wantData ? &bytes : nullptr))
        return Status(err);
    // The name goes first: if it does not fit, *dataSize keeps its value. If only the data does
    // not fit, the name has been delivered, *nameLength holds its length and *dataSize the bytes
    // needed.
    if (const LSTATUS err = CopyName(found, name, nameLength)) return err;
    return CopyData(bytes, data, dataSize);
}

LSTATUS LayerNT::RegDeleteKeyW(HKEY key, const Common::WChar* subKey) {
    // A zero access mask means that no view flags are passed.
    return Status(Platform::RegDeleteKey(key, Narrow(subKey), 0));
}

LSTATUS LayerNT::RegSetValueExW(HKEY key, const Common::WChar* name, uint32_t /*reserved*/, uint32_t type,
                                const uint8_t* data, uint32_t size) {
    return Status(Platform::RegSetValue(key, Narrow(name), type, data, size));
}

LSTATUS LayerNT::RegQueryValueExW(HKEY key, const Common::WChar* name, uint32_t* /*reserved*/, uint32_t* type,
                                  uint8_t* data, uint32_t* size) {
    if (data && !size) return Status(Platform::kErrorInvalidParameter);
    std::vector<uint8_t> bytes;
    // With `size` null the value's bytes are not fetched, and CopyData then succeeds at once; this
    // serves callers that ask only for the type or for existence.
    if (const uint32_t err = Platform::RegQueryValue(key, Narrow(name), type, size ? &bytes : nullptr))
        return Status(err);
    return CopyData(bytes, data, size);
}

LSTATUS LayerNT::RegDeleteValueW(HKEY key, const Common::WChar* name) {
    return Status(Platform::RegDeleteValue(key, Narrow(name)));
}

uint32_t LayerNT::ExpandEnvironmentStringsW(const Common::WChar* source, Common::WChar* destination,
                                            uint32_t size) {
    // A null destination is allowed with size 0, which lets a caller ask for the length first.
    if (!source || (size && !destination)) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    const Common::WString text(source);
    Common::WString out;
    // Scans the source once, and each pass moves `i` forward. With A unset and B set to "x",
    // "%A%B%" first yields "%A" and resumes at the second '%', which now opens "%B%"; the result
    // is "%Ax" and the answer 4.
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t close = text.find(u'%', i + 1);
        // A '%' without a partner is plain text, as is everything after it.
        if (close == Common::WString::npos) {
            out.append(text, i, Common::WString::npos);
            break;
        }
        const Common::WString name = text.substr(i + 1, close - i - 1);
        // An empty name is never looked up, so "%%" stays "%%". A variable set to empty text is
        // not null and therefore removes its "%NAME%".
        const char* value = name.empty() ? nullptr : std::getenv(Common::UnicodeToUtf8(name).c_str());
        if (value) {
            // The value goes straight to the output and is not scanned again, so a "%X%" inside it
            // stays as it is.
            out += Common::Utf8ToUnicode(value);
            i = close + 1;
        } else {
            // Not a variable: the '%' and the name stay, and the closing '%' may open the next.
            out.append(text, i, close - i);
            i = close;
        }
    }
    const uint32_t needed = static_cast<uint32_t>(out.size() + 1);
    // When the result does not fit, the destination is left untouched; the caller notices by an
    // answer larger than `size`. The copied count includes the zero that c_str() supplies.
    if (size >= needed) {
        std::memcpy(destination, out.c_str(), needed * sizeof(Common::WChar));
    }
    return needed;
}

LSTATUS LayerNT::RegDeleteKeyExW(HKEY key, const Common::WChar* subKey, REGSAM sam, uint32_t reserved) {
    if (const auto bound = g_optional.RegDeleteKeyExW) return bound(key, subKey, sam, reserved);
    // A virtual call, so a derived layer's own RegDeleteKeyW also serves this fall-back.
    return RegDeleteKeyW(key, subKey);
}

BOOL LayerNT::Wow64DisableWow64FsRedirection(void** oldValue) {
    if (const auto bound = g_optional.Wow64DisableWow64FsRedirection) return bound(oldValue);
    // *oldValue is not written on this path.
    return 0;
}

BOOL LayerNT::Wow64RevertWow64FsRedirection(void* oldValue) {
    if (const auto bound = g_optional.Wow64RevertWow64FsRedirection) return bound(oldValue);
    return 0;
}

void LayerNT::GetNativeSystemInfo(SystemInfo* info) {
    if (const auto bound = g_optional.GetNativeSystemInfo) return bound(info);
    GetSystemInfo(info);
}

LSTATUS RegCloseKey(HKEY key) { return Status(Platform::RegCloseKey(key)); }

LSTATUS RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values) {
    return Status(Platform::RegQueryInfoKey(key, subKeys, values));
}

LSTATUS TakeKeyControl(HKEY key, const Common::WChar* subKey, REGSAM sam) {
    return Status(Platform::RegGrantOwnerAccess(key, Narrow(subKey), sam));
}

void GetSystemInfo(SystemInfo* info) {
    if (!info) return;
    *info = SystemInfo{};
    struct utsname names {};
    if (::uname(&names) == 0) {
        const std::string machine = names.machine;
        if (machine == "x86_64") {
            info->ProcessorArchitecture = 9;
            info->ProcessorType = 8664;
        } else if (machine == "aarch64") {
            // ProcessorType stays 0 here; only x86_64 sets it.
            info->ProcessorArchitecture = 12;
        } else {
            info->ProcessorArchitecture = 0xFFFF;
        }
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    info->PageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
    info->AllocationGranularity = info->PageSize; // mappings are placed per page here
    // The address limits are fixed numbers, not queried from the system.
    info->MinimumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x10000});
    info->MaximumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x7FFFFFFEFFFF});
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread, so the mask reflects its affinity; if the call fails
    // the mask stays 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        // The mask has 64 bits, so higher CPUs are left out. CPUs 0 and 2 give 0x5.
        for (int cpu = 0; cpu < 64; ++cpu)
            if (CPU_ISSET(cpu, &set)) info->ActiveProcessorMask |= uint64_t{1} << cpu;
    }
    // Counts the online processors regardless of affinity, so it can exceed the number of bits set
    // in the mask.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->NumberOfProcessors = processors > 0 ? static_cast<uint32_t>(processors) : 1;
}

} // namespace Windows
