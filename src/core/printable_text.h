// Text a peer sent (a server's answer, a header line, a certificate's names, a host name of a
// server list) as it may be shown on a console or in a log: no control character survives (no CR
// that lets a line be overwritten, no BEL, no ESC that starts a terminal sequence, no C1 control,
// no bidirectional control that reorders the line, no line or paragraph separator), and malformed
// UTF-8 never reaches a writer that expects UTF-8.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace Common {

// How much of a text received from a peer an error shows, in bytes.
constexpr std::size_t kMostPeerTextShown = 512;
// No bound: the whole text is shown.
constexpr std::size_t kWholePeerText = std::numeric_limits<std::size_t>::max();

// For text shown as UTF-8: each well-formed UTF-8 character that is no control (C0, DEL or C1), no
// bidirectional control (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) and no line or
// paragraph separator (U+2028, U+2029) is kept; every other byte (such a character, an overlong
// form, a surrogate, a stray or missing continuation byte) is shown as "?". A text longer than `most` bytes
// is cut between two characters and "..." follows.
std::string PrintableText(std::string_view text, std::size_t most = kMostPeerTextShown);

// For a narrow text whose bytes are read one character each (Latin-1: a byte from 0x80 to 0x9F
// would be a C1 control there, CSI or NEL among them): each byte outside printable ASCII is shown
// as "?". A text longer than `most` bytes is cut and "..." follows.
std::string PrintableAscii(std::string_view text, std::size_t most = kMostPeerTextShown);

} // namespace Common
