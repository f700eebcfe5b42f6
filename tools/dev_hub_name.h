// How the tools name the development hub in the fixes they print: installed, it is
// halvora-dev-hub beside them; in the source tree, tools/dev-hub.
#pragma once

#include <string>

std::string dev_hub_name();
