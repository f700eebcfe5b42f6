// The doctor's two ways of saying what it found: short plain lines a user can paste into a
// support request, and one JSON object for tools. Both carry the same facts and the same
// verdict; neither carries anything but paths, uids and outcomes.
#pragma once

#include <string>

#include "doctor/diagnosis.h"

namespace halvora {

std::string render_text(const Diagnosis& diagnosis);
std::string render_json(const Diagnosis& diagnosis);

}  // namespace halvora
