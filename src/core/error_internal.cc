// Allocation of error records and the operations their kinds share.
#include "core/error_internal.h"

#include <new>
#include <utility>

namespace Common::ErrorDetail {

unsigned char* AllocateRecord(std::size_t size) noexcept { return new (std::nothrow) unsigned char[size]; }

// Records are allocated as unsigned char arrays, so the pointer is cast back to that type to make
// delete[] match the new[] in AllocateRecord.
void FreeRecord(ErrorInfo* info) noexcept { delete[] reinterpret_cast<unsigned char*>(info); }

void InitHeader(ErrorInfo* info, uint32_t code, const ErrorInfoOps* ops, const TraceLocation& location) {
    // The count starts at 0 for a record about to be put in a handle. A record linked as another's
    // Reason needs 1 instead, which ReadRecord sets after this call.
    info->RefCount = 0;
    info->Code = code;
    info->Reason = nullptr;
    info->Ops = ops;
    info->Location = location;
}

void TrimSystemMessage(WString& text) {
    WString out;
    out.reserve(text.size());
    for (WChar c : text)
        if (c != u'\r') out.push_back(c);
    // The line feed goes first, because the full stop test looks for any line feed left.
    // "Denied.\r\n" becomes "Denied", while "A.\r\nB.\r\n" becomes "A.\nB." and keeps its last
    // stop.
    if (!out.empty() && out.back() == u'\n') out.pop_back();
    if (!out.empty() && out.back() == u'.' && out.find(u'\n') == WString::npos) out.pop_back();
    text = std::move(out);
}

const unsigned char* FindFieldValue(const FieldRecord* record, const char* name) {
    // No field has an empty name; the empty names list of a record without fields would
    // otherwise match it and read a table entry the record does not have.
    if (name == nullptr || *name == '\0') return nullptr;
    const auto* base = reinterpret_cast<const unsigned char*>(record);
    const char* list = reinterpret_cast<const char*>(base + ReadTableEntry(record, 0));
    const std::size_t nameLength = std::strlen(name);
    // Entry 0 locates the names list itself, so the first name belongs to entry 1. In "a,b,c" the
    // name "b" is found with index 2. When a name is listed twice, the first one wins.
    uint32_t index = 1;
    for (const char* piece = list;; ++index) {
        const char* end = piece;
        while (*end != '\0' && *end != ',') ++end;
        if (static_cast<std::size_t>(end - piece) == nameLength &&
            std::memcmp(piece, name, nameLength) == 0) {
            const uint32_t offset = ReadTableEntry(record, index);
            return offset != 0 ? base + offset : nullptr;
        }
        if (*end == '\0') return nullptr;
        piece = end + 1;
    }
}

void DestroyRecord(ErrorInfo* info) { FreeRecord(info); }

ErrorInfo* CloneBytes(const ErrorInfo* info, std::size_t size) {
    unsigned char* bytes = AllocateRecord(size);
    if (bytes == nullptr) return nullptr;
    // A byte copy is enough for inline texts and values, since their offsets count from the
    // record's start and hold at the new address too.
    std::memcpy(bytes, info, size);
    auto* copy = reinterpret_cast<ErrorInfo*>(bytes);
    // The copied count and link belong to the original. Keeping Reason would leave a link for
    // which no reference is held.
    copy->RefCount = 1;
    copy->Reason = nullptr;
    return copy;
}

ErrorInfo* CloneSized(const ErrorInfo* info) {
    return CloneBytes(info, static_cast<const SizedRecord*>(info)->Size);
}

void WideText(const ErrorInfo* info, WString& text) {
    const auto* p = static_cast<const WChar*>(ResolveText(static_cast<const TextRecord*>(info)));
    if (p == nullptr)
        text.clear();
    else
        text.assign(p);
}

namespace {

const FieldRecord* AsFields(const ErrorInfo* info) { return static_cast<const FieldRecord*>(info); }

} // namespace

const char* FieldNames(const ErrorInfo* info) {
    const auto* base = reinterpret_cast<const char*>(info);
    return base + ReadTableEntry(AsFields(info), 0);
}

uint64_t FieldNumber(const ErrorInfo* info, const char* name) {
    // This stays 0 when the name is missing or its value is not of type 'N', because
    // FieldNumberValue then leaves it untouched.
    uint64_t number = 0;
    FieldNumberValue(FindFieldValue(AsFields(info), name), number);
    return number;
}

const WChar* FieldWString(const ErrorInfo* info, const char* name) {
    return FieldWStringValue(FindFieldValue(AsFields(info), name));
}

} // namespace Common::ErrorDetail
