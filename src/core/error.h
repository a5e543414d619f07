// Common::Error, the one failure value of the programs: a handle to a reference-counted chain of
// error records, head first, each record holding its reason. An empty handle means success.
//
// Building an error never throws: when memory runs out, a static out-of-memory record stands in.
// Texts taken from the loaded message catalogue are referenced in place; other texts are copied
// into the record's own (single) allocation. Operating-system errors are attached as reasons and
// their text is looked up only when the error is formatted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/error_record.h"
#include "core/message_key.h"
#include "core/trace_location.h"
#include "core/types.h"

namespace Common {

// Module number of an error code.
constexpr uint32_t GetErrorModule(uint32_t code) { return code >> 16; }
constexpr uint32_t MakeErrorCode(uint32_t module, uint32_t number) {
    return module << 16 | (number & 0xFFFF);
}

// Codes of the core's own records.
inline constexpr uint32_t kSystemErrorCode = 0xFFF0;       // system value (HRESULT / NTSTATUS)
inline constexpr uint32_t kSecondSystemErrorCode = 0xFFF1; // second kind of outside system code
inline constexpr uint32_t kOutOfMemoryErrorCode = 0xFFF2;

// The name that every record answers for "$module": the program's build name, such as
// "kestrin_tool_release_31346". A program defines it by defining Common::kModuleBuildName; a
// program that does not gets the core's default ("kestrin_core_<model>_31346").
extern const char kModuleBuildName[];
const char* GetModuleBuildName() noexcept;

// One named field of a record made by MakeFieldError.
struct ErrorField {
    enum class Type : char { None = 0, String = 'A', WString = 'W', Number = 'N' };

    const char* Name = nullptr;
    Type Kind = Type::None;
    const char* Narrow = nullptr;
    const WChar* Wide = nullptr;
    uint64_t Number = 0;

    // A narrow text (copied). A null text makes a field with no value (formatted as 0x0).
    static ErrorField String(const char* name, const char* value) {
        return {name, value ? Type::String : Type::None, value, nullptr, 0};
    }
    // A wide text (copied).
    static ErrorField WideString(const char* name, const WChar* value) {
        return {name, value ? Type::WString : Type::None, nullptr, value, 0};
    }
    static ErrorField Unsigned(const char* name, uint64_t value) {
        return {name, Type::Number, nullptr, nullptr, value};
    }
    // A signed number, stored in two's complement (formatted as hexadecimal).
    static ErrorField Signed(const char* name, int64_t value) {
        return {name, Type::Number, nullptr, nullptr, static_cast<uint64_t>(value)};
    }
};

class Error {
public:
    // Success.
    constexpr Error() noexcept : m_head(nullptr) {}
    // A record without text; code 0 gives success.
    Error(const TraceLocation& location, uint32_t code) noexcept;
    // A record with a narrow text (each byte one character); code 0 gives success. The text is
    // copied unless it lies in the loaded message catalogue. A null text gives no text.
    Error(const TraceLocation& location, uint32_t code, const char* text) noexcept;
    // A record with a wide text, under the same copy-or-reference rule.
    Error(const TraceLocation& location, uint32_t code, const WChar* text) noexcept;
    Error(const TraceLocation& location, uint32_t code, const WString& text) noexcept
        : Error(location, code, text.c_str()) {}
    // A record whose text is the catalogue message `text` (referenced, never copied).
    Error(const TraceLocation& location, uint32_t code, MessageKey text) noexcept;

    // Takes one new reference to `head` (may be null).
    explicit Error(ErrorInfo* head) noexcept;

    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept : m_head(other.m_head) { other.m_head = nullptr; }
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    ~Error();

    // The head's code; 0 for success.
    uint32_t GetCode() const noexcept;
    // True for an empty error or a head with code 0.
    bool IsSuccess() const noexcept { return GetCode() == 0; }
    // The head's reason, sharing its records; empty when there is none.
    Error GetReason() const noexcept;
    // The part of `error`'s chain that starts at the first record with `code` (sharing the
    // records), or empty when no record has it.
    static Error FindCode(const Error& error, uint32_t code) noexcept;
    // The head record's own one-line text (empty for success).
    WString GetText() const;
    // The head record's location (all zero for success).
    TraceLocation GetLocation() const noexcept;
    // Named fields of the head record: null / 0 for success or an unknown name.
    const char* GetString(const char* name) const noexcept;
    const WChar* GetWString(const char* name) const noexcept;
    uint64_t GetNumber(const char* name) const noexcept;
    // The head record's comma-separated field names, null for success.
    const char* GetFieldNames() const noexcept;
    // The head record, or null.
    const ErrorInfo* GetInfo() const noexcept { return m_head; }

