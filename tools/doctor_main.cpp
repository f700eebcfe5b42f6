// halvora-relay-doctor: shows, for this user and environment, where the relay looks for the hub,
// what its checks find, and whether it would connect; and which browsers know the relay.
// Exit status 0 when the relay would connect and every manifest found can start it, 1 when not,
// 2 on a usage error.
// With --check-request or --check-reply it checks messages instead: 0 when every one passes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "doctor/diagnosis.h"
#include "doctor/report.h"
#include "doctor_check.h"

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
    "usage: halvora-relay-doctor [--json] [--user-data-dir DIR]\n"
    "       halvora-relay-doctor --check-request FILE|- [--frames] [--json]\n"
    "       halvora-relay-doctor --check-reply FILE|- [--frames] [--json]\n"
    "       halvora-relay-doctor --version\n"
    "Shows where halvora-relay looks for the hub's socket, what its checks find, whether it\n"
    "would connect, and whether each browser's host manifest can start it, with one fix for\n"
    "each problem. --user-data-dir DIR also reads the manifests of a browser profile started\n"
    "with that option. Exit status 0 when the relay would connect and no manifest has a\n"
    "problem, 1 when not.\n"
    "--check-request and --check-reply read messages from the extension or from the hub, one\n"
    "per line (or native-messaging frames with --frames), and print for each the exact text\n"
    "the relay would send on, or the first rule it breaks. Exit status 0 when all pass.\n";

// A usage error: one line on standard error.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "halvora-relay-doctor: %s\n", problem.c_str());
  return STATUS_USAGE;
}

struct CheckRequest {
  halvora::CheckDirection direction;
  std::string file;  // "-" for standard input
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool frames = false;
  std::optional<CheckRequest> check;
  halvora::DoctorOptions options;
  for (int i = 1; i < argc; ++i) {
    const bool check_request = std::strcmp(argv[i], "--check-request") == 0;
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--user-data-dir") == 0) {
      if (i + 1 == argc) return usage_error("--user-data-dir takes a DIR (see --help)");
      options.profile = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("halvora-relay-doctor " HALVORA_VERSION "\n", stdout);
      return STATUS_CONNECTS;
    } else if (check_request || std::strcmp(argv[i], "--check-reply") == 0) {
      if (i + 1 == argc || check) {
        return usage_error(check ? "give one of --check-request and --check-reply, once"
                                 : "--check-request and --check-reply take a FILE, or - for "
                                   "standard input");
      }
      check = CheckRequest{
          check_request ? halvora::CheckDirection::request : halvora::CheckDirection::reply,
          argv[++i]};
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      frames = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return STATUS_CONNECTS;
    } else {
      return usage_error("unknown argument \"" + std::string(argv[i]) + "\" (see --help)");
    }
  }

  if (check) return run_check(check->direction, check->file, frames, json);
  if (frames) return usage_error("--frames goes with --check-request or --check-reply");

  if (const char* root = std::getenv(SYSTEM_ROOT_VARIABLE)) options.system_root = root;
  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system(), options);
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND);
  const halvora::Report report = halvora::build_report(diagnosis);
  const std::string text = json ? halvora::render_json(report) : halvora::render_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return STATUS_NO_CONNECTION;
  return report.all_clear ? STATUS_CONNECTS : STATUS_NO_CONNECTION;
}
