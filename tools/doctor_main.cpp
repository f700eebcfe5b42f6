// halvora-relay-doctor: shows, for this user and environment, where the relay looks for the hub,
// what its checks find, and whether it would connect; and which browsers know the relay.
// Exit status 0 when the relay would connect and every manifest found can start it, 1 when not,
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The doctor's tests point the system-wide manifest directories into a temporary tree with
// this variable. Only the doctor reads it; the relay never looks at manifests.
constexpr const char* SYSTEM_ROOT_VARIABLE = "HALVORA_DOCTOR_SYSTEM_ROOT";

constexpr const char* USAGE =
    "usage: halvora-relay-doctor [--json] [--user-data-dir DIR]\n"
    "       halvora-relay-doctor --version\n"
    "Shows where halvora-relay looks for the hub's socket, what its checks find, whether it\n"
    "would connect, and whether each browser's host manifest can start it, with one fix for\n"
    "each problem. --user-data-dir DIR also reads the manifests of a browser profile started\n"
    "with that option. Exit status 0 when the relay would connect and no manifest has a\n"
    "problem, 1 when not.\n";

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  halvora::DoctorOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--user-data-dir") == 0) {
      if (i + 1 == argc) {
        std::fputs("halvora-relay-doctor: --user-data-dir takes a DIR (see --help)\n", stderr);
        return STATUS_USAGE;
      }
      options.profile = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("halvora-relay-doctor " HALVORA_VERSION "\n", stdout);
      return STATUS_CONNECTS;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return STATUS_CONNECTS;
    } else {
      std::fprintf(stderr, "halvora-relay-doctor: unknown argument \"%s\" (see --help)\n", argv[i]);
      return STATUS_USAGE;
    }
  }

  if (const char* root = std::getenv(SYSTEM_ROOT_VARIABLE)) options.system_root = root;
  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system(), options);
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND);
  const halvora::Report report = halvora::build_report(diagnosis);
  const std::string text = json ? halvora::render_json(report) : halvora::render_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return STATUS_NO_CONNECTION;
  return report.all_clear ? STATUS_CONNECTS : STATUS_NO_CONNECTION;
}
