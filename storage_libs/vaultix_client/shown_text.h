// Text of the server's or of a certificate's as the client hands it on (a failure message, the
// names of a refused certificate): UTF-8 without a control character, cut between characters.
#pragma once

#include <cstddef>
#include <openssl/x509.h>
#include <string>
#include <string_view>

#include "private/vxs_private.h"

namespace vaultix {

// Each well-formed UTF-8 character of `text` that is no control (C0, DEL, or C1: U+0080 to
// U+009F), no bidirectional control (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) and no
// line or paragraph separator (U+2028, U+2029) is kept; every other byte (such a character's, or one
// of an overlong form, a surrogate, a stray or missing continuation byte) becomes `replacement`.
// At most `most` bytes: the text is cut before the first character that does not fit whole. The
// same rule as the program's own for a peer's text (src/core/printable_text.h), of which the
// libraries, built apart, keep this copy.
std::string ShownText(std::string_view text, std::size_t most, char replacement);

// A certificate name in RFC 2253 form as ShownText shows it ('?' for each byte of a control or of
// malformed UTF-8), at most 1023 bytes; empty for none.
std::string NameText(const X509_NAME* name);

// Sets the call's failure message: the text as ShownText shows it with a blank for each byte of a
// control or of malformed UTF-8, cut to the message's array.
void SetMessage(vxs_call* call, const std::string& text);

} // namespace vaultix
