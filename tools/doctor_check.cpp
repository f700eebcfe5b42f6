/*
 * Reads the whole input into memory, has the checker judge its messages, and prints the rendered
 * report in one go. Problems with the input go to standard error, so standard output carries only
 * the report.
 */
#include "doctor_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "input_file.h"

int run_check(halvora::CheckDirection direction, const std::string& file, bool frames,
              bool json) {
  const std::optional<std::string> input = read_input(file);
  if (!input) {
    std::fprintf(stderr, "halvora-relay-doctor: cannot read \"%s\": %s\n", file.c_str(),
                 std::strerror(errno));
    return CHECK_UNREADABLE;
  }
  const halvora::CheckInput form =
      frames ? halvora::CheckInput::frames : halvora::CheckInput::lines;
  const auto messages = halvora::check_messages(*input, direction, form);
  // Nothing checked is no pass: an empty file is more often a mistake than a test.
  if (messages.empty()) {
    std::fprintf(stderr, "halvora-relay-doctor: nothing checked: \"%s\" holds no %s\n",
                 file.c_str(), frames ? "frame" : "line");
    return CHECK_UNREADABLE;
  }
  const std::string report = json ? halvora::render_check_json(messages, form)
                                  : halvora::render_check_text(messages, form);
  std::fwrite(report.data(), 1, report.size(), stdout);
  // The write may only fail once the buffer is flushed, so a report that did not get out ends in
  // status 1 even when every message passes.
  if (std::fflush(stdout) != 0) return CHECK_SOME_FAIL;
  return halvora::all_pass(messages) ? CHECK_ALL_PASS : CHECK_SOME_FAIL;
}
