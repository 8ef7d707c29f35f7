#pragma once

#include <string>
#include <vector>

namespace admin {

// `wrenfold-admin comments ...`: `args` is the whole command line after the program name,
// starting with "comments". Returns the exit status.
int RunComments(const std::vector<std::string>& args);

}  // namespace admin
