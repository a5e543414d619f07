// The byte form of an error chain (an external format, exchanged with outside libraries):
//
//   0x01, then one record per error record, head first:
//     code (int32 LE, never 0), location id (uint64 LE), text (UTF-8, zero byte),
//     field entries (name, zero byte, type byte, value), 0x00.
//   Types: 'A' narrow text + zero byte, 'W' wide text as UTF-8 + zero byte, 'N' uint64 LE.
//   "$file" 'A', "$func" 'A' and "$line" 'N' carry the location after the named fields.
//
// Reading is bounds-checked throughout: bad input yields the records read before it.
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_internal.h"
#include "core/text_conversion.h"
#include "platform/std_mutex.h"

namespace Common {

using namespace ErrorDetail;

namespace {

// The deserialized kind: only what the byte form held.
const char* StoredString(const ErrorInfo* info, const char* name) {
    return FieldStringValue(FindFieldValue(static_cast<const FieldRecord*>(info), name));
}
const ErrorInfoOps kDeserializedOps = {DestroyRecord, CloneSized,   WideText,  FieldNumber,
                                       StoredString,  FieldWString, FieldNames};

} // namespace

// Interned names -----------------------------------------------------------------------------

namespace {

struct NameLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// The names of deserialized locations; made before main, freed with every text at exit.
class InternedNames : public NonCopyable {
public:
    ~InternedNames() override {
        for (const char* name : m_names) delete[] name;
    }

    const char* Intern(const char* text) noexcept {
        try {
            Platform::StdMutexLock guard(m_lock);
            auto found = m_names.find(text);
            if (found != m_names.end()) return *found;
            const std::size_t length = std::strlen(text) + 1;
            char* copy = new (std::nothrow) char[length];
            if (copy == nullptr) return nullptr;
            std::memcpy(copy, text, length);
            try {
                m_names.insert(copy);
            } catch (...) {
                delete[] copy;
                return nullptr;
            }
            return copy;
        } catch (...) {
            return nullptr;
        }
    }

private:
    Platform::StdMutex m_lock;
    std::set<const char*, NameLess> m_names GUARDED_BY(m_lock);
};

InternedNames gInternedNames;

} // namespace

const char* InternName(const char* text) noexcept {
    if (text == nullptr) return nullptr;
    return gInternedNames.Intern(text);
}

// Writing --------------------------------------------------------------------------------------

namespace {

class Buffer {
public:
    virtual ~Buffer() = default;
    // Appends `size` bytes (zero bytes when data is null); false when memory runs out.
    virtual bool Write(const void* data, std::size_t size) = 0;
    virtual void WriteAt(std::size_t offset, const void* data, std::size_t size) = 0;
    virtual std::size_t GetSize() const = 0;
};

// One new[] array; grows to the larger of the needed size and 1.5 times the old capacity. When
// growing fails it frees its array and becomes empty.
class DynamicBuffer : public Buffer, public NonCopyable {
public:
    ~DynamicBuffer() override { delete[] m_data; }

    bool Write(const void* data, std::size_t size) override {
        if (size > m_capacity - m_size) {
            const std::size_t needed = m_size + size;
            const std::size_t grown = m_capacity + m_capacity / 2;
            const std::size_t capacity = needed > grown ? needed : grown;
            auto* bigger = new (std::nothrow) unsigned char[capacity];
            if (bigger == nullptr) {
                delete[] m_data;
                m_data = nullptr;
                m_size = m_capacity = 0;
                return false;
            }
            if (m_size != 0) std::memcpy(bigger, m_data, m_size);
            delete[] m_data;
            m_data = bigger;
            m_capacity = capacity;
        }
        if (data != nullptr)
            std::memcpy(m_data + m_size, data, size);
        else
            std::memset(m_data + m_size, 0, size);
        m_size += size;
        return true;
    }

    void WriteAt(std::size_t offset, const void* data, std::size_t size) override {
        if (offset <= m_size && size <= m_size - offset) std::memcpy(m_data + offset, data, size);
    }

    std::size_t GetSize() const override { return m_size; }

