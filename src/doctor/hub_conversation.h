// The hub check's conversation, as data: the requests it writes to the hub, each the exact line
// the relay writes for a valid request of the extension, and what it makes of the hub's bytes,
// cut, parsed and judged as the relay does it (take_lines, then translate_reply, through the
// message checker for the words). Pure: the program hands it each read, each silence and the
// end of the connection with the time it came, and prints what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/checker.h"

namespace halvora {

// Time since the connection was opened.
using Elapsed = std::chrono::microseconds;

// One request of the conversation.
struct PlannedRequest {
  std::size_t source = 0;  // its line in the script, counted from 1
  std::string type;        // its `t`
  std::string line;        // the hub request the relay writes for it, without the line feed
};

struct RequestPlan {
  std::vector<PlannedRequest> requests;  // the script's requests the relay would forward
  std::vector<CheckedMessage> refused;   // the others, with the request rule each one breaks
};

// The built-in script, one browser request per line: every request type of the relay's table,
// at the newest version it accepts, its members filled with the protocol reference's example
// values.
std::string example_requests();

// The requests of `script`, one browser request per line as the extension would send it, each
// checked and translated by the message checker (the relay's request rules and translation).
RequestPlan plan_requests(std::string_view script);

// One line the hub sent (or the start of one that broke the limit without a line feed).
struct HubLine {
  std::size_t number = 0;               // its place on the connection, counted from 1
  std::string text;                     // as received, without its line feed
  std::optional<std::size_t> request;   // the request it came after (index); none: before any
  std::optional<Elapsed> took;          // since that request was written
  CheckedMessage check;                 // the checker's verdict on the line on its own
  bool forwarded = false;               // the relay would send it on to the extension
  // Passes on its own, but the same read held this line, which breaks the line rules: the
  // relay forwards nothing of such a read.
  std::optional<std::size_t> spoiled_by;
  bool after_silence = false;  // a request before it went unanswered: it may be that one's reply
};

struct RequestOutcome {
  PlannedRequest request;
  bool sent = false;                    // the whole line was written
  std::optional<Elapsed> sent_at;
  std::vector<std::size_t> lines;       // indexes into Conversation::lines
  bool silent = false;                  // no line within the wait
  std::size_t unterminated = 0;         // with `silent`: bytes that came without a line feed
};

enum class Ending {
  finished,      // the check closed the connection after the last request's wait
  hub_closed,    // the hub closed its side
  read_failed,   // reading from the hub failed
  write_failed,  // writing a request failed
  line_limit,    // the hub sent MAX_HUB_LINES lines: the check stopped reading
};

// A check stops reading after the read that brings this many hub lines: a hub that floods its
// peer is told so, and the check's memory stays bounded.
inline constexpr std::size_t MAX_HUB_LINES = 10000;

struct Conversation {
  std::vector<HubLine> lines;
  std::vector<RequestOutcome> requests;  // one per planned request, sent or not
  Ending ending = Ending::finished;
  std::optional<Elapsed> ended_at;
  std::string rest;  // bytes without a line feed when the connection ended: never forwarded

  // Every line would be forwarded, no line was left unfinished and the hub kept the
  // connection open: the extension would have received every byte the hub sent.
  bool all_forwarded() const;
};

// The conversation's state: the hub input buffer the relay would hold, and what came so far.
class HubConversation {
 public:
  explicit HubConversation(std::vector<PlannedRequest> requests);

  // The request to write next, or nothing once every one has been written.
  const PlannedRequest* next() const;
  // The next request's line and line feed were written whole at `at`.
  void sent(Elapsed at);
  // Writing the next request failed.
  void write_failed(Elapsed at);
  // One read of the hub's bytes, at `at`. Returns how many lines it completed. Once
  // MAX_HUB_LINES or more have come, the conversation has ended (Ending::line_limit).
  std::size_t received(std::string_view bytes, Elapsed at);
  // The wait for the request written last ended: when no line came since it was written, it
  // counts as unanswered.
  void wait_ended();
  // The hub closed its side (or, `failed`, reading failed) at `at`.
  void closed(Elapsed at, bool failed);
  // The check ends the conversation; the bytes still without a line feed are kept as the rest.
  void finish(Elapsed at);

  const Conversation& result() const { return conversation_; }

 private:
  void take_line(std::string_view line, Elapsed at);

  Conversation conversation_;
  std::size_t next_ = 0;            // the request to write next
  std::string input_;               // the relay's hub input buffer
  bool discarding_ = false;         // dropping an over-long line until its line feed
  bool unanswered_ = false;         // the request before the one written last had no line
  std::size_t lines_since_sent_ = 0;
};

struct CheckSettings {
  std::chrono::milliseconds timeout{0};  // the wait for a reply
  std::chrono::milliseconds linger{0};   // the wait for more lines after one
};

// What the program knows of the connection besides the conversation.
struct ConnectionFacts {
  std::string socket;        // the path connected to
  std::optional<long> uid;   // the hub's, where the system tells
  std::optional<long> pid;
};

// Plain lines: every request with what it sent and what came back, each hub line with its time
// and the text the extension would receive or the member and rule that fail, then the verdict.
std::string render_conversation_text(const Conversation& conversation,
                                     const ConnectionFacts& facts, const CheckSettings& settings);
// The same as one JSON object.
std::string render_conversation_json(const Conversation& conversation,
                                     const ConnectionFacts& facts, const CheckSettings& settings);

}  // namespace halvora
