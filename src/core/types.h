// Basic vocabulary shared by every library: wide text and the non-copyable base.
#pragma once

#include <string>
#include <string_view>

namespace Common {

// Wide text is UTF-16 on every platform (wchar_t is 32-bit on Linux and is not used).
using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

// A base that forbids copying; its only virtual operation is the destructor.
class NonCopyable {
public:
    NonCopyable() = default;
    virtual ~NonCopyable() = default;
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

} // namespace Common
