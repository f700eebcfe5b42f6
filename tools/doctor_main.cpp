// halvora-relay-doctor: shows, for this user and environment, where the relay looks for the hub,
// what its checks find, and whether it would connect; and which browsers know the relay.
// Exit status 0 when the relay would connect, a manifest is installed, every manifest found can
// start it and so can every browser this user has (for --extension ID: every one of its kind,
// and each lets that extension start it), 1 when not, 2 on a usage error.
// With --check-request or --check-reply it checks messages instead: 0 when every one passes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/diagnosis.h"
#include "doctor/report.h"
#include "doctor_check.h"
#include "tool_names.h"

namespace {

constexpr int STATUS_CONNECTS = 0;
constexpr int STATUS_NO_CONNECTION = 1;
constexpr int STATUS_USAGE = 2;

// The relay waits for its connection without a limit; a diagnostic must come back.
constexpr std::chrono::seconds CONNECT_BOUND{10};

// The doctor's tests point the system-wide manifest directories into a temporary tree with
// this variable. Only the doctor reads it; the relay never looks at manifests.
constexpr const char* SYSTEM_ROOT_VARIABLE = "HALVORA_DOCTOR_SYSTEM_ROOT";

constexpr const char* USAGE =
    "usage: halvora-relay-doctor [--json] [--user-data-dir DIR] [--extension ID]\n"
    "       halvora-relay-doctor --check-request FILE|- [--frames] [--json]\n"
    "       halvora-relay-doctor --check-reply FILE|- [--frames] [--json]\n"
    "       halvora-relay-doctor --version\n"
    "Shows where halvora-relay looks for the hub's socket, what its checks find, whether it\n"
    "would connect, and whether each browser's host manifest can start it (and which relay\n"
    "version it names), with one fix for each problem. --user-data-dir DIR also reads the\n"
    "manifests of a browser profile started with that option. --extension ID checks that every\n"
    "installed manifest of the extension's browsers lets it start the relay: ID is a Chromium\n"
    "extension's origin (chrome-extension://ID/) or id, or a Firefox add-on's id; without it,\n"
    "every browser this user has (its user data directory, or its program on PATH) must be\n"
    "able to start the relay. Exit status 0 when the relay would connect and those browsers\n"
    "can start it with no manifest problem, 1 when not.\n"
    "--check-request and --check-reply read messages from the extension or from the hub, one\n"
    "per line (or native-messaging frames with --frames), and print for each the exact text\n"
    "the relay would send on, or the first rule it breaks. Exit status 0 when all pass, 1 when\n"
    "one fails, 2 when the input cannot be read or holds no message.\n"
    "Options come in any order; a FILE that begins with - is written ./-name (or after --).\n";

// A usage error: one line on standard error.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "halvora-relay-doctor: %s\n", problem.c_str());
  return STATUS_USAGE;
}

struct CheckRequest {
  halvora::CheckDirection direction;
  std::optional<std::string> file;  // "-" for standard input
};

// A word that is an option, not a file: "-" alone names standard input.
bool is_option(const char* word) { return word[0] == '-' && word[1] != '\0'; }

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool frames = false;
  bool options_end = false;  // after "--" every word is a FILE
  std::optional<CheckRequest> check;
  std::optional<std::string> extension;
  std::vector<std::string> files;  // words that are not options, in their order
  halvora::DoctorOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (options_end || !is_option(argv[i])) {
      files.emplace_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--user-data-dir" || word == "--extension") {
      // The value is the next word; an option there means the value was left out.
      if (i + 1 == argc || is_option(argv[i + 1])) {
        return usage_error(std::string(word) +
                           (word == "--extension" ? " takes an ID" : " takes a DIR") +
                           " (see --help)");
      }
      (word == "--extension" ? extension : options.profile) = argv[++i];
    } else if (word == "--version") {
      std::fputs("halvora-relay-doctor " HALVORA_VERSION "\n", stdout);
      return STATUS_CONNECTS;
    } else if (word == "--check-request" || word == "--check-reply") {
      if (check) return usage_error("give one of --check-request and --check-reply, once");
      check = CheckRequest{word == "--check-request" ? halvora::CheckDirection::request
                                                     : halvora::CheckDirection::reply,
                           std::nullopt};
      // Its FILE is the next word unless that is an option; then it is a later word.
      if (i + 1 < argc && !is_option(argv[i + 1])) check->file = argv[++i];
    } else if (word == "--frames") {
      frames = true;
    } else if (word == "--help" || word == "-h") {
      std::fputs(USAGE, stdout);
      return STATUS_CONNECTS;
    } else {
      return usage_error("unknown argument \"" + std::string(word) + "\" (see --help)");
    }
  }

  if (check) {
    if (check->file) files.insert(files.begin(), *check->file);
    if (files.empty()) {
      return usage_error("--check-request and --check-reply take a FILE, or - for standard "
                         "input");
    }
    if (files.size() > 1) {
      return usage_error("one FILE to check, not also \"" + files[1] + "\" (see --help)");
    }
    if (options.profile || extension) {
      return usage_error(std::string(options.profile ? "--user-data-dir" : "--extension") +
                         " goes with the report, not with --check-request or --check-reply");
    }
    return run_check(check->direction, files.front(), frames, json);
  }
  if (!files.empty()) return usage_error("unknown argument \"" + files.front() + "\" (see --help)");
  if (frames) return usage_error("--frames goes with --check-request or --check-reply");
  if (extension) {
    options.extension = halvora::parse_extension_id(*extension);
    if (!options.extension) {
      return usage_error("--extension takes a Chromium extension's origin "
                         "(chrome-extension://<32 letters a-p>/) or id, or a Firefox add-on's id "
                         "(name@domain or {GUID}), not \"" + *extension + "\"");
    }
  }
  options.dev_hub = dev_hub_name();
  options.install_host = install_host_name();

  if (const char* root = std::getenv(SYSTEM_ROOT_VARIABLE)) options.system_root = root;
  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system(), options);
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND);
  const halvora::Report report = halvora::build_report(diagnosis);
  const std::string text = json ? halvora::render_json(report) : halvora::render_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return STATUS_NO_CONNECTION;
  return report.all_clear ? STATUS_CONNECTS : STATUS_NO_CONNECTION;
}
