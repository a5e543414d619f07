/*
 * Converts names between UTF-16 and bytes so that bytes survive a round trip even when they are
 * not UTF-8. The two directions depend on each other: the decoder stores a bad byte b as the unit
 * 0xDC00 + b, and the encoder turns such a unit back into that one byte. Changing the range on one
 * side breaks names produced by the other.
 */
#include "file/path_codec.h"

#include "core/text_conversion.h"

// On failure `native` keeps what was converted before the bad unit, so callers must discard it. A
// NUL passes through as a zero byte.
bool WideToNativePath(Common::WStringView wide, std::string& native) {
    native.clear();
    native.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
                ++i;
            } else {
                return false;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // The byte 0xE9 kept as 0xDCE9 comes back as 0xE9. Units below 0xDC80 would stand for
            // ASCII, which the decoder never stores this way.
            if (c < 0xDC80 || c > 0xDCFF) return false;
            native += static_cast<char>(c - 0xDC00);
            continue;
        }
        if (c < 0x80) {
            native += static_cast<char>(c);
        } else if (c < 0x800) {
            native += static_cast<char>(0xC0 | (c >> 6));
            native += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            native += static_cast<char>(0xE0 | (c >> 12));
            native += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            native += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            native += static_cast<char>(0xF0 | (c >> 18));
            native += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            native += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            native += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

Common::WString NativeToWidePath(const std::string& native) {
    Common::WString wide;
    wide.reserve(native.size());
    const auto* s = reinterpret_cast<const unsigned char*>(native.data());
    const size_t n = native.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        uint32_t c = 0;
        size_t len = 0;
        if (b < 0x80) {
            c = b;
            // Continuation bytes, C0, C1 and F5 upwards match no branch, leave `len` at 0 and
            // count as stray.
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            len = 4;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
        if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                   (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            wide += static_cast<Common::WChar>(0xDC00 + b);
            // One byte is consumed, not the whole sequence, so what follows is decoded afresh: E2
            // 41 gives 0xDCE2 and then "A".
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            wide += static_cast<Common::WChar>(0xD800 + (c >> 10));
            wide += static_cast<Common::WChar>(0xDC00 + (c & 0x3FF));
        } else {
            wide += static_cast<Common::WChar>(c);
        }
        i += len;
    }
    return wide;
}

std::string WideToNativeText(Common::WStringView wide) {
    std::string native;
    if (!WideToNativePath(wide, native)) {
        // Drops the part converted before the failure, so the fallback starts from an empty
        // string.
        native.clear();
        Common::ConvertUnicodeToUtf8(native, wide.data(), static_cast<ptrdiff_t>(wide.size()));
    }
    return native;
}

bool HoldsNativeByte(Common::WStringView wide) {
    for (size_t i = 0; i < wide.size(); ++i) {
        const Common::WChar c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            // The low half of a real pair can fall in the stray-byte range: U+10080 is D800 DC80,
            // and must not count as a byte.
            ++i; // a pair: one character
            continue;
        }
        if (c >= 0xDC80 && c <= 0xDCFF) return true;
    }
    return false;
}
