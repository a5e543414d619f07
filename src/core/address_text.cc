/*
 * Splits the authority of an address into offsets into the caller's text, copying nothing.
 * AuthorityStart finds where it begins, and ReadAuthority takes such an offset and settles the
 * user information first, since that decides where the host part starts and ends.
 */
#include "core/address_text.h"

namespace Common {

AuthorityText ReadAuthority(std::string_view text, std::size_t start, UserInfoRule rule) {
    AuthorityText parts;
    if (start > text.size()) start = text.size();
    parts.Start = start;
    std::size_t userInfoLimit = text.size();
    if (rule == UserInfoRule::Url) {
        userInfoLimit = text.find_first_of("/?#", start);
        if (userInfoLimit == std::string_view::npos) userInfoLimit = text.size();
    }
    // A limit of 0 minus 1 would wrap and search the whole text. In "u:p#1@h:443" the
    // any-character rule finds the "@" at 5, giving host "h" and port "443"; the URL rule stops at
    // "#" and gives host "u" and port "p".
    const std::size_t at = userInfoLimit == 0 ? std::string_view::npos : text.rfind('@', userInfoLimit - 1);
    if (at != std::string_view::npos && at >= start) {
        parts.UserInfoEnd = at;
        parts.HostStart = at + 1;
    } else {
        parts.HostStart = start;
    }
    const std::size_t end = text.find_first_of("/?#", parts.HostStart);
    parts.End = end == std::string_view::npos ? text.size() : end;
    const std::string_view hostPart = text.substr(parts.HostStart, parts.End - parts.HostStart);
    if (!hostPart.empty() && hostPart.front() == '[') {
        const std::size_t bracket = hostPart.find(']');
        parts.HostEnd = parts.End;
        if (bracket != std::string_view::npos) {
            // For "[::1]:80" read from 0 this is 5, so the host ends there and the port starts at
            // 6.
            const std::size_t afterBracket = parts.HostStart + bracket + 1;
            if (afterBracket == parts.End) {
                parts.HostEnd = afterBracket;
            } else if (text[afterBracket] == ':') {
                parts.HostEnd = afterBracket;
                parts.PortStart = afterBracket + 1;
            }
        }
        return parts;
    }
    const std::size_t colon = hostPart.rfind(':');
    if (colon == std::string_view::npos) {
        parts.HostEnd = parts.End;
    } else {
        parts.HostEnd = parts.HostStart + colon;
        parts.PortStart = parts.HostEnd + 1;
    }
    return parts;
}

std::size_t AuthorityStart(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return text.size();
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isLetter(text[first])) return first;
    std::size_t end = first + 1;
    while (end < text.size() && (isLetter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '+' || text[end] == '-' || text[end] == '.'))
        ++end;
    // At the text's end compare sees an empty piece and does not throw. In "host:80" no "//"
    // follows the colon, so "host" is not taken for a scheme.
    return text.compare(end, 3, "://") == 0 ? end + 3 : first;
}

} // namespace Common
