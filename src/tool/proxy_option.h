// The proxy option "x": a ";"-separated list whose "https=" entry wins over the last "http="
// entry, which wins over the last plain entry; then an optional "http://" or "https://",
// "user:password@", the host and ":port" (a bracketed IPv6 literal keeps its brackets).
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"
#include "net/connection_method.h"

namespace Tool {

// The proxy text chosen from the list.
std::string ParseProxyList(const std::string& text);

// Fills the four fields from one proxy text. Fields the text does not name keep their values;
// a text without a host part sets nothing. The port is read as atoi reads it and kept in 16 bits.
void ParseProxyUrl(const std::string& text, std::string& host, uint16_t& port, std::string& user,
                   std::string& password);

// The option text (wide) into the settings; the caller starts them empty with port 80.
void ParseProxySettings(const Common::WString& option, Network::ProxySettings& settings);

} // namespace Tool
