// Error records, their kinds and the handle operations.
#include "core/error.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/error_internal.h"
#include "platform/system_error_text.h"

namespace Common {

// The build name of a program that defines none of its own (programs define a strong
// Common::kModuleBuildName).
#ifdef NDEBUG
#define KESTRIN_BUILD_MODEL "release"
#else
#define KESTRIN_BUILD_MODEL "debug"
#endif
extern const char kModuleBuildName[];
__attribute__((weak)) extern const char kModuleBuildName[] = "kestrin_core_" KESTRIN_BUILD_MODEL "_31346";

const char* GetModuleBuildName() noexcept { return kModuleBuildName; }

using namespace ErrorDetail;

namespace {

constexpr char kModuleField[] = "$module";

// The lookup common to every record: "$module" names the program's build.
const char* CommonGetString(const char* name) {
    return name != nullptr && std::strcmp(name, kModuleField) == 0 ? GetModuleBuildName() : nullptr;
}

uint64_t NoNumber(const ErrorInfo*, const char*) { return 0; }
const char* CommonString(const ErrorInfo*, const char* name) { return CommonGetString(name); }
const WChar* NoWString(const ErrorInfo*, const char*) { return nullptr; }
const char* ModuleOnlyNames(const ErrorInfo*) { return kModuleField; }

// Plain kind: code only.
void PlainText(const ErrorInfo*, WString& text) { text.clear(); }
const ErrorInfoOps kPlainOps = {DestroyRecord, CloneSized, PlainText,      NoNumber,
                                CommonString,  NoWString,  ModuleOnlyNames};

// Narrow text kind: each byte one character.
void NarrowText(const ErrorInfo* info, WString& text) {
    text.clear();
    const auto* p = static_cast<const unsigned char*>(ResolveText(static_cast<const TextRecord*>(info)));
    if (p == nullptr) return;
    for (; *p != 0; ++p) text.push_back(static_cast<WChar>(*p));
}
const ErrorInfoOps kNarrowOps = {DestroyRecord, CloneSized, NarrowText,     NoNumber,
                                 CommonString,  NoWString,  ModuleOnlyNames};

// Wide text kind.
const ErrorInfoOps kWideOps = {DestroyRecord, CloneSized, WideText,       NoNumber,
                               CommonString,  NoWString,  ModuleOnlyNames};

// System kind: the message is looked up only now.
constexpr int32_t kNtStatusMark = 0x10000000;
void SystemText(const ErrorInfo* info, WString& text) {
    const int32_t value = static_cast<const SystemRecord*>(info)->Value;
    const std::string message = (value & kNtStatusMark) != 0
                                    ? Platform::GetNtStatusText(value & ~kNtStatusMark)
                                    : Platform::GetSystemErrorText(value);
    text.clear();
    for (unsigned char c : message) text.push_back(static_cast<WChar>(c)); // the table is ASCII
    TrimSystemMessage(text);
}
uint64_t SystemNumber(const ErrorInfo* info, const char* name) {
    if (name == nullptr || std::strcmp(name, "code") != 0) return 0;
    return static_cast<uint32_t>(static_cast<const SystemRecord*>(info)->Value);
}
ErrorInfo* CloneSystem(const ErrorInfo* info) { return CloneBytes(info, sizeof(SystemRecord)); }
const char* SystemNames(const ErrorInfo*) { return "code,$module"; }
const ErrorInfoOps kSystemOps = {DestroyRecord, CloneSystem, SystemText, SystemNumber,
                                 CommonString,  NoWString,   SystemNames};

// Named-field kind: unknown names go to the common lookup.
const char* NamedString(const ErrorInfo* info, const char* name) {
    const unsigned char* value = FindFieldValue(static_cast<const FieldRecord*>(info), name);
    if (value != nullptr) return FieldStringValue(value);
    return CommonGetString(name);
}
const ErrorInfoOps kFieldOps = {DestroyRecord, CloneSized,   WideText,  FieldNumber,
                                NamedString,   FieldWString, FieldNames};

// The out-of-memory record: static, its count starts at 1 so that it is never freed.
constinit SizedRecord gOutOfMemory = {{1, kOutOfMemoryErrorCode, nullptr, &kPlainOps, {}},
                                      sizeof(SizedRecord)};

// The shared success value.
constinit const Error gSuccess;

} // namespace

// Reference counting --------------------------------------------------------------------------

void AddRef(ErrorInfo* info) noexcept {
    if (info != nullptr) std::atomic_ref<int32_t>(info->RefCount).fetch_add(1, std::memory_order_relaxed);
}

void Release(ErrorInfo* info) noexcept {
    // Iterative, so that long chains do not deepen the stack.
    while (info != nullptr) {
        if (std::atomic_ref<int32_t>(info->RefCount).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        ErrorInfo* reason = info->Reason;
        info->Ops->Destroy(info);
        info = reason;
    }
}

Error OutOfMemoryError() noexcept { return Error(&gOutOfMemory); }

const Error& SuccessError() noexcept { return gSuccess; }

// Text records --------------------------------------------------------------------------------

namespace {

// A text lies in the catalogue and may be referenced, unless the catalogue starts below the
// record's total size (a stored address could then be read as an offset).
bool CanReference(const void* text, std::size_t recordSize) {
    if (text == nullptr || !IsMessageCatalogueText(text)) return false;
    const void* catalogue = GetCurrentMessageCatalogue();
    return reinterpret_cast<uintptr_t>(catalogue) >= recordSize;
}

template <class Char>
std::size_t TextLength(const Char* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

template <class Char>
ErrorInfo* BuildTextRecord(const TraceLocation& location, uint32_t code, const Char* text,
                           const ErrorInfoOps* ops) {
    std::size_t size = sizeof(TextRecord);
    const bool reference = CanReference(text, size);
    std::size_t length = 0;
    if (text != nullptr && !reference) {
        length = TextLength(text) + 1;
        size += length * sizeof(Char);
    }
    unsigned char* bytes = AllocateRecord(size);
    if (bytes == nullptr) return &gOutOfMemory;
    auto* record = reinterpret_cast<TextRecord*>(bytes);
    InitHeader(record, code, ops, location);
    record->Size = static_cast<uint32_t>(size);
    if (text == nullptr) {
        record->Text = 0;
    } else if (reference) {
        record->Text = reinterpret_cast<uintptr_t>(text);
    } else {
        std::memcpy(bytes + sizeof(TextRecord), text, length * sizeof(Char));
        record->Text = sizeof(TextRecord);
    }
    return record;
}

ErrorInfo* BuildPlainRecord(const TraceLocation& location, uint32_t code) {
    unsigned char* bytes = AllocateRecord(sizeof(SizedRecord));
    if (bytes == nullptr) return &gOutOfMemory;
    auto* record = reinterpret_cast<SizedRecord*>(bytes);
    InitHeader(record, code, &kPlainOps, location);
    record->Size = sizeof(SizedRecord);
    return record;
}

} // namespace

// Handle ---------------------------------------------------------------------------------------

Error::Error(const TraceLocation& location, uint32_t code) noexcept : m_head(nullptr) {
    if (code != 0) *this = Error(BuildPlainRecord(location, code));
}

Error::Error(const TraceLocation& location, uint32_t code, const char* text) noexcept : m_head(nullptr) {
    if (code != 0) *this = Error(BuildTextRecord(location, code, text, &kNarrowOps));
}

Error::Error(const TraceLocation& location, uint32_t code, const WChar* text) noexcept : m_head(nullptr) {
    if (code != 0) *this = Error(BuildTextRecord(location, code, text, &kWideOps));
}

Error::Error(const TraceLocation& location, uint32_t code, MessageKey text) noexcept
    : Error(location, code, code != 0 ? GetMessageText(text) : nullptr) {}

Error::Error(ErrorInfo* head) noexcept : m_head(head) { AddRef(m_head); }

Error Error::Adopt(ErrorInfo* head) noexcept {
    Error error;
    error.m_head = head;
    return error;
}

Error::Error(const Error& other) noexcept : m_head(other.m_head) { AddRef(m_head); }

Error& Error::operator=(const Error& other) noexcept {
    ErrorInfo* head = other.m_head;
    AddRef(head);
    Release(m_head);
    m_head = head;
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        Release(m_head);
        m_head = other.m_head;
        other.m_head = nullptr;
    }
    return *this;
}

Error::~Error() { Release(m_head); }

uint32_t Error::GetCode() const noexcept { return m_head != nullptr ? m_head->Code : 0; }

Error Error::GetReason() const noexcept { return Error(m_head != nullptr ? m_head->Reason : nullptr); }

Error Error::FindCode(const Error& error, uint32_t code) noexcept {
    for (Error e = error; !e.IsSuccess(); e = e.GetReason()) {
        if (e.GetCode() == code) return e;
    }
    return Error();
}

WString Error::GetText() const {
    WString text;
    if (m_head != nullptr) m_head->Ops->GetText(m_head, text);
    return text;
}

TraceLocation Error::GetLocation() const noexcept {
    return m_head != nullptr ? m_head->Location : TraceLocation{};
}

const char* Error::GetString(const char* name) const noexcept {
    return m_head != nullptr ? m_head->Ops->GetString(m_head, name) : nullptr;
}

const WChar* Error::GetWString(const char* name) const noexcept {
    return m_head != nullptr ? m_head->Ops->GetWString(m_head, name) : nullptr;
}

uint64_t Error::GetNumber(const char* name) const noexcept {
    return m_head != nullptr ? m_head->Ops->GetNumber(m_head, name) : 0;
}

const char* Error::GetFieldNames() const noexcept {
    return m_head != nullptr ? m_head->Ops->GetFieldNames(m_head) : nullptr;
}

Error& Error::AddReason(const Error& reason) noexcept {
    ErrorInfo* added = reason.m_head;
    AddRef(added);
    if (m_head == nullptr) {
        m_head = added;
        return *this;
    }
    if (std::atomic_ref<int32_t>(m_head->RefCount).load(std::memory_order_acquire) == 1) {
        // Sole owner: the head can change in place.
        ErrorInfo* old = m_head->Reason;
        m_head->Reason = added;
        Release(old);
        return *this;
    }
    // Shared: the other holders keep the old head unchanged.
    ErrorInfo* clone = m_head->Ops->Clone(m_head);
    if (clone == nullptr) {
        Release(added);
        return *this;
    }
    clone->Reason = added;
    Release(m_head);
    m_head = clone;
    return *this;
}

namespace {

Error& AddSystemRecord(Error& error, const TraceLocation& location, int32_t value) {
    ErrorInfo* info = &gOutOfMemory;
    if (unsigned char* bytes = AllocateRecord(sizeof(SystemRecord))) {
        auto* record = reinterpret_cast<SystemRecord*>(bytes);
        InitHeader(record, kSystemErrorCode, &kSystemOps, location);
        record->Value = value;
        info = record;
    }
    return error.AddReason(Error(info));
}

int32_t HResultFromWin32(uint32_t code) {
    const auto value = static_cast<int32_t>(code);
    if (value <= 0) return value;
    return static_cast<int32_t>((code & 0xFFFF) | 0x80070000u);
}

} // namespace

Error& Error::AddWindowsError(uint32_t code) noexcept {
    return AddSystemRecord(*this, TRACE_LOCATION, HResultFromWin32(code));
}

Error& Error::AddWindowsError(const TraceLocation& location, uint32_t code) noexcept {
    return AddSystemRecord(*this, location, HResultFromWin32(code));
}

Error& Error::AddHResult(int32_t hresult) noexcept { return AddSystemRecord(*this, TRACE_LOCATION, hresult); }

Error& Error::AddNTStatus(int32_t status) noexcept {
    return AddSystemRecord(*this, TRACE_LOCATION, status | kNtStatusMark);
}

// Named-field records ---------------------------------------------------------------------------

namespace {

bool UsableFieldName(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, ',') == nullptr;
}

Error BuildFieldRecord(const TraceLocation& location, uint32_t code, const WChar* text,
                       std::initializer_list<ErrorField> fields) {
    if (code == 0) return Error();
    // Names list: the usable field names, then "$module" (which has no stored value).
    std::size_t pieces = 1;
    std::size_t namesBytes = sizeof(kModuleField);
    std::size_t valueBytes = 0;
    for (const ErrorField& field : fields) {
        if (!UsableFieldName(field.Name)) continue;
        ++pieces;
        namesBytes += std::strlen(field.Name) + 1;
        switch (field.Kind) {
        case ErrorField::Type::String: valueBytes += FieldValueSpace(std::strlen(field.Narrow) + 1); break;
        case ErrorField::Type::WString:
            valueBytes += FieldValueSpace((TextLength(field.Wide) + 1) * sizeof(WChar));
            break;
        case ErrorField::Type::Number: valueBytes += FieldValueSpace(8); break;
        case ErrorField::Type::None: break;
        }
    }
    const std::size_t fixed = kFieldTableOffset + 4 * (pieces + 1);
    std::size_t textBytes = 0;
    const bool reference = CanReference(text, fixed + namesBytes + valueBytes);
    if (text != nullptr && !reference) textBytes = (TextLength(text) + 1) * sizeof(WChar);
    const std::size_t size = fixed + textBytes + namesBytes + valueBytes;
    unsigned char* bytes = AllocateRecord(size);
    if (bytes == nullptr) return Error(&gOutOfMemory);
    std::memset(bytes, 0, size);
    auto* record = reinterpret_cast<FieldRecord*>(bytes);
    InitHeader(record, code, &kFieldOps, location);
    record->Size = static_cast<uint32_t>(size);
    std::size_t at = fixed;
    if (text == nullptr) {
        record->Text = 0;
    } else if (reference) {
        record->Text = reinterpret_cast<uintptr_t>(text);
    } else {
        std::memcpy(bytes + at, text, textBytes);
        record->Text = at;
        at += textBytes;
    }
    WriteTableEntry(bytes, 0, at);
    for (const ErrorField& field : fields) {
        if (!UsableFieldName(field.Name)) continue;
        const std::size_t length = std::strlen(field.Name);
        std::memcpy(bytes + at, field.Name, length);
        at += length;
        bytes[at++] = ',';
    }
    std::memcpy(bytes + at, kModuleField, sizeof(kModuleField));
    at += sizeof(kModuleField);
    uint32_t index = 1;
    for (const ErrorField& field : fields) {
        if (!UsableFieldName(field.Name)) continue;
        switch (field.Kind) {
        case ErrorField::Type::String:
            at = PutFieldValue(bytes, index, at, 'A', field.Narrow, std::strlen(field.Narrow) + 1);
            break;
        case ErrorField::Type::WString:
            at = PutFieldValue(bytes, index, at, 'W', field.Wide,
                               (TextLength(field.Wide) + 1) * sizeof(WChar));
            break;
        case ErrorField::Type::Number: at = PutFieldValue(bytes, index, at, 'N', &field.Number, 8); break;
        case ErrorField::Type::None: break;
        }
        ++index;
    }
    return Error(record);
}

} // namespace

Error MakeFieldError(const TraceLocation& location, uint32_t code, const WChar* text,
                     std::initializer_list<ErrorField> fields) noexcept {
    return BuildFieldRecord(location, code, text, fields);
}

Error MakeFieldError(const TraceLocation& location, uint32_t code, MessageKey text,
                     std::initializer_list<ErrorField> fields) noexcept {
    return BuildFieldRecord(location, code, code != 0 ? GetMessageText(text) : nullptr, fields);
}

Error MakeCauseError(const TraceLocation& location, uint32_t code, const WString& text) noexcept {
    return BuildFieldRecord(location, code, text.c_str(),
                            {ErrorField::WideString(kCauseField, text.c_str())});
}

WString FindCause(const Error& error) {
    for (Error record = error; !record.IsSuccess(); record = record.GetReason())
        if (const WChar* cause = record.GetWString(kCauseField); cause != nullptr && *cause != u'\0')
            return WString(cause);
    return WString();
}

} // namespace Common
