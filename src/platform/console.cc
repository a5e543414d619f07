/*
 * Turns 16-bit colour words into terminal escape sequences and writes them to a stream while a
 * guard lives. The guard decides once, when built, whether its stream takes colours; if not, it
 * keeps a null stream and every change does nothing.
 */
#include "platform/console.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Platform {
namespace {

// Console colour bits (blue 1, green 2, red 4) to the ANSI colour index (red 1, green 2, blue 4).
int AnsiIndex(uint16_t colour) {
    return ((colour & kConsoleRed) ? 1 : 0) | ((colour & kConsoleGreen) ? 2 : 0) |
           ((colour & kConsoleBlue) ? 4 : 0);
}

} // namespace

bool IsConsoleStream(FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = fileno(stream);
    if (fd < 0 || isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string RenderConsoleAttributes(uint16_t attributes) {
    if (attributes == kConsoleDefaultAttributes) return "\x1b[0m";
    // Starts with a reset (0) so that no earlier colour or intensity stays: 0x9C gives
    // "\x1b[0;1;31;104m". A zero background adds no code, which leaves the terminal's own
    // background.
    std::string sgr = "\x1b[0";
    if (attributes & kConsoleIntensity) sgr += ";1";
    sgr += ";3";
    sgr += static_cast<char>('0' + AnsiIndex(attributes & 0x7));
    const uint16_t background = (attributes >> 4) & 0xF;
    if (background != 0) {
        sgr += (background & 0x8) ? ";10" : ";4";
        sgr += static_cast<char>('0' + AnsiIndex(background & 0x7));
    }
    sgr += 'm';
    return sgr;
}

ConsoleAttributeGuard::ConsoleAttributeGuard(FILE* stream)
    : m_stream(IsConsoleStream(stream) ? stream : nullptr) {}

ConsoleAttributeGuard::~ConsoleAttributeGuard() {
    // A guard whose colours are back at the saved word writes nothing here.
    if (m_stream != nullptr && m_current != m_saved) {
        Restore();
        std::fflush(m_stream);
    }
}

void ConsoleAttributeGuard::Set(uint16_t attributes) {
    if (m_stream == nullptr) return;
    const std::string sgr = RenderConsoleAttributes(attributes);
    std::fwrite(sgr.data(), 1, sgr.size(), m_stream);
    m_current = attributes;
}

} // namespace Platform
