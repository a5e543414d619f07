// A value that may be absent; reading an absent value is an error of its own.
#pragma once

#include <utility>

#include "cloud/account_errors.h"
#include "core/error.h"
#include "messages/message_keys.h"

namespace Core {

template <class T>
class Optional {
public:
    Optional() = default;
    Optional(T value) : m_present(true), m_value(std::move(value)) {}

    bool IsPresent() const { return m_present; }
    // The value; throws 0xAC0001 "The optional value is null." when there is none.
    const T& Get() const {
        if (!m_present)
            throw Common::Error(TRACE_LOCATION_NAMED("Core::Optional::Get"),
                                Backup::Online::Errors::kOptionalNull, Msg::AccountOptionalNull);
        return m_value;
    }

private:
    bool m_present = false;
    T m_value{};
};

} // namespace Core
