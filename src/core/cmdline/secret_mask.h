// Command lines shown to the user or written to a log with their secrets hidden: the value of a
// registration token ("t") or password ("p") option becomes "***", and a proxy option ("x") keeps
// everything but the proxy password. Both programs show command lines through these functions.
#pragma once

#include <string>
#include <vector>

namespace Common {

// The proxy text with its password hidden: from the user's first colon to the last "@" before the
// host, whatever the password holds (";", "://", "@", "=", escapes), since a proxy takes the user
// name up to its first colon and all the rest for the password. The user starts after an optional
// list key ("http=", "https=") and an optional scheme ("http://"). A text with no colon before its
// last "@" holds no password and is answered as it is. Where a list of proxies holds credentials
// the hidden stretch runs from the first colon to the last "@" of the whole list: a password may
// hold the ";" that separates entries, so no entry boundary inside it is trusted.
std::string MaskProxyCredentials(const std::string& proxy);

// The argument with the value of a "t" or "p" option, or the password of an "x" option, hidden
// (also in the forms the tool refuses: any case, "--" or "/-" before the key, ":" or "=" after
// it, a longer key beginning with the option's letter).
std::string MaskSecretArgument(const std::string& argument);

// Every argument masked; a "t", "p" or "x" option without a value also hides the argument after
// it, which then stands for the value ("-p secret", "-p= secret").
std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& arguments);

} // namespace Common
