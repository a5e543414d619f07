/*
 * Frames a line of advice in "#" and sends it to the log or to a stdio stream, beside a fixed
 * password warning and a timestamp. The log path and the stream path each build the frame
 * themselves, so a change to its shape belongs in both.
 */
#include "tool/troubleshoot.h"

#include "core/text_conversion.h"
#include "formats/date_time.h"
#include "logging/logging.h"

namespace Tool {

namespace {
constexpr std::size_t kShortestBoxText = 5;
}

std::vector<std::string> MakeBoxLines(const std::string& text) {
    if (text.size() < kShortestBoxText) return {};
    // Two bytes of frame on each side: a 10-byte text gives lines of 14.
    const std::string border(text.size() + 4, '#');
    std::string blank(text.size() + 4, ' ');
    blank.front() = blank.back() = '#';
    std::string middle = "# ";
    middle.append(text).append(" #");
    return {border, blank, middle, blank, border};
}

void PrintTroubleShoot(const std::string& text) {
    if (text.size() < kShortestBoxText) return;
    const std::string border(text.size() + 4, '#');
    // Two fewer than the border, since the format adds a "#" at each end.
    const std::string blanks(text.size() + 2, ' ');
    Logging::Print(LOG_LOCATION, 2, "%s", border.c_str());
    Logging::Print(LOG_LOCATION, 2, "#%s#", blanks.c_str());
    Logging::Print(LOG_LOCATION, 2, "# %s #", text.c_str());
    Logging::Print(LOG_LOCATION, 2, "#%s#", blanks.c_str());
    Logging::Print(LOG_LOCATION, 2, "%s", border.c_str());
}

void PrintBox(const std::string& text, FILE* out) {
    // A text under the minimum yields no lines, so nothing is written.
    for (const std::string& line : MakeBoxLines(text)) {
        std::fputs(line.c_str(), out);
        std::fputs("\n", out);
        std::fflush(out);
    }
}

void PrintPasswordWarning() {
    Logging::Print(LOG_LOCATION, 3, "Warning: do not specify a password in the command line.");
    Logging::Print(LOG_LOCATION, 3,
                   "This is not a secure way to pass passwords to the connection verification tool. "
                   "Password will be asked later.");
}

std::string GetStartTime() {
    auto format = Common::MakeTimeFormatISO(Common::TimeFormatISO::DateAndTime, 0, 1);
    Common::WString text;
    format->Format(Common::DateTime::Now(), text);
    return Common::UnicodeToUtf8(text);
}

} // namespace Tool
