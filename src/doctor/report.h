// The doctor's two ways of saying what it found: short plain lines a user can paste into a
// support request, and one JSON object for tools. Both are written from the same findings, so
// they carry the same facts and the same verdict; neither carries anything but paths, uids and
// outcomes.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace halvora {

std::string render_text(const Report& report);
std::string render_json(const Report& report);

}  // namespace halvora
