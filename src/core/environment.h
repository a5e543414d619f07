// The process environment as wide texts (names and values are UTF-8 in the environment).
#pragma once

#include "core/types.h"

namespace Common {

// The variable's value; empty when it is not set.
WString GetEnvironmentVariable(const WString& name);

// Sets the variable; an empty value removes it. False when the name is not acceptable (empty,
// or holding "=").
bool SetEnvironmentVariable(const WString& name, const WString& value);

} // namespace Common
