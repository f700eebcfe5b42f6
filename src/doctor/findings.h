// What the doctor found, as a list of findings in the order of their causes (the deepest
// blocker first), each with its words from the tables in texts.h, and the verdict they give.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/diagnosis.h"
#include "doctor/texts.h"

namespace halvora {

// One line of the text form, and what the JSON form says about the same thing.
struct Finding {
  std::string_view section;  // the JSON member it goes under; empty: a line of the text alone
  bool listed = false;       // one of an array under `section`
  bool in_text = true;       // false: the JSON form alone (an ancestor that is fine)
  std::string label;
  std::string about;  // what the verdict calls it, when not its label
  std::string text;
  std::string note;  // after the text, left out of the verdict
  texts::Level level = texts::Level::Info;
  std::string fix;                          // the one thing to do, for warnings and blockers
  texts::Cause cause = texts::Cause::None;  // what a blocker is about
  boost::json::object facts;
};

struct Report {
  std::vector<Finding> findings;  // in the order of their causes: the deepest blocker first
  Finding verdict;
  bool all_clear = false;  // no blocker: the relay connects and every manifest can start it
};

Report build_report(const Diagnosis& diagnosis);

}  // namespace halvora
