// Conversion of file names between UTF-16 and native bytes. Native names that are not valid UTF-8
// keep each stray byte as a lone surrogate (U+DC80..U+DCFF), so every listed name converts back
// to the same bytes and can be opened or removed by the name the listing gave.
#pragma once

#include <string>

#include "core/types.h"

// False for a text that names no native path (a lone surrogate outside the byte range).
bool WideToNativePath(Common::WStringView wide, std::string& native);
Common::WString NativeToWidePath(const std::string& native);
