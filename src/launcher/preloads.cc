#include "launcher/preloads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/scoped_fd.h"

namespace Launcher {
namespace {

// Larger files are passed over: no shared library the loader could preload here is that large,
// and the whole file is read.
constexpr off_t kLargestLibrary = off_t{256} << 20;

// The folders the loader looks a bare name up in after the tool's own (the system's cache is
// left out).
constexpr const char* kSystemLibraryFolders[] = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};

void Split(const std::string& text, const char* separators, const std::string& source,
           std::vector<Preload>& preloads) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) preloads.push_back({text.substr(start, end - start), source});
        start = end + 1;
    }
}

// The whole file `fd` (open), or empty when it cannot be read or is too large.
std::string ReadWhole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestLibrary) return {};
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return {};
        done += static_cast<size_t>(count);
    }
    return bytes;
}

// A 64-bit ELF shared object of this machine's kind read for its symbol versions: the versions
// it needs of each library, and the ones it defines.
class ElfVersions {
public:
    explicit ElfVersions(std::string bytes) : m_bytes(std::move(bytes)) { m_valid = Read(); }
    bool Valid() const { return m_valid; }
    // {library, version} pairs, in the file's order.
    const std::vector<std::pair<std::string, std::string>>& Needs() const { return m_needs; }
    const std::set<std::string>& Defines() const { return m_defines; }

private:
    template <typename T>
    const T* At(uint64_t offset) const {
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(m_bytes.data() + offset);
    }

    // The file offset of the address `address` (in a loaded segment); false when none holds it.
    bool Offset(uint64_t address, uint64_t& offset) const {
        for (const Elf64_Phdr* segment : m_loads) {
            if (address >= segment->p_vaddr && address - segment->p_vaddr < segment->p_filesz) {
                offset = segment->p_offset + (address - segment->p_vaddr);
                return true;
            }
        }
        return false;
    }

    // The text at `index` of the string table; false when it runs past the file.
    bool Text(uint64_t index, std::string& text) const {
        const uint64_t at = m_strings + index;
        if (index >= m_stringsSize || at >= m_bytes.size()) return false;
        const size_t end = m_bytes.find('\0', at);
        if (end == std::string::npos) return false;
        text.assign(m_bytes, at, end - at);
        return true;
    }

    bool Read() {
        const auto* header = At<Elf64_Ehdr>(0);
        if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
            header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
            header->e_machine != EM_X86_64 || header->e_phentsize != sizeof(Elf64_Phdr))
            return false;
        const Elf64_Phdr* dynamic = nullptr;
        for (uint16_t i = 0; i < header->e_phnum; ++i) {
            const auto* segment = At<Elf64_Phdr>(header->e_phoff + uint64_t{i} * sizeof(Elf64_Phdr));
            if (segment == nullptr) return false;
            if (segment->p_type == PT_LOAD) m_loads.push_back(segment);
            if (segment->p_type == PT_DYNAMIC) dynamic = segment;
        }
        if (dynamic == nullptr) return false;
        uint64_t strtab = 0, verneed = 0, verneedCount = 0, verdef = 0, verdefCount = 0;
        for (uint64_t at = dynamic->p_offset; at + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz;
             at += sizeof(Elf64_Dyn)) {
            const auto* entry = At<Elf64_Dyn>(at);
            if (entry == nullptr || entry->d_tag == DT_NULL) break;
            switch (entry->d_tag) {
            case DT_STRTAB: strtab = entry->d_un.d_ptr; break;
            case DT_STRSZ: m_stringsSize = entry->d_un.d_val; break;
            case DT_VERNEED: verneed = entry->d_un.d_ptr; break;
            case DT_VERNEEDNUM: verneedCount = entry->d_un.d_val; break;
            case DT_VERDEF: verdef = entry->d_un.d_ptr; break;
            case DT_VERDEFNUM: verdefCount = entry->d_un.d_val; break;
            default: break;
            }
        }
        if (!Offset(strtab, m_strings)) return false;
        uint64_t at = 0;
        if (verneedCount != 0 && Offset(verneed, at)) {
            for (uint64_t i = 0; i < verneedCount; ++i) {
                const auto* need = At<Elf64_Verneed>(at);
                std::string library;
                if (need == nullptr || !Text(need->vn_file, library)) return false;
                uint64_t auxAt = at + need->vn_aux;
                for (uint16_t j = 0; j < need->vn_cnt; ++j) {
                    const auto* aux = At<Elf64_Vernaux>(auxAt);
                    std::string version;
                    if (aux == nullptr || !Text(aux->vna_name, version)) return false;
                    m_needs.emplace_back(library, version);
                    if (aux->vna_next == 0) break;
                    auxAt += aux->vna_next;
                }
                if (need->vn_next == 0) break;
                at += need->vn_next;
            }
        }
        if (verdefCount != 0 && Offset(verdef, at)) {
            for (uint64_t i = 0; i < verdefCount; ++i) {
                const auto* definition = At<Elf64_Verdef>(at);
                if (definition == nullptr) return false;
                const auto* aux = At<Elf64_Verdaux>(at + definition->vd_aux);
                std::string version;
                if (aux == nullptr || !Text(aux->vda_name, version)) return false;
                m_defines.insert(version);
                if (definition->vd_next == 0) break;
                at += definition->vd_next;
            }
        }
        return true;
    }

    std::string m_bytes;
    bool m_valid = false;
    std::vector<const Elf64_Phdr*> m_loads;
    uint64_t m_strings = 0;
    uint64_t m_stringsSize = 0;
    std::vector<std::pair<std::string, std::string>> m_needs;
    std::set<std::string> m_defines;
};

