// The home folder the machine's account database gives this user (its name service: the passwd
// file, a directory service). Only for a program that runs on the C library it was built with
// (the tool, on the carried one): the lookup loads that library's name-service modules.
#pragma once

#include <string>

namespace Platform {

// The home folder of the effective user, as an absolute path; empty when the database has none.
std::string AccountHomeFolder();

} // namespace Platform
