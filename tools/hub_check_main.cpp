// halvora-hub-check: for the people who write the hub. Finds and checks the hub's socket with the
// relay's own code (the doctor's report when the relay would not connect), connects, and plays
// the relay's side of a conversation: the relay's hub line for each request of a script (by
// default one valid request of every type), then the hub's answers read and judged as the relay
// reads and judges them. Nothing is written to the hub but those lines.
// Exit status 0 when every line the hub sent would be forwarded and the hub kept the connection
// open, 1 when not (or the relay would not connect), 2 on a usage error.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "doctor/diagnosis.h"
#include "doctor/hub_conversation.h"
#include "doctor/report.h"
#include "endpoint/connect.h"
#include "frames/limits.h"
#include "input_file.h"
#include "relay/hub_io.h"
#include "relay/turns.h"
#include "tool_names.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using halvora::HubSocket;

constexpr int STATUS_ALL_FORWARDED = 0;
constexpr int STATUS_FAULT = 1;
constexpr int STATUS_USAGE = 2;

// As the doctor: the relay waits for its connection without a limit, a check must come back.
constexpr std::chrono::seconds CONNECT_BOUND{10};
constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{3000};
constexpr std::chrono::milliseconds DEFAULT_LINGER{250};
constexpr double LONGEST_WAIT_S = 3600;

constexpr const char* USAGE =
    "usage: halvora-hub-check [--json] [--timeout SECONDS] [--linger SECONDS]\n"
    "                         [--requests FILE|-]\n"
    "       halvora-hub-check --version\n"
    "Finds and checks the hub's socket as halvora-relay does, connects, and plays the relay's\n"
    "side of a conversation: for each request, the exact line the relay writes to the hub, then\n"
    "the hub's lines read and checked with the relay's own rules. For each request it shows what\n"
    "was sent and, for each line that came back, how long the hub took, and the text the\n"
    "extension would receive or the member and rule that fail. It says when the hub answers\n"
    "nothing, sends more than one line, sends a line no request asked for, or closes the\n"
    "connection. When the relay would not connect, it prints halvora-relay-doctor's report.\n"
    "--requests FILE: the extension's requests, one JSON object per line, instead of one valid\n"
    "request of each type; every one must pass the relay's request rules.\n"
    "--timeout SECONDS: how long to wait for a reply (default 3).\n"
    "--linger SECONDS: how long to wait for more lines after one, before the next request, and\n"
    "for a line before the first (default 0.25).\n"
    "--json: one JSON object instead of lines.\n"
    "Exit status 0 when every line the hub sent would be forwarded and the hub kept the\n"
    "connection open, 1 when not or when the relay would not connect, 2 on a usage error.\n";

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "halvora-hub-check: %s\n", problem.c_str());
  return STATUS_USAGE;
}

bool is_option(const char* word) { return word[0] == '-' && word[1] != '\0'; }

// Seconds as given on the command line ("3", "0.5"), or nothing when the text is not a number of
// seconds from `least` up to an hour. The program never sets a locale: "." is the point.
std::optional<std::chrono::milliseconds> seconds_of(const char* text, double least) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(value >= least) || value > LONGEST_WAIT_S) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
}

// What one wait for the hub's bytes gave.
struct Read {
  enum class Outcome { bytes, quiet, closed, failed } outcome;
  std::size_t count = 0;
};

// The relay's receive on the hub socket, with a deadline: the timer cancels the receive when it
// comes first. The relay itself waits without a limit.
class BoundedReader {
 public:
  BoundedReader(HubSocket& hub, halvora::TurnGate& gate)
      : hub_(hub), gate_(gate), timer_(hub.get_executor()), area_(halvora::HUB_READ_CHUNK) {}

  std::string_view bytes(std::size_t count) const { return {area_.data(), count}; }