    // Hands the array to the caller.
    unsigned char* Release() {
        unsigned char* data = m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return data;
    }

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

struct LittleEndian {
    explicit LittleEndian(uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    unsigned char bytes[8];
};

bool WriteLe(Buffer& out, uint64_t value, int bytes) {
    return out.Write(LittleEndian(value).bytes, static_cast<std::size_t>(bytes));
}

bool WriteText(Buffer& out, const char* text) { return out.Write(text, std::strlen(text) + 1); }

bool WriteField(Buffer& out, const char* name, char type, const void* value, std::size_t size) {
    return WriteText(out, name) && out.Write(&type, 1) && out.Write(value, size);
}

bool WriteRecord(Buffer& out, const ErrorInfo* info) {
    WString text;
    info->Ops->GetText(info, text);
    std::string utf8;
    ConvertUnicodeToUtf8(utf8, text.c_str(), static_cast<ptrdiff_t>(text.size()));
    if (!WriteLe(out, info->Code, 4) || !WriteLe(out, info->Location.Id, 8) || !WriteText(out, utf8.c_str()))
        return false;
    const char* names = info->Ops->GetFieldNames(info);
    std::string name;
    for (const char* p = names != nullptr ? names : "";; ++p) {
        if (*p != ',' && *p != '\0') {
            name.push_back(*p);
            continue;
        }
        if (!name.empty()) {
            bool written;
            if (const char* narrow = info->Ops->GetString(info, name.c_str())) {
                written = WriteField(out, name.c_str(), 'A', narrow, std::strlen(narrow) + 1);
            } else if (const WChar* wide = info->Ops->GetWString(info, name.c_str())) {
                std::string value;
                ConvertUnicodeToUtf8(value, wide);
                written = WriteField(out, name.c_str(), 'W', value.c_str(), value.size() + 1);
            } else {
                written = WriteField(out, name.c_str(), 'N',
                                     LittleEndian(info->Ops->GetNumber(info, name.c_str())).bytes, 8);
            }
            if (!written) return false;
            name.clear();
        }
        if (*p == '\0') break;
    }
    const TraceLocation& location = info->Location;
    if (location.File != nullptr &&
        !WriteField(out, "$file", 'A', location.File, std::strlen(location.File) + 1))
        return false;
    if (location.Function != nullptr &&
        !WriteField(out, "$func", 'A', location.Function, std::strlen(location.Function) + 1))
        return false;
    if (location.Line != 0) {
        if (!WriteField(out, "$line", 'N', LittleEndian(static_cast<uint32_t>(location.Line)).bytes, 8))
            return false;
    }
    const unsigned char end = 0;
    return out.Write(&end, 1);
}

} // namespace

unsigned char* Error::Serialize(const Error& error, uint32_t& size) noexcept {
    size = 0;
    try {
        DynamicBuffer out;
        const unsigned char version = 0x01;
        if (!out.Write(&version, 1)) return nullptr;
        for (const ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
            if (!WriteRecord(out, info)) return nullptr;
        if (out.GetSize() > UINT32_MAX) return nullptr;
        size = static_cast<uint32_t>(out.GetSize());
        return out.Release();
    } catch (...) { // a conversion that ran out of memory
        size = 0;
        return nullptr;
    }
}

// Reading --------------------------------------------------------------------------------------

namespace {

uint64_t ReadLe(const unsigned char* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
    return value;
}

// Position of the next zero byte at or after `from`, or `size` when there is none.
std::size_t FindZero(const unsigned char* bytes, std::size_t from, std::size_t size) {
    const void* zero = from < size ? std::memchr(bytes + from, 0, size - from) : nullptr;
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) : size;
}

enum class Reserved { None, File, Function, Line };

Reserved ReservedEntry(const char* name, unsigned char type) {
    if (std::strcmp(name, "$file") == 0 && type == 'A') return Reserved::File;
    if (std::strcmp(name, "$func") == 0 && type == 'A') return Reserved::Function;
    if (std::strcmp(name, "$line") == 0 && type == 'N') return Reserved::Line;
    return Reserved::None;
}

struct ParsedField {
    const char* name;
    unsigned char type;
    const unsigned char* value; // 'A': bytes + zero; 'N': 8 bytes
    std::size_t valueSize;      // 'A': with the zero byte
    WString wide;               // 'W': converted
    Reserved reserved;
};

// Reads one record at `pos`; answers the new record (count `initialCount`) and moves `pos`
// behind it, or answers null when the record is malformed or memory runs out.
ErrorInfo* ReadRecord(const unsigned char* bytes, std::size_t size, std::size_t& pos, int32_t initialCount) {
    const auto code = static_cast<uint32_t>(ReadLe(bytes + pos, 4));
    const uint64_t id = ReadLe(bytes + pos + 4, 8);
    std::size_t at = pos + 12;
    const std::size_t textEnd = FindZero(bytes, at, size);
    if (textEnd >= size) return nullptr;
    WString text;
    if (!ConvertUtf8ToUnicode(text, reinterpret_cast<const char*>(bytes + at),
                              static_cast<ptrdiff_t>(textEnd - at)))
        return nullptr;
    at = textEnd + 1;

    // First pass: check every entry and collect the ordinary fields.
    std::vector<ParsedField> fields;
    std::size_t namesBytes = 1;
    std::size_t ordinary = 0;
    for (;;) {
        if (at >= size) return nullptr;
        if (bytes[at] == 0) {
            ++at;
            break;
        }
        const std::size_t nameEnd = FindZero(bytes, at, size);
        if (nameEnd + 1 >= size) return nullptr; // the zero byte and a type byte must follow
        ParsedField field{};
        field.name = reinterpret_cast<const char*>(bytes + at);
        field.type = bytes[nameEnd + 1];
        std::size_t valueAt = nameEnd + 2;
        switch (field.type) {
        case 'A':
        case 'W': {
            const std::size_t valueEnd = FindZero(bytes, valueAt, size);
            if (valueEnd >= size) return nullptr;
            field.value = bytes + valueAt;
            field.valueSize = valueEnd - valueAt + 1;
            if (field.type == 'W' &&
                !ConvertUtf8ToUnicode(field.wide, reinterpret_cast<const char*>(field.value),
                                      static_cast<ptrdiff_t>(valueEnd - valueAt)))
                return nullptr;
            at = valueEnd + 1;
            break;
        }
        case 'N':
            if (size - valueAt < 8) return nullptr;
            field.value = bytes + valueAt;
            field.valueSize = 8;
            at = valueAt + 8;
            break;
        default: return nullptr;
        }
        field.reserved = ReservedEntry(field.name, field.type);
        if (field.reserved == Reserved::None) {
            // Names are joined by commas in the record; a name holding one cannot be stored.
            if (std::strchr(field.name, ',') != nullptr) return nullptr;
            namesBytes +=
                nameEnd - static_cast<std::size_t>(field.name - reinterpret_cast<const char*>(bytes)) + 1;
            ++ordinary;
        }
        fields.push_back(std::move(field));
    }

    // Second pass: one allocation holding the header, the offset table, the text, the names
    // list and the values.
    std::size_t total =
        kFieldTableOffset + 4 * (ordinary + 1) + (text.size() + 1) * sizeof(WChar) + namesBytes;
    for (const ParsedField& field : fields) {
        if (field.reserved != Reserved::None) continue;
        total +=
            FieldValueSpace(field.type == 'W' ? (field.wide.size() + 1) * sizeof(WChar) : field.valueSize);
    }
    if (total > UINT32_MAX) return nullptr;
    unsigned char* record = AllocateRecord(total);
    if (record == nullptr) return nullptr;
    std::memset(record, 0, total);
    auto* info = reinterpret_cast<FieldRecord*>(record);
    InitHeader(info, code, &kDeserializedOps, TraceLocation{id, nullptr, nullptr, 0});
    info->RefCount = initialCount;
    info->Size = static_cast<uint32_t>(total);
    std::size_t out = kFieldTableOffset + 4 * (ordinary + 1);
    info->Text = out;
    std::memcpy(record + out, text.c_str(), (text.size() + 1) * sizeof(WChar));
    out += (text.size() + 1) * sizeof(WChar);
    WriteTableEntry(record, 0, out);
    bool first = true;
    for (const ParsedField& field : fields) {
        if (field.reserved != Reserved::None) continue;
        if (!first) record[out++] = ',';
        first = false;
        const std::size_t length = std::strlen(field.name);
        std::memcpy(record + out, field.name, length);
        out += length;
    }
    record[out++] = 0;
    std::size_t index = 1;
    for (const ParsedField& field : fields) {
        switch (field.reserved) {
        case Reserved::File:
            info->Location.File = InternName(reinterpret_cast<const char*>(field.value));
            continue;
        case Reserved::Function:
            info->Location.Function = InternName(reinterpret_cast<const char*>(field.value));
            continue;
        case Reserved::Line:
            info->Location.Line = static_cast<int32_t>(static_cast<uint32_t>(ReadLe(field.value, 8)));
            continue;
        case Reserved::None: break;
        }
        if (field.type == 'W')
            out = PutFieldValue(record, index, out, 'W', field.wide.c_str(),
                                (field.wide.size() + 1) * sizeof(WChar));
        else
            out = PutFieldValue(record, index, out, static_cast<char>(field.type), field.value,
                                field.valueSize);
        ++index;
    }
    pos = at;
    return info;
}

} // namespace

Error Error::Deserialize(const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || size < 1 || bytes[0] != 0x01) return Error();
    ErrorInfo* head = nullptr;
    ErrorInfo* last = nullptr;
    std::size_t pos = 1;
    try {
        while (size - pos >= 12) {
            if (ReadLe(bytes + pos, 4) == 0) break;
            ErrorInfo* record = ReadRecord(bytes, size, pos, head == nullptr ? 0 : 1);
            if (record == nullptr) break;
            if (head == nullptr)
                head = record;
            else
                last->Reason = record;
            last = record;
        }
    } catch (...) { // memory ran out while converting: keep what was read
    }
    return Error(head);
}

} // namespace Common
