// Record layouts and the building blocks of the record kinds, shared by the error code (error.cc,
// error_serialize.cc). Not for use outside the core's error code and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error_record.h"
#include "core/trace_location.h"
#include "core/types.h"

namespace Common::ErrorDetail {

// The system kind: an HRESULT, or an NTSTATUS with bit 0x10000000 set.
struct SystemRecord : ErrorInfo {
    int32_t Value;
};

// Every other kind starts with its total byte size; Clone copies exactly this many bytes. The
// plain kind ends here.
struct SizedRecord : ErrorInfo {
    uint32_t Size;
};

// Kinds with a text: 0 = no text; below Size = offset of an inline text from the record's start;
// any other value = the address of a text in a loaded message catalogue.
struct TextRecord : SizedRecord {
    uint64_t Text;
};

// Field records (the named-field kind and the deserialized kind): a TextRecord followed by a
// table of 32-bit offsets from the record's start, one more entry than there are fields (entry
// 0 locates the comma-separated names list, entry i the value of the i-th name; 0 = no value),
// the UTF-16 text, the names list and the values, each its type byte ('A', 'W', 'N') followed by
// the value. Wide values start at even offsets (a padding byte may precede the type byte).
struct FieldRecord : TextRecord {};

constexpr uint32_t kFieldTableOffset = sizeof(TextRecord);

inline uint32_t ReadTableEntry(const FieldRecord* record, uint32_t index) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(record) + kFieldTableOffset + 4 * index, 4);
    return value;
}

// Reference of a text: inline offset or catalogue address.
inline const void* ResolveText(const TextRecord* record) {
    if (record->Text == 0) return nullptr;
    if (record->Text < record->Size) return reinterpret_cast<const unsigned char*>(record) + record->Text;
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(record->Text));
}

// A system message as a record text: carriage returns removed, one final line feed removed, and
// a final full stop removed when the text is a single line.
void TrimSystemMessage(WString& text);

// Writes table entry `index` of a field record.
inline void WriteTableEntry(unsigned char* record, std::size_t index, std::size_t offset) {
    const auto value = static_cast<uint32_t>(offset);
    std::memcpy(record + kFieldTableOffset + 4 * index, &value, 4);
}

// Bytes a value of `size` bytes takes in a field record, the type byte and a possible padding
// byte included.
constexpr std::size_t FieldValueSpace(std::size_t size) { return 2 + size; }

// Puts one value of a field record at offset `at` (its type byte, then `size` bytes, a wide
// value at an even offset) and records it in table entry `index`; answers the offset behind it.
inline std::size_t PutFieldValue(unsigned char* record, std::size_t index, std::size_t at, char type,
                                 const void* value, std::size_t size) {
    if (type == 'W' && at % 2 == 0) ++at;
    WriteTableEntry(record, index, at);
    record[at++] = static_cast<unsigned char>(type);
    std::memcpy(record + at, value, size);
    return at + size;
}

// Looks a name up in a field record: the value's type byte, or null.
const unsigned char* FindFieldValue(const FieldRecord* record, const char* name);

// A value found by FindFieldValue, read as its type: null (or false) for a missing value or one
// of another type.
inline const char* FieldStringValue(const unsigned char* value) {
    return value != nullptr && *value == 'A' ? reinterpret_cast<const char*>(value + 1) : nullptr;
}
inline const WChar* FieldWStringValue(const unsigned char* value) {
    return value != nullptr && *value == 'W' ? reinterpret_cast<const WChar*>(value + 1) : nullptr;
}
inline bool FieldNumberValue(const unsigned char* value, uint64_t& number) {
    if (value == nullptr || *value != 'N') return false;
    std::memcpy(&number, value + 1, 8);
    return true;
}

// Operations the kinds share (entries of their ErrorInfoOps tables).
void DestroyRecord(ErrorInfo* info);
// Clone of a record that starts with its size (SizedRecord): the same bytes, count 1, no reason.
ErrorInfo* CloneSized(const ErrorInfo* info);
// The same clone of the first `size` bytes of a record.
ErrorInfo* CloneBytes(const ErrorInfo* info, std::size_t size);
// The text of a text record holding a wide text.
void WideText(const ErrorInfo* info, WString& text);
// Field records: the names list, and the number and wide text stored under a name.
const char* FieldNames(const ErrorInfo* info);
uint64_t FieldNumber(const ErrorInfo* info, const char* name);
const WChar* FieldWString(const ErrorInfo* info, const char* name);

// Allocation of a record (one block); null when memory runs out.
unsigned char* AllocateRecord(std::size_t size) noexcept;
void FreeRecord(ErrorInfo* info) noexcept;

// Fills the common header of a new record (count 0, no reason).
void InitHeader(ErrorInfo* info, uint32_t code, const ErrorInfoOps* ops, const TraceLocation& location);

} // namespace Common::ErrorDetail