  asio::awaitable<Read> read_before(Clock::time_point deadline) {
    if (Clock::now() >= deadline) co_return Read{Read::Outcome::quiet};
    expired_ = false;
    const unsigned wait = ++wait_;
    timer_.expires_at(deadline);
    timer_.async_wait([this, wait](const boost::system::error_code& error) {
      if (error || wait != wait_) return;  // cancelled, or for a receive that has completed
      expired_ = true;
      boost::system::error_code ignored;
      hub_.cancel(ignored);
    });
    const halvora::IoResult received = co_await halvora::receive(hub_, area_, gate_);
    ++wait_;
    timer_.cancel();
    if (received.done()) co_return Read{Read::Outcome::bytes, received.count};
    if (expired_) co_return Read{Read::Outcome::quiet};
    co_return Read{received.status == halvora::IoStatus::end ? Read::Outcome::closed
                                                             : Read::Outcome::failed};
  }

 private:
  HubSocket& hub_;
  halvora::TurnGate& gate_;
  asio::steady_timer timer_;
  std::vector<char> area_;
  bool expired_ = false;
  unsigned wait_ = 0;
};

class Conversing {
 public:
  Conversing(HubSocket& hub, halvora::HubConversation& conversation,
             const halvora::CheckSettings& settings)
      : hub_(hub), conversation_(conversation), settings_(settings), start_(Clock::now()) {}

  asio::awaitable<void> run() {
    // The gates of the relay's two directions; nothing ever decides this run, so each passes
    // at once.
    halvora::Turns turns(co_await asio::this_coro::executor, 0);
    BoundedReader reader(hub_, turns.gate(halvora::Direction::hub_to_browser));
    halvora::make_non_blocking(hub_);
    // Lines the hub sends of its own accord, before any request.
    if (!co_await listen(reader, start_ + settings_.linger)) co_return;
    while (const halvora::PlannedRequest* request = conversation_.next()) {
      const std::string line = request->line + "\n";
      if (!co_await halvora::write_line(hub_, line, turns.gate(halvora::Direction::browser_to_hub))) {
        conversation_.write_failed(elapsed());
        co_return;
      }
      conversation_.sent(elapsed());
      if (!co_await listen(reader, Clock::now() + settings_.timeout)) co_return;
      conversation_.wait_ended();
    }
    conversation_.finish(elapsed());
  }

 private:
  halvora::Elapsed elapsed() const {
    return std::chrono::duration_cast<halvora::Elapsed>(Clock::now() - start_);
  }

  // Reads until nothing has come by `deadline`; after a line, until the hub has been quiet for
  // the linger, and at most the timeout after the first line. False once the connection ended.
  asio::awaitable<bool> listen(BoundedReader& reader, Clock::time_point deadline) {
    std::optional<Clock::time_point> last;
    for (;;) {
      const Read read = co_await reader.read_before(deadline);
      switch (read.outcome) {
        case Read::Outcome::quiet:
          co_return true;
        case Read::Outcome::closed:
        case Read::Outcome::failed:
          conversation_.closed(elapsed(), read.outcome == Read::Outcome::failed);
          co_return false;
        case Read::Outcome::bytes:
          break;
      }
      const std::size_t lines = conversation_.received(reader.bytes(read.count), elapsed());
      if (conversation_.result().ending == halvora::Ending::line_limit) co_return false;
      if (lines == 0) continue;
      const Clock::time_point now = Clock::now();
      if (!last) last = now + settings_.timeout;
      deadline = std::min(now + settings_.linger, *last);
    }
  }

  HubSocket& hub_;
  halvora::HubConversation& conversation_;
  halvora::CheckSettings settings_;
  Clock::time_point start_;
};

bool print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0;
}

