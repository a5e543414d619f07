/*
 * Recognises colour sequences by index, leaving the text itself unchanged. The parser reports the
 * numbers and where the sequence ends; the stripper runs it with room for 16 numbers, then applies
 * its own stricter rules and answers the starting position when one of them fails.
 */
#include "logging/ansi.h"

namespace Logging {

bool ParseAnsiSequence(std::string_view text, size_t pos, size_t& end, int* numbers, int& count,
                       int capacity) {
    count = 0;
    if (pos + 1 >= text.size() || text[pos] != '\x1b' || text[pos + 1] != '[') return false;
    size_t i = pos + 2;
    if (i < text.size() && text[i] == 'm') {
        end = i + 1;
        return true;
    }
    while (true) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // Checked after each digit, so `value` never exceeds 10009 and cannot overflow,
            // however long the run of digits is.
            if (value > 1000) return false;
            ++i;
        }
        if (count == capacity) return false;
        numbers[count++] = value;
        if (i >= text.size()) return false;
        if (text[i] == 'm') {
            end = i + 1;
            return true;
        }
        if (text[i] != ';') return false;
        ++i;
        if (i >= text.size()) { // the end of the text right after a ";"
            end = i;
            return true;
        }
    }
}

size_t StripAnsiSequence(std::string_view text, size_t pos) {
    int numbers[16];
    int count = 0;
    size_t end = pos;
    if (!ParseAnsiSequence(text, pos, end, numbers, count, 16)) return pos;
    // The parser also accepts a cut sequence: ESC "[1;" at position 0 gives end = 4 with ";" at
    // index 3, so the answer is 0.
    if (end > 0 && text[end - 1] != 'm') return pos; // must be closed by "m" here
    for (int i = 0; i < count; ++i) {
        const int n = numbers[i];
        if (!((n >= 0 && n <= 8) || (n >= 30 && n <= 37) || (n >= 40 && n <= 47))) return pos;
    }
    return end;
}

} // namespace Logging
