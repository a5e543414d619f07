// The command-line tokenizer: splits one command-line text into tokens by the quoting rules of
// the system's C runtime, optionally also honouring single quotes and backslash escapes.
//
// Mode 0: blanks and tabs separate tokens; double quotes group; 2n backslashes before a double
// quote give n backslashes and a quote that opens or closes, 2n+1 give n backslashes and a
// literal double quote; backslashes elsewhere are literal. Inside a quoted section, a closing
// quote directly followed by an opening one puts that quote character into the token.
// Mode 1: mode 0 plus single quotes (grouping; nothing is special inside them) and backslash
// escapes (a backslash outside quotes takes the next character literally; inside double quotes
// only before a backslash or a double quote).
#pragma once

#include <cstdint>
#include <memory>

#include "core/cmdline/cmdline.h"
#include "core/types.h"

namespace Common {

inline constexpr uint32_t kTokenizeWindows = 0;
inline constexpr uint32_t kTokenizeWithEscapes = 1;

// The tokens of `text` in order. Throws Common::Error code 10 "Failed to parse command line."
// for a quoted section without its closing quote, or (mode 1) a text ending inside an escape.
std::unique_ptr<TokenEnumerator> TokenizeCommandLine(const WString& text, uint32_t mode);

} // namespace Common
