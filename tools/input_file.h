// How the tools read a file the user names.
#pragma once

#include <optional>
#include <string>

// The whole of `file` ("-": standard input), or nothing when it cannot be read.
std::optional<std::string> read_input(const std::string& file);
