// The proxy option "x": a ";"-separated list whose "https=" item wins over the last "http=" item,
// which wins over the last plain entry; then an optional "http://" or "https://",
// "user:password@", the host and ":port" (a bracketed IPv6 literal keeps its brackets).
//
// Only a scheme prefix (ASCII letters, then "=") names a list item: an entry without one is a
// plain entry, whatever else it holds, so a password may hold "=". A ";" followed by a scheme
// prefix always starts a new item; any other ";" ends an entry only when no "@" follows it before
// the next item, so a ";" in the user information stays in it ("u:pa;ss@proxy:3128" is one
// entry). A password that holds ";" followed by letters and "=" is therefore read as a list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types.h"
#include "net/connection_method.h"

namespace Tool {

// The proxy text chosen from the list.
std::string ParseProxyList(const std::string& text);

// A port as the command line gives it: decimal digits only, 1 to 65535.
bool ParsePortText(std::string_view text, uint16_t& port);

// Fills the four fields from one proxy text. Fields the text does not name keep their values;
// a text without a host part sets nothing. A ":" after the host must be followed by a port
// (ParsePortText): otherwise nothing is set and the answer is false.
bool ParseProxyUrl(const std::string& text, std::string& host, uint16_t& port, std::string& user,
                   std::string& password);

// The option text (wide) into the settings; the caller starts them empty with port 80. A port that
// is not one throws the command-line error (code 0xA), naming the option but not its value.
void ParseProxySettings(const Common::WString& option, Network::ProxySettings& settings);

} // namespace Tool