// The doctor's report, as the doctor prints it, for a relay that would not reach the hub.
int not_connected(const halvora::Diagnosis& diagnosis, bool json) {
  const halvora::Report report = halvora::build_report(diagnosis);
  if (json) {
    boost::json::object out;
    out["version"] = HALVORA_VERSION;
    out["connected"] = false;
    out["doctor"] = boost::json::parse(halvora::render_json(report));
    print(boost::json::serialize(out) + "\n");
  } else {
    print("halvora-hub-check " HALVORA_VERSION
          ": the relay would not reach the hub, so nothing was sent; halvora-relay-doctor "
          "says:\n" +
          halvora::render_text(report));
  }
  return STATUS_FAULT;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a hub that has gone must fail as a call, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  bool json = false;
  std::optional<std::string> requests_file;
  halvora::CheckSettings settings{DEFAULT_TIMEOUT, DEFAULT_LINGER};
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--json") {
      json = true;
    } else if (word == "--timeout" || word == "--linger" || word == "--requests") {
      // A FILE may be "-"; a number of seconds is never an option.
      if (i + 1 == argc || (word == "--requests" && is_option(argv[i + 1]))) {
        return usage_error(std::string(word) +
                           (word == "--requests" ? " takes a FILE, or - for standard input"
                                                 : " takes a number of SECONDS") +
                           " (see --help)");
      }
      const char* value = argv[++i];
      if (word == "--requests") {
        if (requests_file) return usage_error("give --requests once");
        requests_file = value;
        continue;
      }
      const bool timeout = word == "--timeout";
      const auto wait = seconds_of(value, timeout ? 0.001 : 0);
      if (!wait) {
        return usage_error(std::string(word) + " takes a number of seconds " +
                           (timeout ? "above 0" : "from 0") + " up to 3600, not \"" + value +
                           "\"");
      }
      (timeout ? settings.timeout : settings.linger) = *wait;
    } else if (word == "--version") {
      std::fputs("halvora-hub-check " HALVORA_VERSION "\n", stdout);
      return STATUS_ALL_FORWARDED;
    } else if (word == "--help" || word == "-h") {
      std::fputs(USAGE, stdout);
      return STATUS_ALL_FORWARDED;
    } else {
      return usage_error("unknown argument \"" + std::string(word) + "\" (see --help)");
    }
  }

  // The requests, each checked with the relay's rules before anything is connected.
  std::string script = halvora::example_requests();
  if (requests_file) {
    const std::optional<std::string> input = read_input(*requests_file);
    if (!input) {
      return usage_error("cannot read \"" + *requests_file + "\": " + std::strerror(errno));
    }
    script = *input;
  }
  const halvora::RequestPlan plan = halvora::plan_requests(script);
  if (!plan.refused.empty()) {
    for (const halvora::CheckedMessage& refused : plan.refused) {
      std::fprintf(stderr, "halvora-hub-check: %s line %zu: %s%s (the relay would not forward "
                   "this request: correct it or leave it out)\n",
                   requests_file.value_or("the built-in requests").c_str(), refused.number,
                   refused.member.empty() ? "" : (refused.member + ": ").c_str(),
                   refused.reason.c_str());
    }
    return STATUS_USAGE;
  }
  if (plan.requests.empty()) {
    return usage_error("nothing to send: \"" + *requests_file + "\" holds no request");
  }

  // The socket, found and checked as the relay finds and checks it.
  halvora::DoctorOptions options;
  options.dev_hub = dev_hub_name();
  options.install_host = install_host_name();
  halvora::Diagnosis diagnosis = halvora::diagnose(halvora::real_system(), options);
  const std::optional<halvora::CheckedSocket>& socket = diagnosis.discovery.checked.socket;
  if (!socket) return not_connected(diagnosis, json);
  asio::io_context loop(1);
  std::optional<HubSocket> hub;
  diagnosis.connection = halvora::attempt_connection(diagnosis, CONNECT_BOUND, loop, hub);
  if (!hub || !diagnosis.connection.connected()) return not_connected(diagnosis, json);

  halvora::ConnectionFacts facts;
  facts.socket = socket->path;
  if (diagnosis.connection.peer.known) {
    facts.uid = static_cast<long>(diagnosis.connection.peer.uid);
    if (diagnosis.connection.peer.pid) facts.pid = static_cast<long>(*diagnosis.connection.peer.pid);
  }
  halvora::HubConversation conversation(plan.requests);
  Conversing conversing(*hub, conversation, settings);
  loop.restart();
  asio::co_spawn(loop, conversing.run(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  loop.run();
  hub->close();  // as the relay ends: no farewell line

  const halvora::Conversation& result = conversation.result();
  const bool printed =
      print(json ? halvora::render_conversation_json(result, facts, settings)
                 : halvora::render_conversation_text(result, facts, settings));
  return printed && result.all_forwarded() ? STATUS_ALL_FORWARDED : STATUS_FAULT;
}
