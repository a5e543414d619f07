// Logging configuration files: XML files that define channels, links, redirections, levels, the
// default channel and properties, read once on the first program record after initialisation.
#pragma once

#include <cstdint>
#include <string>

namespace Logging {

// Reads the configuration files of `mode` (0 none, 1 the file named after the program, 2 every
// "*.config" of `folder`, 3 the file `file` in `folder`); an empty folder means the program's.
// Called by the manager with its table lock held exclusively.
void ConfigFileLoader(const std::string& folder, const std::string& file, int32_t mode);

} // namespace Logging
