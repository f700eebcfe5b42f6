// halvora-relay-doctor: shows, for this user and environment, where the relay looks for the hub,
// what its checks find, and whether it would connect; and which browsers know the relay.
// Exit status 0 when the relay would connect, 1 when not, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "doctor/diagnosis.h"
#include "doctor/report.h"

namespace {

constexpr int STATUS_CONNECTS = 0;
constexpr int STATUS_NO_CONNECTION = 1;
constexpr int STATUS_USAGE = 2;

// The relay waits for its connection without a limit; a diagnostic must come back.
constexpr std::chrono::seconds CONNECT_BOUND{10};

constexpr const char* USAGE =
    "usage: halvora-relay-doctor [--json]\n"
    "Shows where halvora-relay looks for the hub's socket, what its checks find, and whether\n"
    "it would connect. Exit status 0 when it would connect, 1 when not.\n";

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return STATUS_CONNECTS;
    } else {
      std::fprintf(stderr, "halvora-relay-doctor: unknown argument \"%s\"\n%s", argv[i], USAGE);
      return STATUS_USAGE;
    }
  }

  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system());
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND);
  const std::string report =
      json ? halvora::render_json(diagnosis) : halvora::render_text(diagnosis);
  std::fwrite(report.data(), 1, report.size(), stdout);
  if (std::fflush(stdout) != 0) return STATUS_NO_CONNECTION;
  return diagnosis.would_connect() ? STATUS_CONNECTS : STATUS_NO_CONNECTION;
}
