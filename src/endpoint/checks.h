// Checking the one candidate location of the hub socket before anything connects to it.
#pragma once

#include <optional>
#include <string>

namespace halvora {

// Builds the socket candidate for this user and environment, checks each listed path, and
// yields the socket path when every check passes.
std::optional<std::string> find_hub_socket();

}  // namespace halvora
