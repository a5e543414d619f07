// The credential prompts. They ask on the controlling terminal (never standard input, which a
// launcher may have given the null device): a caption, a message, the fixed user name, then the
// secret with echo off. The terminal is restored on every way out, also when a signal ends the
// program at the prompt or stops it (Ctrl+Z); a stopped prompt that is continued goes on with
// echo off again.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"

namespace Tool {

// The longest user name and secret, in UTF-8 bytes (without the terminator).
inline constexpr std::size_t kMaxPromptUserName = 513;
inline constexpr std::size_t kMaxPromptSecret = 256;

struct PromptTexts {
    std::string Caption;
    std::string Message;
    std::string UserName;
};

// Shows the prompt and reads the secret. Answers 0 with the secret, 1223 when the input ended
// (Ctrl+D) before a line end, 995 as soon as the run is asked to stop (Ctrl+C), 50 when there is
// no controlling terminal, 87 for a user name that does not fit, or another Windows code for an
// I/O failure. Input past kMaxPromptSecret bytes is
// not kept.
uint32_t PromptForSecret(const PromptTexts& texts, std::string& secret);

// Overwrites the secret's bytes (stores the compiler keeps) and empties it.
void WipeSecret(std::string& secret);
void WipeSecret(Common::WString& secret);

// The line a prompt without a terminal adds to its error (0x640001 with 50 as reason), for `what`
// it asks ("password", "second-factor code"): where it must be typed, and the token that needs no
// prompt.
std::string NoTerminalText(const char* what);

// The account password for `login` (as typed). Throws 0x64000E (cancelled) or 0x640001 with the
// prompt's code as reason, or the stop's error (Common::kErrorStopRequested) when the run is asked
// to stop. Without a terminal, the line of NoTerminalText is logged (level 4) before the error is
// thrown.
Common::WString AskPassword(const Common::WString& login);
// The six-digit code of the authenticator app; fails as AskPassword does.
Common::WString Ask2FaCode();

} // namespace Tool
