// What stands in for console text attributes. A Windows console keeps a 16-bit attribute word per
// screen buffer (foreground colour in bits 0-2 with intensity 0x8, background in bits 4-6 with
// intensity 0x80); on a terminal we keep that word ourselves and render each change as one
// complete SGR escape sequence. A stream that is not a terminal has no attributes: colour changes
// on it do nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Platform {

// Console colour bits.
enum ConsoleColour : uint16_t {
    kConsoleBlue = 0x1,
    kConsoleGreen = 0x2,
    kConsoleRed = 0x4,
    kConsoleIntensity = 0x8,
    kConsoleBackgroundIntensity = 0x80,
};

// The attribute word a terminal starts with: light grey on black, its own default colours.
inline constexpr uint16_t kConsoleDefaultAttributes = 0x07;

// True when the stream is a terminal that takes colours (a tty whose TERM is not "dumb").
bool IsConsoleStream(FILE* stream);

// The SGR sequence that makes a terminal show `attributes` ("\x1b[0m" for the default word).
std::string RenderConsoleAttributes(uint16_t attributes);

// The attributes of one console stream while a line is written: saves them on construction,
// restores them at the end.
class ConsoleAttributeGuard {
public:
    explicit ConsoleAttributeGuard(FILE* stream);
    ~ConsoleAttributeGuard();
    ConsoleAttributeGuard(const ConsoleAttributeGuard&) = delete;
    ConsoleAttributeGuard& operator=(const ConsoleAttributeGuard&) = delete;

    // False when the stream is not a console: nothing is saved, set or restored.
    bool HasConsole() const { return m_stream != nullptr; }
    uint16_t Saved() const { return m_saved; }
    uint16_t Current() const { return m_current; }
    void Set(uint16_t attributes);
    void Restore() { Set(m_saved); }

private:
    FILE* m_stream;
    uint16_t m_saved = kConsoleDefaultAttributes;
    uint16_t m_current = kConsoleDefaultAttributes;
};

} // namespace Platform
