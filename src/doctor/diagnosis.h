// Everything the doctor finds out, gathered with the relay's own endpoint code and kept as data,
// so that the text and the JSON report say the same thing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "doctor/ancestors.h"
#include "doctor/manifests.h"
#include "doctor/peer.h"
#include "endpoint/checks.h"
#include "endpoint/connect.h"
#include "endpoint/location.h"

namespace halvora {

struct ConnectReport {
  bool attempted = false;  // only when every check passed, as in the relay
  bool timed_out = false;  // no outcome within the doctor's bound (the relay would wait on)
  ConnectFailure failure = ConnectFailure::None;
  int error = 0;
  std::chrono::milliseconds bound{0};  // how long the doctor waited at most
  PeerIdentity peer;                   // who accepted, once connected
  bool connected() const { return attempted && !timed_out && failure == ConnectFailure::None; }
};

// What the doctor is told besides the environment.
struct DoctorOptions {
  std::string system_root = "/";       // where the system-wide manifest directories are
  std::optional<std::string> profile;  // a --user-data-dir profile
  std::optional<ExtensionId> extension;  // --extension: the manifests must let it start the relay
  std::string dev_hub = "tools/dev-hub";  // how the fixes name the development hub
  // How the fixes name the host installer, with what it needs to find the relay: in a build,
  // "scripts/install-host --binary PATH"; installed, "halvora-install-host".
  std::string install_host = "halvora-install-host";
};

struct Diagnosis {
  std::optional<std::string> home_variable;  // "HOME" as the environment has it
  Discovery discovery;                       // exactly what the relay decides
  std::vector<CheckResult> results;          // every entry of the check list, not only those walked
  std::vector<PathFacts> entries;            // the mode and owner of each entry, for people
  std::optional<std::size_t> relay_stop;     // the entry where the relay's walk stopped
  std::vector<PathFacts> ancestors;          // the directories above the checked ones
  ConnectFailure address = ConnectFailure::None;  // of the candidate's socket path
  ConnectReport connection;
  std::vector<ManifestReport> manifests;
  std::vector<BrowserPresence> browsers;  // the browsers the installer knows, and who has them
  std::optional<ExtensionId> extension;
  std::string dev_hub;
  std::string install_host;

  // The relay's verdict: its checks passed and its connection attempt succeeded.
  bool would_connect() const { return discovery.checked.socket && connection.connected(); }
};

// Locates and checks the candidate as the relay does, then checks the entries the relay did not
// reach, the directories above them, and reads the manifests. Makes no connection.
Diagnosis diagnose(const SystemView& system, const DoctorOptions& options = {});

// Attempts the relay's connection on a local single-threaded runtime when the relay would, asks
// who accepted, and closes the connection at once with nothing sent. The relay waits without a
// limit; the doctor gives up after `bound`.
ConnectReport attempt_connection(const Diagnosis& diagnosis, std::chrono::milliseconds bound);

// The same attempt on `loop`, keeping the connection in `kept` for a caller that goes on to talk
// over it (the hub check). `loop` is stopped when this returns.
ConnectReport attempt_connection(const Diagnosis& diagnosis, std::chrono::milliseconds bound,
                                 boost::asio::io_context& loop, std::optional<HubSocket>& kept);

}  // namespace halvora
