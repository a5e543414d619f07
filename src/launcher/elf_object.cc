/*
 * Reads from an open 64-bit x86-64 ELF file what its dynamic section says about loading: needed
 * libraries, search paths, and symbol versions needed and defined. ReadInto goes from the file
 * header to the program headers and the dynamic entries, and only then to names and version
 * tables, which are located through the segments and string table found before. File contents are
 * read through Copy, which stays within the size taken at the start. A reader serves one call of
 * Read, as its segments and record count are never reset.
 */
#include "launcher/elf_object.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace Launcher {
namespace {

// The longest name (of a library, a version or a search path) taken: longer ones are no names
// the loader could have been asked for.
constexpr size_t kLongestName = 4096;

class ElfReader {
public:
    ElfReader(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

    // ReadInto fills the object as it goes, so on any other result the half-filled one is dropped
    // and just the kind is returned.
    ElfObject Read() {
        ElfObject object;
        object.Kind = ReadInto(object);
        if (object.Kind != ElfKind::Object) {
            ElfObject none;
            none.Kind = object.Kind;
            return none;
        }
        return object;
    }

private:
    // Copies `size` bytes at `offset` into `into`; false where they do not all lie in the file.
    bool Copy(uint64_t offset, void* into, size_t size) const {
        // Subtracting instead of adding keeps a huge offset from wrapping round and passing the
        // check.
        if (offset > m_size || m_size - offset < size) return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t count = ::pread(m_fd, static_cast<char*>(into) + done, size - done,
                                          static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            done += static_cast<size_t>(count);
        }
        return true;
    }

    template <typename T>
    bool Get(uint64_t offset, T& value) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return Copy(offset, &value, sizeof value);
    }

    // The file offset of the address `address` of a loaded segment; false where none holds it.
    bool Offset(uint64_t address, uint64_t& offset) const {
        for (const Elf64_Phdr& segment : m_loads) {
            // Only bytes present in the file count (p_filesz), not the zero-filled rest of the
            // segment in memory. With p_vaddr 0x2000 and p_offset 0x1000, address 0x2010 lies at
            // 0x1010.
            if (address < segment.p_vaddr || address - segment.p_vaddr >= segment.p_filesz) continue;
            const uint64_t into = address - segment.p_vaddr;
            if (segment.p_offset > UINT64_MAX - into) return false;
            offset = segment.p_offset + into;
            return true;
        }
        return false;
    }

