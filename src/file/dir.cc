/*
 * Implements the shared, reference-counted payload behind local entry identifiers, and the
 * fallback behaviour of the directory and iterator interfaces. Fallbacks answer a neutral value,
 * derive one from another virtual method, or set NotSupported as the last error; concrete classes
 * override what they support. Clones share one payload, so its contents must not change after
 * construction. A static empty payload stands in when there is nothing to store or memory runs
 * out, so the payload pointer is used without null checks.
 */
#include "file/dir.h"

#include <cstring>
#include <new>

#include "file/file_errors.h"

// ---- the_identifier ----------------------------------------------------------------------------

struct the_identifier::Payload {
    std::atomic<int32_t> refs;
    const unsigned char* binaryId; // points behind the name, or null
    // Followed by the NUL-terminated name and the id bytes.
    Common::WChar* Name() { return reinterpret_cast<Common::WChar*>(this + 1); }
};

namespace {

// The name must sit directly behind the header, because Name() reads at this + 1. The count starts
// at 1 for the static object itself, so balanced references never bring it to 0.
struct StaticPayload {
    the_identifier::Payload header{{1}, nullptr};
    Common::WChar name[1] = {0};
};
StaticPayload g_emptyPayload;

the_identifier::Payload* EmptyPayload() {
    g_emptyPayload.header.refs.fetch_add(1, std::memory_order_relaxed);
    return &g_emptyPayload.header;
}

bool IsEmptyPayload(const the_identifier::Payload* p) { return p == &g_emptyPayload.header; }

} // namespace

the_identifier::the_identifier(const Common::WChar* name, const void* idBytes, uint32_t idSize) {
    static_assert(sizeof(Payload) % alignof(Common::WChar) == 0);
    size_t length = 0;
    if (name != nullptr) {
        while (name[length] != 0) ++length;
    }
    if (length == 0 && idSize == 0) {
        m_payload = EmptyPayload();
        return;
    }
    // One block holds the header, the terminated name and the id bytes. For the name "ab" and a
    // 4-byte id, the name takes 6 bytes and the id starts at sizeof(Payload) + 6, so it may be
    // unaligned for wider types.
    const size_t nameBytes = (length + 1) * sizeof(Common::WChar);
    unsigned char* block = new (std::nothrow) unsigned char[sizeof(Payload) + nameBytes + idSize];
    // A constructor has no result to report the failure with; a caller that passed a non-empty
    // name can detect it through IsStaticPayload().
    if (block == nullptr) {
        m_payload = EmptyPayload();
        return;
    }
    Payload* p = new (block) Payload{{1}, nullptr};
    if (length != 0) std::memcpy(p->Name(), name, length * sizeof(Common::WChar));
    p->Name()[length] = 0;
    if (idSize != 0) {
        unsigned char* id = block + sizeof(Payload) + nameBytes;
        std::memcpy(id, idBytes, idSize);
        p->binaryId = id;
    }
    m_payload = p;
}

the_identifier::~the_identifier() {
    // The payload was built by placement new inside a byte array, so it is destroyed explicitly
    // and the array is deleted under its own type. Acquire-release ordering makes other owners'
    // earlier accesses complete before the last one frees the block.
    if (m_payload->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && !IsEmptyPayload(m_payload)) {
        m_payload->~Payload();
        delete[] reinterpret_cast<unsigned char*>(m_payload);
    }
}

file_identifier* the_identifier::Clone() const {
    // The reference is counted first because the private constructor adopts it without counting.
    // If the allocation fails it is given back; this object's own reference keeps the count above
    // 0.
    m_payload->refs.fetch_add(1, std::memory_order_relaxed);
    the_identifier* clone = new (std::nothrow) the_identifier(m_payload, true);
    if (clone == nullptr) m_payload->refs.fetch_sub(1, std::memory_order_relaxed);
    return clone;
}

const Common::WChar* the_identifier::Name() const { return m_payload->Name(); }
const void* the_identifier::BinaryId() const { return m_payload->binaryId; }
bool the_identifier::IsStaticPayload() const { return IsEmptyPayload(m_payload); }

// ---- i_dir defaults ----------------------------------------------------------------------------

i_dir* i_dir::OpenSelf() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(uint32_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::OpenSpecialDir"), FileError::NotSupported));
    return nullptr;
}

const Common::WChar* i_dir::GetPath() { return nullptr; }

uint32_t i_dir::GetDriveType() { return file_type::UnknownDrive; }

void i_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    total = free = available = 0;
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::GetDriveSize"), FileError::NotSupported));
}

void i_dir::GetVolumeLabel(Common::WChar* buffer, uint32_t capacity) {
    if (capacity != 0 && buffer != nullptr) buffer[0] = 0;
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::GetVolumeLabel"), FileError::NotSupported));
}

bool i_dir::IsPathSeparator(Common::WChar c) { return c == u'/' || c == u'\\'; }

Common::WChar i_dir::GetPathSeparator() { return u'\\'; }

bool i_dir::IsNotificationSupported() { return false; }

void i_dir::EnableNotification(notification_sink*) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::EnableNotification"), FileError::NotSupported));
}

void i_dir::RearmNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id, uint32_t) {
    std::pair<i_dir*, file_identifier*> answer{nullptr, nullptr};
    answer.first = OpenDir(u".");
    // A null id asks about the directory itself, so the second member stays null on success too.
    if (HasError() || id == nullptr) return answer;
    answer.second = id->Clone();
    if (answer.second == nullptr) {
        // The opened directory is dropped again, so the caller gets two nulls with the error and
        // has nothing to free.
        delete answer.first;
        answer.first = nullptr;
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::ResolveSymLinks"), FileError::OutOfMemory));
    }
    return answer;
}

