// The source location of an error or trace event, and TRACE_LOCATION, which makes one for the
// place where it is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// Passed by value. A location whose fields are all zero stands for "no location".
struct TraceLocation {
    // A constant per source file plus the line: locations of one file differ only by their line.
    uint64_t Id = 0;
    // Source file path relative to the source tree (static storage), or null.
    const char* File = nullptr;
    // Qualified function name such as "Common::Error::AddHResult" (static storage), or null.
    const char* Function = nullptr;
    int32_t Line = 0;

    constexpr bool IsEmpty() const { return Id == 0 && File == nullptr && Function == nullptr && Line == 0; }
};

namespace TraceLocationDetail {

// FNV-1a of the file name with the low 20 bits cleared, so that adding a line number never
// carries into the part that tells files apart.
constexpr uint64_t FileId(const char* file) {
    uint64_t hash = 14695981039346656037ull;
    for (; *file != '\0'; ++file) {
        hash ^= static_cast<unsigned char>(*file);
        hash *= 1099511628211ull;
    }
    hash &= ~uint64_t{0xFFFFF};
    return hash == 0 ? uint64_t{1} << 20 : hash;
}

// A fixed-size text usable as a template argument.
template <std::size_t N>
struct FixedName {
    char Text[N] = {};
    constexpr FixedName() = default;
    constexpr FixedName(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) Text[i] = text[i];
    }
};

constexpr bool IsSpace(char c) { return c == ' '; }

constexpr bool EndsWithAt(const char* text, std::size_t end, const char* word) {
    std::size_t length = 0;
    while (word[length] != '\0') ++length;
    if (end < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (text[end - length + i] != word[i]) return false;
    return true;
}

// Reduces a compiler's full function signature ("void Common::Error::AddHResult(int32_t)",
// "T Foo<T>::Get() const [with T = int]") to the qualified name ("Common::Error::AddHResult",
// "Foo<T>::Get").
template <std::size_t N>
constexpr FixedName<N> TrimFunctionName(const FixedName<N>& full) {
    const char* text = full.Text;
    std::size_t end = 0;
    while (end + 1 < N && text[end] != '\0') ++end;
    // Drop " [with T = ...]".
    for (std::size_t i = 0; i + 6 < end; ++i) {
        if (text[i] == ' ' && text[i + 1] == '[' && text[i + 2] == 'w' && text[i + 3] == 'i' &&
            text[i + 4] == 't' && text[i + 5] == 'h' && text[i + 6] == ' ') {
            end = i;
            break;
        }
    }
    // Drop trailing qualifiers (" const", " noexcept", "&", ...) up to the parameter list.
    std::size_t close = end;
    while (close > 0 && text[close - 1] != ')') {
        if (text[close - 1] == '>') {
            close = 0;
            break;
        } // a lambda or a template: no list
        --close;
    }
    std::size_t nameEnd = end;
    if (close > 0) {
        int depth = 0;
        std::size_t i = close;
        while (i > 0) {
            --i;
            if (text[i] == ')')
                ++depth;
            else if (text[i] == '(' && --depth == 0)
                break;
        }
        // "operator()" keeps its own parentheses.
        if (EndsWithAt(text, i, "operator()"))
            nameEnd = i;
        else if (i > 0 || text[0] == '(')
            nameEnd = i;
    }
    // The name starts after the last blank outside brackets ("void ", "const Foo& ").
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < nameEnd; ++i) {
        const char c = text[i];
        if (c == '<' || c == '(' || c == '[')
            ++depth;
        else if ((c == '>' || c == ')' || c == ']') && depth > 0)
            --depth;
        else if (depth == 0 && IsSpace(c) && !EndsWithAt(text, i, "operator"))
            start = i + 1;
    }
    FixedName<N> out;
    std::size_t o = 0;
    for (std::size_t i = start; i < nameEnd && o + 1 < N; ++i) out.Text[o++] = text[i];
    out.Text[o] = '\0';
    return out;
}

// A function that answers a function pointer prints as "R (* Name(params))(params)": trim the
// inner "Name(params)" once more.
template <std::size_t N>
constexpr FixedName<N> TrimFunctionNameFully(const FixedName<N>& full) {
    FixedName<N> once = TrimFunctionName(full);
    if (once.Text[0] != '(') return once;
    FixedName<N> inner;
    std::size_t i = 1, o = 0, last = 0;
    while (i < N && (once.Text[i] == '*' || once.Text[i] == '&' || once.Text[i] == ' ')) ++i;
    for (std::size_t j = i; j < N && once.Text[j] != '\0'; ++j)
        if (once.Text[j] == ')') last = j;
    for (; i < last && o + 1 < N; ++i) inner.Text[o++] = once.Text[i];
    inner.Text[o] = '\0';
    return TrimFunctionName(inner);
}

template <FixedName Full>
struct FunctionName {
    static constexpr FixedName<sizeof(Full.Text)> Trimmed = TrimFunctionNameFully(Full);
    static constexpr const char* Value = Trimmed.Text;
};

template <uint64_t Value>
struct FileIdConstant {
    static constexpr uint64_t Id = Value;
};

} // namespace TraceLocationDetail
} // namespace Common

// The location of the place where it is written, inside a function.
#define TRACE_LOCATION                                                                                       \
    (::Common::TraceLocation{                                                                                \
        ::Common::TraceLocationDetail::FileIdConstant<::Common::TraceLocationDetail::FileId(__FILE__)>::Id + \
            static_cast<uint64_t>(__LINE__),                                                                 \
        __FILE__,                                                                                            \
        ::Common::TraceLocationDetail::FunctionName<::Common::TraceLocationDetail::FixedName<sizeof(         \
            __PRETTY_FUNCTION__)>(__PRETTY_FUNCTION__)>::Value,                                              \
        static_cast<int32_t>(__LINE__)})

// A location with an explicit function name, for places whose name is part of a contract.
#define TRACE_LOCATION_NAMED(function)                                                                       \
    (::Common::TraceLocation{                                                                                \
        ::Common::TraceLocationDetail::FileIdConstant<::Common::TraceLocationDetail::FileId(__FILE__)>::Id + \
            static_cast<uint64_t>(__LINE__),                                                                 \
        __FILE__, function, static_cast<int32_t>(__LINE__)})