    // The text at `index` of the string table, which ends within the table and the file.
    bool Text(uint64_t index, std::string& text) const {
        if (index >= m_stringsSize) return false;
        const uint64_t start = m_strings + index;
        if (start < m_strings) return false;
        // Includes the terminator: a name of 4096 bytes passes, one of 4097 fails. The bound also
        // keeps the chunks from reading beyond the declared table.
        const uint64_t room = std::min<uint64_t>(m_stringsSize - index, kLongestName + 1);
        text.clear();
        char chunk[256];
        while (text.size() < room) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room - text.size()));
            if (!Copy(start + text.size(), chunk, size)) return false;
            const void* end = std::memchr(chunk, '\0', size);
            if (end != nullptr) {
                text.append(chunk, static_cast<const char*>(end) - chunk);
                return true;
            }
            text.append(chunk, size);
        }
        return false;
    }

    // Counts one more version record; false past the most taken.
    bool Record() { return ++m_records <= kMostVersionRecords; }

    ElfKind ReadInto(ElfObject& object) {
        Elf64_Ehdr header;
        if (!Get(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return ElfKind::Malformed;
        // Another class or machine: the loader looks on for a file of its own kind.
        if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64)
            return ElfKind::OtherKind;
        if (header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr))
            return ElfKind::Malformed;
        Elf64_Phdr dynamic{};
        bool hasDynamic = false;
        for (uint16_t i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr segment;
            // Get sees only the finished sum, so a wrapped one has to be caught here. With e_phoff
            // 64, header 2 starts at 64 + 2 * 56 = 176.
            if (header.e_phoff > UINT64_MAX - uint64_t{i} * sizeof segment ||
                !Get(header.e_phoff + uint64_t{i} * sizeof segment, segment))
                return ElfKind::Malformed;
            if (segment.p_type == PT_LOAD) m_loads.push_back(segment);
            if (segment.p_type == PT_DYNAMIC) {
                dynamic = segment;
                hasDynamic = true;
            }
        }
        // A file without a dynamic segment, such as a plain static program, counts as malformed.
        // Once the segment is known to lie in the file, the entry offsets below cannot wrap.
        if (!hasDynamic || dynamic.p_offset > m_size || m_size - dynamic.p_offset < dynamic.p_filesz)
            return ElfKind::Malformed;
        uint64_t strtab = 0, verneed = 0, verneedCount = 0, verdef = 0, verdefCount = 0;
        bool hasStrtab = false, hasRunPath = false, hasRPath = false;
        uint64_t runPath = 0, rPath = 0;
        // Held as string table indexes, because DT_STRTAB and DT_STRSZ may come after the entries
        // that use them.
        std::vector<uint64_t> needed;
        // The offset grows by 16 only while 16 bytes remain, so the subtraction never goes below
        // zero; 40 bytes hold two entries and the last 8 are ignored.
        for (uint64_t at = 0; dynamic.p_filesz - at >= sizeof(Elf64_Dyn); at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            if (!Get(dynamic.p_offset + at, entry)) return ElfKind::Malformed;
            if (entry.d_tag == DT_NULL) break;
            switch (entry.d_tag) {
            case DT_STRTAB:
                strtab = entry.d_un.d_ptr;
                hasStrtab = true;
                break;
            case DT_STRSZ: m_stringsSize = entry.d_un.d_val; break;
            case DT_NEEDED: needed.push_back(entry.d_un.d_val); break;
            case DT_RUNPATH:
                runPath = entry.d_un.d_val;
                hasRunPath = true;
                break;
            case DT_RPATH:
                rPath = entry.d_un.d_val;
                hasRPath = true;
                break;
            case DT_FLAGS_1: object.NoDefaultFolders = (entry.d_un.d_val & DF_1_NODEFLIB) != 0; break;
            case DT_VERNEED: verneed = entry.d_un.d_ptr; break;
            case DT_VERNEEDNUM: verneedCount = entry.d_un.d_val; break;
            case DT_VERDEF: verdef = entry.d_un.d_ptr; break;
            case DT_VERDEFNUM: verdefCount = entry.d_un.d_val; break;
            default: break;
            }
        }
        // The entry holds an address, which the loaded segments turn into a file offset. Without
        // DT_STRSZ the size stays 0 and every name is refused.
        if (!hasStrtab || !Offset(strtab, m_strings)) return ElfKind::Malformed;
        for (const uint64_t index : needed) {
            std::string name;
            if (!Text(index, name)) return ElfKind::Malformed;
            object.Needed.push_back(std::move(name));
        }
        // Where both are given, the loader takes the run path alone.
        if (hasRunPath && !Text(runPath, object.RunPath)) return ElfKind::Malformed;
        if (hasRPath && !hasRunPath && !Text(rPath, object.RPath)) return ElfKind::Malformed;
        uint64_t at = 0;
        if (verneedCount != 0) {
            if (!Offset(verneed, at)) return ElfKind::Malformed;
            // The chain ends at the count or at a zero vn_next, whichever comes first. vn_aux and
            // vn_next count from the start of this record, vna_next from that of its aux record.
            for (uint64_t i = 0; i < verneedCount; ++i) {
                Elf64_Verneed need;
                std::string library;
                if (!Record() || !Get(at, need) || !Text(need.vn_file, library)) return ElfKind::Malformed;
                uint64_t auxAt = at + need.vn_aux;
                for (uint16_t j = 0; j < need.vn_cnt; ++j) {
                    Elf64_Vernaux aux;
                    std::string version;
                    if (!Record() || !Get(auxAt, aux) || !Text(aux.vna_name, version))
                        return ElfKind::Malformed;
                    // A weak need is left out of the result, though its name must still be
                    // readable.
                    if ((aux.vna_flags & VER_FLG_WEAK) == 0)
                        object.VersionNeeds.emplace_back(library, version);
                    if (aux.vna_next == 0) break;
                    auxAt += aux.vna_next;
                }
                if (need.vn_next == 0) break;
                at += need.vn_next;
            }
        }
        if (verdefCount != 0) {
            if (!Offset(verdef, at)) return ElfKind::Malformed;
            object.DefinesVersions = true;
            for (uint64_t i = 0; i < verdefCount; ++i) {
                Elf64_Verdef definition;
                Elf64_Verdaux aux;
                std::string version;
                // Only the first aux record is read: it names the version itself, later ones its
                // parents. The definition must be read first, as it gives vd_aux.
                if (!Record() || !Get(at, definition) || !Get(at + definition.vd_aux, aux) ||
                    !Text(aux.vda_name, version))
                    return ElfKind::Malformed;
                object.VersionDefines.insert(std::move(version));
                if (definition.vd_next == 0) break;
                at += definition.vd_next;
            }
        }
        return ElfKind::Object;
    }

    int m_fd;
    uint64_t m_size;
    std::vector<Elf64_Phdr> m_loads;
    uint64_t m_strings = 0;
    uint64_t m_stringsSize = 0;
    // One count across needs, their aux records and definitions, which bounds the total work
    // whatever counts the file states.
    unsigned m_records = 0;
};

} // namespace

// The descriptor stays open with its file position unchanged, since reading goes through pread.
// Anything but a regular file gives a default ElfObject.
ElfObject ReadElfObject(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return {};
    return ElfReader(fd, static_cast<uint64_t>(st.st_size)).Read();
}

} // namespace Launcher
