// Conversion of file names between UTF-16 and native bytes. Native names that are not valid UTF-8
// keep each stray byte as a lone surrogate (U+DC80..U+DCFF), so every listed name converts back
// to the same bytes and can be opened or removed by the name the listing gave.
#pragma once

#include <string>

#include "core/types.h"

// False for a text that names no native path (a lone surrogate outside the byte range).
bool WideToNativePath(Common::WStringView wide, std::string& native);
Common::WString NativeToWidePath(const std::string& native);

// The bytes of a path or name for the system or the console: its native form, or its UTF-8 form
// when it names no native path.
std::string WideToNativeText(Common::WStringView wide);

// True when the text holds a byte that is no UTF-8 (a lone surrogate U+DC80..U+DCFF kept by
// NativeToWidePath).
bool HoldsNativeByte(Common::WStringView wide);