    // Makes `reason` the reason of this error's head, replacing an earlier reason. An empty error
    // becomes `reason`. A head shared with other copies is cloned first, so they keep the old
    // chain; when the clone cannot be made the reason is dropped.
    Error& AddReason(const Error& reason) noexcept;
    // Attach a system record (code 0xFFF0) as the reason. A Windows code is stored as an HRESULT
    // (0 and negative values unchanged, else (code & 0xFFFF) | 0x80070000); an NTSTATUS is stored
    // with bit 0x10000000 set.
    Error& AddWindowsError(uint32_t code) noexcept;
    Error& AddWindowsError(const TraceLocation& location, uint32_t code) noexcept;
    Error& AddHResult(int32_t hresult) noexcept;
    Error& AddNTStatus(int32_t status) noexcept;

    // The byte form of the whole chain; the caller frees it with delete[]. Null and size 0 when
    // memory runs out. Success gives the single byte 0x01.
    static unsigned char* Serialize(const Error& error, uint32_t& size) noexcept;
    // The chain rebuilt from its byte form, or the part of it that could be read. Never throws.
    static Error Deserialize(const void* bytes, std::size_t size) noexcept;

    // Adopts `head` without adding a reference (for record builders).
    static Error Adopt(ErrorInfo* head) noexcept;

private:
    ErrorInfo* m_head;
};

// A record with named fields, for the error kinds of the subsystems ("function,$module",
// "path,name,$module", "StatusCode,$module", ...). `text` may be null or a catalogue text. The
// field values are copied into the record; the names must be static texts. Field names, in
// their order, followed by "$module", are the record's field list. Code 0 gives success.
Error MakeFieldError(const TraceLocation& location, uint32_t code, const WChar* text,
                     std::initializer_list<ErrorField> fields) noexcept;
Error MakeFieldError(const TraceLocation& location, uint32_t code, MessageKey text,
                     std::initializer_list<ErrorField> fields) noexcept;

// The field that marks a record as the cause the run found for a failure: a wide text, the sentence
// that names what is wrong and what to do (the record's own text, or the part of it that says so).
// The report of a chain (FormatError) shows the chain's first cause, head first, on a line of its
// own above the chain, so that a reader meets it before the records of what failed in turn; the
// field itself is listed under no record, whose text holds the sentence already.
inline constexpr char kCauseField[] = "cause";

// A record whose text is the cause the run found (kCauseField holds the same text). Code 0 gives
// success.
Error MakeCauseError(const TraceLocation& location, uint32_t code, const WString& text) noexcept;

// The cause a chain names: the cause field of its first record that has one, head first; empty when
// none has.
WString FindCause(const Error& error);

// The static out-of-memory record (code 0xFFF2), which every builder answers when its allocation
// fails. It is never freed.
Error OutOfMemoryError() noexcept;

// An empty error in static storage, for operations that answer success by reference.
const Error& SuccessError() noexcept;

// Records: reference counting used by record kinds and handles.
void AddRef(ErrorInfo* info) noexcept;
void Release(ErrorInfo* info) noexcept;

// Text of the error as a report of the whole chain (see error_text.cc), the cause it names
// (FindCause) on the line above it unless the head's own line starts with it.
WString FormatError(const Error& error);
std::string FormatErrorUtf8(const Error& error);
// The same report with the trace level and channel shown under the head.
WString FormatError(const char* channel, int32_t level, const Error& error);
// The lines of the head record. `level` 0xFF and a null channel leave those lines out.
WString FormatErrorRecord(const Error& error, bool isHead, uint32_t level, const char* channel);
// "debug", "information", "warning", "error", "critical error" for 1..5 (low 8 bits), else the
// decimal number.
WString GetTraceLevelName(uint32_t level);

// The process-wide copy of `text` (interned names of deserialized records); equal texts answer
// one pointer. Null when the copy cannot be made.
const char* InternName(const char* text) noexcept;

} // namespace Common
