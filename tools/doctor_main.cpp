// halvora-relay-doctor: shows, for this user and environment, where the relay looks for the hub,
// what its checks find, and whether it would connect; and which browsers know the relay.
// Exit status 0 when the relay would connect, 1 when not, 2 on a usage error.
// With --check-request or --check-reply it checks messages instead: 0 when every one passes.
#include <chrono>
#include <cstdio>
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

constexpr const char* USAGE =
    "usage: halvora-relay-doctor [--json]\n"
    "       halvora-relay-doctor --check-request FILE|- [--frames] [--json]\n"
    "       halvora-relay-doctor --check-reply FILE|- [--frames] [--json]\n"
    "Shows where halvora-relay looks for the hub's socket, what its checks find, and whether\n"
    "it would connect. Exit status 0 when it would connect, 1 when not.\n"
    "--check-request and --check-reply read messages from the extension or from the hub, one\n"
    "per line (or native-messaging frames with --frames), and print for each the exact text\n"
    "the relay would send on, or the first rule it breaks. Exit status 0 when all pass.\n";

struct CheckRequest {
  halvora::CheckDirection direction;
  std::string file;  // "-" for standard input
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool frames = false;
  std::optional<CheckRequest> check;
  for (int i = 1; i < argc; ++i) {
    const bool check_request = std::strcmp(argv[i], "--check-request") == 0;
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (check_request || std::strcmp(argv[i], "--check-reply") == 0) {
      if (i + 1 == argc || check) {
        std::fprintf(stderr, "halvora-relay-doctor: %s\n%s",
                     check ? "give one of --check-request and --check-reply, once"
                           : "--check-request and --check-reply take a FILE, or - for "
                             "standard input",
                     USAGE);
        return STATUS_USAGE;
      }
      check = CheckRequest{check_request ? halvora::CheckDirection::request
                                         : halvora::CheckDirection::reply,
                           argv[++i]};
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      frames = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return STATUS_CONNECTS;
    } else {
      std::fprintf(stderr, "halvora-relay-doctor: unknown argument \"%s\"\n%s", argv[i], USAGE);
      return STATUS_USAGE;
    }
  }

  if (check) return run_check(check->direction, check->file, frames, json);
  if (frames) {
    std::fprintf(stderr,
                 "halvora-relay-doctor: --frames goes with --check-request or --check-reply\n%s",
                 USAGE);
    return STATUS_USAGE;
  }

  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system());
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND);
  const std::string report =
      json ? halvora::render_json(diagnosis) : halvora::render_text(diagnosis);
  std::fwrite(report.data(), 1, report.size(), stdout);
  if (std::fflush(stdout) != 0) return STATUS_NO_CONNECTION;
  return diagnosis.would_connect() ? STATUS_CONNECTS : STATUS_NO_CONNECTION;
}
