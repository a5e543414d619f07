// Troubleshooting output: advice framed in a box of "#", as log lines or straight to standard
// output, the password warning and the start-time text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Tool {

// The five lines of the box of `text` (its width counted in bytes of the UTF-8 text); none for a
// text shorter than five bytes.
std::vector<std::string> MakeBoxLines(const std::string& text);

// The box as five records of level 2 on the default channel (they reach the console too).
void PrintTroubleShoot(const std::string& text);
// The box on `out`, each line flushed, without logging (before logging exists).
void PrintBox(const std::string& text, FILE* out = stdout);
// The two level-3 lines about a password on the command line.
void PrintPasswordWarning();
// The current local time, ISO 8601 with milliseconds and the zone designator.
std::string GetStartTime();

} // namespace Tool
