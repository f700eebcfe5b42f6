/*
 * Renders a finished Report as plain lines ending with the verdict, or as one JSON object. Both
 * forms follow the order of the findings.
 */
#include "doctor/report.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace halvora {

namespace {

std::string line_of(const Finding& f) {
  std::string line = f.label + ": " + f.text + f.note;
  if (!f.fix.empty()) line += "; fix: " + f.fix;
  return line + "\n";
}

boost::json::object object_of(const Finding& f) {
  // The members set below replace any facts of the same name.
  boost::json::object o = f.facts;
  o["text"] = f.text;
  o["level"] = texts::row(texts::LEVELS, f.level).code;
  if (!f.fix.empty()) o["fix"] = f.fix;
  return o;
}

}  // namespace

std::string render_text(const Report& report) {
  std::string out = "halvora-relay-doctor " HALVORA_VERSION "\n";
  for (const Finding& f : report.findings) {
    if (f.in_text) out += line_of(f);
  }
  return out + line_of(report.verdict);
}

std::string render_json(const Report& report) {
  // The verdict's facts form the top level, beside the sections added below.
  boost::json::object out = report.verdict.facts;
  for (const Finding& f : report.findings) {
    if (f.section.empty()) continue;
    if (!f.listed) {
      out[f.section] = object_of(f);
      continue;
    }
    // For a new key operator[] inserts null, which the next line turns into an array; later
    // findings of that section are appended to it.
    boost::json::value& list = out[f.section];
    if (!list.is_array()) list = boost::json::array();
    list.as_array().push_back(object_of(f));
  }
  // Every list is there, empty when nothing was found.
  for (const std::string_view key : {"checks", "ancestors", "manifests"}) {
    if (!out.contains(key)) out[key] = boost::json::array();
  }
  return boost::json::serialize(out) + "\n";
}

}  // namespace halvora
