// Command lines and addresses shown to the user or written to a log with their secrets hidden: the
// value of a registration token ("t") or password ("p") option becomes "***", a proxy option ("x")
// keeps everything but the proxy password, a REST host option ("h") everything but the password
// of its address. The launcher shows the tool's command line through these functions (the tool
// shows none), and the transport shows the addresses it reaches through UrlWithoutUserInfo.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Common {

// The proxy text with its password hidden: from the user's first colon to the last "@" before the
// host, whatever the password holds (";", "://", "@", "=", escapes), since a proxy takes the user
// name up to a colon and all the rest for the password. The user starts after an optional list
// key ("http=", "https=") and an optional scheme ("http://"), each a letter followed by letters and
// digits. A text with no colon before its last "@" holds no password and is answered as it is.
// Where a list of proxies holds credentials the hidden stretch runs from the first colon to the
// last "@" of the whole list: a password may hold the ";" that separates entries, so no entry
// boundary inside it is trusted.
std::string MaskProxyCredentials(const std::string& proxy);

// The address as the user typed it ("[scheme://][user[:password]@]host[:port][/path]") with the
// password of its user information hidden, from the first colon of the user information to its
// end, read as the tool reads the REST host (Common::ReadAuthority with any character in the user
// information: it ends at the last "@", "#", "?" and "/" before it included). Answered as it is
// without one.
std::string MaskUrlCredentials(const std::string& url);

// The URL (as libcurl reads it, its user information escaped) without its user information
// ("https://user:password@host/path" becomes "https://host/path"), as it is shown in messages and
// logs.
std::string UrlWithoutUserInfo(const std::string& url);

// The length in bytes of the dash-like character (UTF-8) at `at` of the text, 0 when there is none
// there: the hyphens and dashes U+2010 to U+2015, the minus sign U+2212, the small em dash U+FE58,
// the small and full-width hyphen-minus U+FE63 and U+FF0D, and the soft hyphen U+00AD. An option
// pasted from a document often begins with one of them in place of "-".
std::size_t DashLikeLength(const std::string& text, std::size_t at);

// The argument with the value of a "t" or "p" option, or the password of an "x" or "h" option,
// hidden. Also in the forms the tool refuses: any case, "--" or "/-" before the key, a dash-like
// character (DashLikeLength) pasted in place of "-" (an en or em dash, a minus sign, a soft
// hyphen: "–p=SECRET"), ":" or "="
// after it, blanks around the key, a longer key beginning with the option's letter ("-password=",
// "/Token:", "--proxy="), and a value written straight after the letter ("-pSECRET",
// "-tTOKEN", "-xuser:password@proxy"): what follows the letter of such a key is taken for the
// value, since nothing tells a glued value from a longer key. A key "help" is no "h" option, and
// a path ("/tmp/file": "/" and another "/" before any "=" or ":") is no option.
std::string MaskSecretArgument(const std::string& argument);

// Every argument masked. A "t", "p", "x" or "h" option without a value ("-p", "-p=", "--password")
// also hides the argument after it, which may then stand for the value ("-p secret"), unless that
// argument is itself one of the tool's options ("-x= -p=secret": the parser takes "-p=secret" for
// the password option, whose value is then hidden as such).
std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& arguments);

} // namespace Common
