// The storage libraries are loaded with dlopen; their thread-local data must be in the static TLS
// block (the linker marks such an object DF_STATIC_TLS), never allocated per thread at its first
// use, which the sanitizer build's leak checker cannot scan reliably.
#include <cstring>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

enum class Tls { None, Static, Dynamic, Unreadable };

const char* Name(Tls kind) {
    switch (kind) {
    case Tls::None: return "no thread-local data";
    case Tls::Static: return "static TLS";
    case Tls::Dynamic: return "dynamic TLS";
    case Tls::Unreadable: return "not a readable 64-bit ELF object";
    }
    return "?";
}

template <typename T>
bool ReadAt(const std::vector<char>& bytes, uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof value) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return true;
}

// How the shared object at `path` reaches its thread-local data.
Tls TlsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Elf64_Ehdr header;
    if (!ReadAt(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return Tls::Unreadable;
    bool hasTls = false;
    uint64_t flags = 0;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!ReadAt(bytes, header.e_phoff + uint64_t{i} * sizeof segment, segment)) return Tls::Unreadable;
        if (segment.p_type == PT_TLS && segment.p_memsz > 0) hasTls = true;
        if (segment.p_type != PT_DYNAMIC) continue;
        for (uint64_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            if (!ReadAt(bytes, at, entry)) return Tls::Unreadable;
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_FLAGS) flags = entry.d_un.d_val;
        }
    }
    if (!hasTls) return Tls::None;
    return (flags & DF_STATIC_TLS) ? Tls::Static : Tls::Dynamic;
}

TEST(StorageLibraryTls, ThreadLocalDataIsInTheStaticBlock) {
    const std::string folder = KESTRIN_STORAGE_LIB_DIR;
    // The runtime keeps a record per thread; the other two keep none today, and must not come to
    // keep one in dynamic TLS.
    EXPECT_STREQ(Name(TlsOf(folder + "/libqelt_io.so")), Name(Tls::Static));
    for (const char* library : {"libvaultix_client.so", "libvessa3.so"}) {
        const Tls kind = TlsOf(folder + "/" + library);
        EXPECT_TRUE(kind == Tls::None || kind == Tls::Static) << library << ": " << Name(kind);
    }
}

TEST(StorageLibraryTls, AnObjectWithDynamicTlsOrNoObjectIsToldApart) {
    EXPECT_STREQ(Name(TlsOf(KESTRIN_DYNAMIC_TLS_FIXTURE)), Name(Tls::Dynamic));
    EXPECT_STREQ(Name(TlsOf(__FILE__)), Name(Tls::Unreadable));
}

} // namespace
