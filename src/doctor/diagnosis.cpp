/*
 * Gathers the facts for the doctor's report in two steps. diagnose fills a Diagnosis from the
 * system view and the options, and attempt_connection then tries the socket that passed the
 * checks. diagnose leaves the connection member at its defaults, so a caller has to store the
 * second step's report there before would_connect can be true. The longer attempt_connection runs
 * on the caller's loop and hands over the open socket, while the shorter one wraps it with its own
 * loop and closes the socket.
 */
#include "doctor/diagnosis.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

namespace halvora {

Diagnosis diagnose(const SystemView& system, const DoctorOptions& options) {
  Diagnosis diagnosis;
  diagnosis.home_variable = system.env("HOME");
  diagnosis.discovery = discover_hub_socket(system);

  // The relay's walk gives the first results; the doctor goes on past its stop with the same
  // check, so that one run shows every fault.
  const CandidateCheck& checked = diagnosis.discovery.checked;
  diagnosis.results = checked.results;
  // With three results of which the third failed, relay_stop is 2. It stays empty when the last
  // result passed or there are no results.
  if (!checked.results.empty() && !checked.results.back().passed()) {
    diagnosis.relay_stop = checked.results.size() - 1;
  }
  // Starts at the first entry without a result, so that index i means the same entry in results,
  // checks and entries.
  for (std::size_t i = diagnosis.results.size(); i < checked.checks.size(); ++i) {
    diagnosis.results.push_back(check_path(checked.checks[i], diagnosis.discovery.user));
  }
  for (const PathCheck& check : checked.checks) diagnosis.entries.push_back(path_facts(check.path));
  diagnosis.ancestors = ancestors_of(checked.checks);

  if (const auto& candidate = diagnosis.discovery.location.candidate) {
    diagnosis.address = address_problem(candidate->socket_path);
  }
  const std::optional<std::string>& home = diagnosis.discovery.location.home.home;
  diagnosis.manifests =
      find_manifests({home, options.system_root, options.profile, system.user_id()});
  diagnosis.browsers = find_browsers(home, system.env("PATH"));
  diagnosis.extension = options.extension;
  diagnosis.dev_hub = options.dev_hub;
  diagnosis.install_host = options.install_host;
  return diagnosis;
}

ConnectReport attempt_connection(const Diagnosis& diagnosis, std::chrono::milliseconds bound,
                                 boost::asio::io_context& loop, std::optional<HubSocket>& kept) {
  ConnectReport report;
  const std::optional<CheckedSocket>& socket = diagnosis.discovery.checked.socket;
  if (!socket) return report;
  report.attempted = true;
  report.bound = bound;

  bool finished = false;
  boost::asio::co_spawn(loop, connect_hub_detailed(*socket),
                        [&](std::exception_ptr error, ConnectAttempt attempt) {
                          finished = true;
                          if (error) {  // the relay counts this as a failed attempt too
                            report.failure = ConnectFailure::Wait;
                            return;
                          }
                          report.failure = attempt.failure;
                          report.error = attempt.error;
                          if (attempt.socket) {
                            report.peer = peer_identity(attempt.socket->native_handle());
                            kept.emplace(std::move(*attempt.socket));
                          }
                        });
  // Returns as soon as the loop runs out of work, so a quick outcome does not use up the bound. If
  // finished is still false, the handler has not run in that time.
  loop.run_for(bound);
  report.timed_out = !finished;
  return report;
}

ConnectReport attempt_connection(const Diagnosis& diagnosis, std::chrono::milliseconds bound) {
  boost::asio::io_context loop(1);
  std::optional<HubSocket> kept;
  const ConnectReport report = attempt_connection(diagnosis, bound, loop, kept);
  if (kept) kept->close();  // closed here, before anything could be sent
  return report;
}

}  // namespace halvora