void* i_dir::GetIDList(const file_identifier*, bool) { return nullptr; }

std::pair<i_dir*, file_identifier*> i_dir::OpenParentOf(const void*) { return {nullptr, nullptr}; }

void* i_dir::GetShellFolder() { return nullptr; }

void i_dir::IOCTL(void*) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_dir::IOCTL"), FileError::NotSupported));
}

si_dir* si_dir::OpenSelf() { return nullptr; }

si_dir* si_dir::OpenSpecialDir(uint32_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("si_dir::OpenSpecialDir"), FileError::NotSupported));
    return nullptr;
}

ri_dir* ri_dir::OpenSelf() { return nullptr; }

ri_dir* ri_dir::OpenSpecialDir(uint32_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("ri_dir::OpenSpecialDir"), FileError::NotSupported));
    return nullptr;
}

// Dispatches to the concrete class's OpenDir, so the caller owns a new object and the last error
// is what that call left.
rio_dir* rio_dir::OpenSelf() { return OpenDir(u"."); }

rio_dir* rio_dir::OpenSpecialDir(uint32_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("rio_dir::OpenSpecialDir"), FileError::NotSupported));
    return nullptr;
}

// Both facets override IOCTL of the shared virtual base, so without this override the class would
// have no unique final overrider and would not compile. The recorded error location is that of
// i_dir::IOCTL.
void rio_dir::IOCTL(void* record) { i_dir::IOCTL(record); }

// ---- iterator defaults -------------------------------------------------------------------------

const Common::WChar* i_dir::iterator::ShortName() { return nullptr; }
const Common::WChar* i_dir::iterator::DisplayName() { return FileName(); }
uint64_t i_dir::iterator::Reserved1() { return 0; }
// A class that overrides only Size() shows no allocation overhead: a 5000-byte entry answers 5000
// here too.
uint64_t i_dir::iterator::AllocatedSize() { return Size(); }
int64_t i_dir::iterator::ModifyTime() { return 0; }
int64_t i_dir::iterator::ChangeTime() { return 0; }
int64_t i_dir::iterator::CreateTime() { return 0; }
int64_t i_dir::iterator::AccessTime() { return 0; }
// Every bit is set in this value, so callers must compare with 0xFFFFFFFF before testing single
// attribute bits.
uint32_t i_dir::iterator::DOSAttributes() { return 0xFFFFFFFFu; }
int32_t i_dir::iterator::UnixPermissions() { return -1; }
bool i_dir::iterator::IsHidden() { return false; }
// Unknown is -1 because 0 is a real owner, root.
int64_t i_dir::iterator::UnixOwner() { return -1; }
int64_t i_dir::iterator::UnixGroup() { return -1; }
const Common::WChar* i_dir::iterator::OwnerSid() { return nullptr; }
uint32_t i_dir::iterator::HardlinkCount() { return 1; }
uint64_t i_dir::iterator::Reserved2() { return 0; }
uint64_t i_dir::iterator::Reserved3() { return 0; }
int i_dir::iterator::SubEntriesHint() { return 1; }
uint64_t i_dir::iterator::InodeId() { return 0; }
const Common::WChar* i_dir::iterator::SymbolicLinkTarget() { return nullptr; }

// ---- o_dir defaults ----------------------------------------------------------------------------

#define FILE_UNSUPPORTED(name)                                                                               \
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED(name), FileError::NotSupported))

// The defaults from here on ignore their arguments, so a null name gets the same NotSupported
// error as a valid one.
void o_dir::CreateHardLink(const Common::WChar*, const Common::WChar*) {
    FILE_UNSUPPORTED("o_dir::CreateHardLink");
}
void o_dir::CreateSymLink(const Common::WChar*, const Common::WChar*) {
    FILE_UNSUPPORTED("o_dir::CreateSymLink");
}
void o_dir::SetAccessRights(const Common::WChar*, security_attributes_source*) {
    FILE_UNSUPPORTED("o_dir::SetAccessRights");
}
void o_dir::SetDOSAttributes(const Common::WChar*, uint32_t) { FILE_UNSUPPORTED("o_dir::SetDOSAttributes"); }
void o_dir::SetUnixPermissions(const Common::WChar*, uint32_t) {
    FILE_UNSUPPORTED("o_dir::SetUnixPermissions");
}
void o_dir::SetUnixOwner(const Common::WChar*, int64_t, int64_t) { FILE_UNSUPPORTED("o_dir::SetUnixOwner"); }
void o_dir::CreateDeviceNode(const Common::WChar*, uint32_t, uint64_t) {
    FILE_UNSUPPORTED("o_dir::CreateDeviceNode");
}
void o_dir::IOCTL(void*) { FILE_UNSUPPORTED("o_dir::IOCTL"); }

i_dir::iterator* i_dir::AnswerIterator(iterator* it, const Common::TraceLocation& location,
                                       bool endIsSuccess) {
    if (it == nullptr) {
        SetLastError(MakeFileError(location, FileError::OutOfMemory));
        return nullptr;
    }
    // With endIsSuccess an empty directory still yields an iterator. Only the directory's error is
    // cleared; the iterator keeps its EndOfFile, so the caller's loop ends at once.
    if (!it->HasError() || (endIsSuccess && it->LastError().GetCode() == FileError::EndOfFile)) {
        ClearLastError();
        return it;
    }
    // The error must be taken out before the iterator holding it is deleted.
    SetLastError(it->TakeError());
    delete it;
    return nullptr;
}
