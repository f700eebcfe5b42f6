// How the tools name their neighbours in the fixes they print: installed, each is the program
// beside them; in the source tree, the script of the tree.
#pragma once

#include <string>

// The development hub: halvora-dev-hub installed, tools/dev-hub in the source tree.
std::string dev_hub_name();

// The host installer: halvora-install-host installed beside the tool, which names the relay
// beside it; in a build, the source tree's scripts/install-host, told where the relay of this
// build is.
std::string install_host_name();