// Opens the preloaded library as the loader finds it: a name with a "/" as it is, a bare name in
// the tool's folder first, then in the system's library folders. `path` is set to the file's path
// (empty for one in the tool's folder).
Platform::ScopedFd OpenPreload(const std::string& name, int folder, std::string& path) {
    if (name.find('/') != std::string::npos) {
        path = name;
        return Platform::ScopedFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    }
    Platform::ScopedFd own(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (own.Valid()) {
        path.clear();
        return own;
    }
    for (const char* system : kSystemLibraryFolders) {
        path = std::string(system) + "/" + name;
        Platform::ScopedFd found(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (found.Valid()) return found;
    }
    return Platform::ScopedFd();
}

} // namespace

std::vector<Preload> ListPreloads(const char* variable, const std::string& fileText) {
    std::vector<Preload> preloads;
    if (variable != nullptr) Split(variable, " :", "LD_PRELOAD", preloads);
    // The loader reads the file without its comments: from a "#" to the end of its line.
    std::string withoutComments;
    withoutComments.reserve(fileText.size());
    bool inComment = false;
    for (const char c : fileText) {
        if (c == '#') inComment = true;
        if (c == '\n') inComment = false;
        if (!inComment) withoutComments += c;
    }
    Split(withoutComments, " \t\n:", kPreloadFile, preloads);
    return preloads;
}

std::optional<UnloadablePreload> FindUnloadablePreload(const std::vector<Preload>& preloads, int folder) {
    for (const Preload& preload : preloads) {
        std::string path;
        Platform::ScopedFd file = OpenPreload(preload.Library, folder, path);
        // One of the payload's own is served by the carried libraries: the build checked them.
        if (!file.Valid() || path.empty()) continue;
        const ElfVersions versions(ReadWhole(file.Get()));
        if (!versions.Valid()) continue;
        for (const auto& [library, version] : versions.Needs()) {
            Platform::ScopedFd carried(::openat(folder, library.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!carried.Valid()) continue; // not carried: the loader takes the machine's
            const ElfVersions defined(ReadWhole(carried.Get()));
            if (defined.Valid() && defined.Defines().count(version) == 0)
                return UnloadablePreload{preload, path, version, library};
        }
    }
    return std::nullopt;
}

std::vector<Preload> MachinePreloads() {
    std::string text;
    Platform::ScopedFd file(::open(kPreloadFile, O_RDONLY | O_CLOEXEC));
    if (file.Valid()) {
        char buffer[4096];
        for (ssize_t count; (count = ::read(file.Get(), buffer, sizeof buffer)) != 0;) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) break;
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    return ListPreloads(std::getenv("LD_PRELOAD"), text);
}

} // namespace Launcher
