// The proxy option "x": a ";"-separated list whose first "https=" item wins over the last "http="
// item, which wins over the last plain entry when it is not empty; then an optional "http://" or
// "https://", "user:password@", the host and ":port" (an IPv6 address in brackets, which the
// settings keep without them). Scheme names are read in any case ("HTTPS=", "HTTP://").
//
// Only a scheme prefix (an ASCII letter, then letters and digits, then "=") names a list item: an
// entry without one is a plain entry, whatever else it holds, so a password may hold "=". A ";"
// followed by a scheme prefix always starts a new item; any other ";" ends an entry only when no
// "@" follows it before the next item, so a ";" in the user information stays in it
// ("u:pa;ss@proxy:3128" is one entry). A password that holds ";" followed by a scheme name and
// "=" is therefore read as a list.
//
// Refused, so that the run never goes silently without the proxy the administrator named or to a
// proxy it cannot speak to: an item or a "scheme://" of a scheme other than http and https
// ("socks5=", "ftp=", "socks5://"), and an empty "https=" item.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"
#include "net/proxy.h"

namespace Tool {

// What makes a proxy text unusable.
enum class ProxyTextFault {
    None,
    Port,           // a ":" after the host without a port (Network::ParsePort)
    EmptyHttpsItem, // "https=" with nothing after it
    Scheme,         // a scheme other than http and https
    Host,           // a host no connection can use (Network::IsUsableHost: "::1", "[::1", "a/b", "a,b")
    NoHost,         // user information or a port without a host (":3128", "user:secret@:3128")
};

// The proxy text chosen from the list, into `proxy` (untouched on a fault).
ProxyTextFault ParseProxyList(const std::string& text, std::string& proxy);

// Fills the four fields from one proxy text, read as Common::ReadAuthority reads an authority (the
// user information runs to the last "@"; the password is what follows its last ":"), past the
// blanks around it (Common::Trim, as -h is read). Fields the text does not name keep their values;
// an empty or blank text sets nothing. What follows a ":" after the host must be a port
// (Network::ParsePort; nothing after it names none), a "scheme://" must be http or https, the host must be
// one a connection can use (Network::IsUsableHost: a bare "fd00::13" would be read as host
// "fd00:" and port 13) and nothing may follow it but one "/": otherwise nothing is set and the
// fault is answered.
ProxyTextFault ParseProxyUrl(const std::string& text, std::string& host, uint16_t& port, std::string& user,
                             std::string& password);

// The option text (wide) into the settings; the caller starts them empty with port 80. A fault
// throws the command-line error (code 0xA), naming the option and the fault but not its value,
// and leaves the settings as they were.
void ParseProxySettings(const Common::WString& option, Network::ProxySettings& settings);

} // namespace Tool
