// Whole-file reading and writing for tests: what a test wrote or what the code under test left.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace TestSupport {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes or truncates the file at `path` and writes `text` into it as it is.
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace TestSupport
