#include "doctor/hub_conversation.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "frames/hub_lines.h"
#include "frames/json_reader.h"
#include "frames/json_writer.h"
#include "frames/limits.h"
#include "frames/member_rules.h"
#include "frames/replies.h"
#include "frames/requests.h"
#include "text/utf8.h"

namespace halvora {
namespace {

// The protocol reference's example values (docs/protocol.md), by the rule they must pass.
struct ExampleValue {
  const StringRule* rule;
  std::string_view value;
};

const ExampleValue EXAMPLE_VALUES[] = {
    {&KEY_RULE, "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
    {&NONCE_RULE, "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"},
    {&SIG_RULE,
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="},
    {&ORIGIN_RULE, "https://example.com"},
};

// A member's example, or nothing for a rule without one (the request then fails its rule, and
// the test of the built-in script says so).
std::optional<std::string_view> example_of(const MemberRule& rule) {
  for (const ExampleValue& example : EXAMPLE_VALUES) {
    if (example.rule == rule.string_rule) return example.value;
  }
  return std::nullopt;
}

// The `t` of a hub request the relay wrote.
std::string type_of(std::string_view hub_line) {
  JsonReader reader(EVERY_NAME);
  JsonValue value;
  if (!reader.read_value(hub_line, value)) return {};
  for (const JsonMember& member : value.members) {
    if (member.name == "t" && member.kind == JsonKind::string) return member.text;
  }
  return {};
}

// Whether one line, on its own, passes the relay's line rules (size after repair, one JSON
// value): the relay's own cut of a buffer holding just that line.
bool holds_line_rules(std::string_view line) {
  std::string buffer(line);
  buffer.push_back('\n');
  std::vector<JsonValue> values;
  return take_lines(buffer, values);
}

const std::string MAX_TEXT = std::to_string(MAX_MESSAGE_LEN);

}  // namespace

std::string example_requests() {
  std::string script;
  std::string text;
  for (const MessageType& type : browser_request_types()) {
    const std::string version = version_text(*std::max_element(type.versions.begin(),
                                                               type.versions.end()));
    std::vector<WrittenMember> members = {{"v", version, ValueForm::json},
                                          {"t", type.name, ValueForm::plain}};
    for (const MemberRule& rule : type.members) {
      if (rule.form == MemberForm::constant) continue;  // the relay's own, never the extension's
      if (const auto value = example_of(rule)) members.push_back({rule.name, *value, ValueForm::quoted});
    }
    write_message(members, text);
    script += text;
    script.push_back('\n');
  }
  return script;
}

RequestPlan plan_requests(std::string_view script) {
  RequestPlan plan;
  for (CheckedMessage& message :
       check_messages(script, CheckDirection::request, CheckInput::lines)) {
    if (!message.passes) {
      plan.refused.push_back(std::move(message));
      continue;
    }
    plan.requests.push_back(
        {.source = message.number, .type = type_of(message.output), .line = message.output});
  }
  return plan;
}

bool Conversation::all_forwarded() const {
  if (ending != Ending::finished || !rest.empty()) return false;
  return std::all_of(lines.begin(), lines.end(), [](const HubLine& line) { return line.forwarded; });
}

HubConversation::HubConversation(std::vector<PlannedRequest> requests) {
  for (PlannedRequest& request : requests) {
    RequestOutcome outcome;
    outcome.request = std::move(request);
    conversation_.requests.push_back(std::move(outcome));
  }
}

const PlannedRequest* HubConversation::next() const {
  if (next_ == conversation_.requests.size()) return nullptr;
  return &conversation_.requests[next_].request;
}

void HubConversation::sent(Elapsed at) {
  // A line that comes now may be the late reply of the request before, when that one had none.
  unanswered_ = next_ > 0 && conversation_.requests[next_ - 1].silent;
  RequestOutcome& outcome = conversation_.requests[next_++];
  outcome.sent = true;
  outcome.sent_at = at;
  lines_since_sent_ = 0;
}

void HubConversation::write_failed(Elapsed at) {
  conversation_.ending = Ending::write_failed;
  conversation_.ended_at = at;
  conversation_.rest = input_;
}

void HubConversation::take_line(std::string_view line, Elapsed at) {
  HubLine taken;
  taken.number = conversation_.lines.size() + 1;
  taken.text = line;
  if (next_ > 0) {
    RequestOutcome& outcome = conversation_.requests[next_ - 1];
    taken.request = next_ - 1;
    taken.took = at - *outcome.sent_at;
    taken.after_silence = unanswered_;
    outcome.lines.push_back(conversation_.lines.size());
  }
  std::string buffer(line);
  buffer.push_back('\n');
  taken.check = check_messages(buffer, CheckDirection::reply, CheckInput::lines).front();
  taken.check.number = taken.number;
  taken.forwarded = taken.check.passes;
  conversation_.lines.push_back(std::move(taken));
  ++lines_since_sent_;
}

std::size_t HubConversation::received(std::string_view bytes, Elapsed at) {
  if (discarding_) {
    // The rest of a line that broke the limit already: it ends with its line feed.
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return 0;
    bytes.remove_prefix(end + 1);
    discarding_ = false;
  }
  if (bytes.empty()) return 0;

  // The relay's own verdict on this read: its take_lines on the buffer it would hold.
  std::string relay_buffer = input_;
  relay_buffer.append(bytes);
  std::vector<JsonValue> values;
  JsonReader reader(reply_names());
  const bool read_taken = take_lines(relay_buffer, values, reader);

  // The same lines one by one, for the words and the times.
  input_.append(bytes);
  const std::size_t first = conversation_.lines.size();
  std::optional<std::size_t> broken;  // the first line of the read that breaks the line rules
  std::size_t start = 0;
  for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(input_).substr(start, end - start);
    take_line(line, at);
    if (!broken && !holds_line_rules(line)) broken = conversation_.lines.back().number;
  }
  input_.erase(0, start);
  if (input_.size() > MAX_MESSAGE_LEN) {
    // The relay ends here; the check drops the line up to its line feed and goes on.
    take_line(input_, at);
    HubLine& line = conversation_.lines.back();
    line.check.passes = false;
    line.check.output.clear();
    line.check.member.clear();
    line.check.reason = "more than " + MAX_TEXT +
                        " bytes came without a line feed, and the relay holds at most " +
                        MAX_TEXT + " bytes of a line whose end has not come";
    line.forwarded = false;
    if (!broken) broken = line.number;
    input_.clear();
    discarding_ = true;
  }
  if (!read_taken) {
    for (std::size_t i = first; i < conversation_.lines.size(); ++i) {
      HubLine& line = conversation_.lines[i];
      if (!line.forwarded) continue;
      line.forwarded = false;
      line.spoiled_by = broken;
    }
  }
  if (conversation_.lines.size() >= MAX_HUB_LINES) {
    conversation_.ending = Ending::line_limit;
    conversation_.ended_at = at;
    conversation_.rest = input_;
  }
  return conversation_.lines.size() - first;
}

void HubConversation::wait_ended() {
  if (next_ == 0 || lines_since_sent_ > 0) return;
  RequestOutcome& outcome = conversation_.requests[next_ - 1];
  outcome.silent = true;
  outcome.unterminated = input_.size();
}

void HubConversation::closed(Elapsed at, bool failed) {
  conversation_.ending = failed ? Ending::read_failed : Ending::hub_closed;
  conversation_.ended_at = at;
  conversation_.rest = input_;
}

void HubConversation::finish(Elapsed at) {
  conversation_.ended_at = at;
  conversation_.rest = input_;
}

// ----- Rendering

namespace {

// The longest hub text the plain report shows whole.
constexpr std::size_t SHOWN_BYTES = 240;

// A received text as a terminal can show it: ill-formed UTF-8 repaired, control characters
// escaped as JSON escapes them, a long text cut with its size said.
std::string shown(std::string_view bytes, bool whole) {
  const std::string text = decode_utf8(bytes);
  std::string out;
  std::size_t i = 0;
  for (; i < text.size() && (whole || out.size() < SHOWN_BYTES); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(text[i]);
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string milliseconds(Elapsed t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(t.count()) / 1000.0);
  return text;
}

std::string seconds(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(t.count()) / 1000.0);
  return text;
}

std::string rule_of(const CheckedMessage& check) {
  return (check.member.empty() ? "" : check.member + ": ") + check.reason;
}

std::string ending_text(const Conversation& c) {
  switch (c.ending) {
    case Ending::finished:
      return {};
    case Ending::hub_closed:
      return "the hub closed the connection";
    case Ending::read_failed:
      return "reading from the hub failed";
    case Ending::write_failed:
      return "writing a request to the hub failed (the hub's side is closed)";
    case Ending::line_limit:
      return "the hub sent " + std::to_string(MAX_HUB_LINES) +
             " lines, and the check stopped reading";
  }
  return {};
}

// A request as the plain report names it: its number and type.
std::string request_name(const Conversation& c, std::size_t index) {
  return "request " + std::to_string(index + 1) + " (" + c.requests[index].request.type + ")";
}

// The index of the last request written, if any.
std::optional<std::size_t> last_sent(const Conversation& c) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    if (c.requests[i].sent) last = i;
  }
  return last;
}

// What keeps the extension from receiving all the hub sent, one phrase each, in order.
std::vector<std::string> faults_of(const Conversation& c) {
  std::vector<std::string> faults;
  for (const HubLine& line : c.lines) {
    if (line.forwarded) continue;
    std::string fault = "hub line " + std::to_string(line.number) + " would not be forwarded (";
    if (line.spoiled_by) {
      fault += "hub line " + std::to_string(*line.spoiled_by) + " in the same read breaks the line rules";
    } else {
      fault += rule_of(line.check);
    }
    faults.push_back(fault + ")");
  }
  if (c.ending != Ending::finished) {
    std::string fault = ending_text(c);
    if (const auto last = last_sent(c)) fault += " after " + request_name(c, *last);
    faults.push_back(fault);
  }
  if (!c.rest.empty()) {
    faults.push_back(std::to_string(c.rest.size()) + " bytes came without a line feed");
  }
  return faults;
}

void add_line_text(std::string& out, const Conversation& c, const HubLine& line,
                   bool& first_fault) {
  out += "  hub line " + std::to_string(line.number);
  if (!line.request) {
    out += ", before any request";
  } else {
    out += ", after " + milliseconds(*line.took);
  }
  out += ": " + shown(line.text, false) + "\n";
  if (line.forwarded) {
    out += "    forwarded: " + shown(line.check.output, false) + "\n";
  } else if (line.spoiled_by) {
    out += "    not forwarded: it passes on its own, but hub line " +
           std::to_string(*line.spoiled_by) +
           " came in the same read and breaks the line rules, and the relay forwards nothing of "
           "such a read\n";
  } else {
    out += "    refused: " + rule_of(line.check);
    if (first_fault) out += "; the relay ends its run here (status 1) and the port disconnects";
    out += "\n";
  }
  if (!line.forwarded) first_fault = false;
  if (line.after_silence && line.request && *line.request > 0) {
    out += "    (" + request_name(c, *line.request - 1) +
           " went unanswered, so this line may also be its late reply)\n";
  }
}

boost::json::object line_json(const HubLine& line) {
  boost::json::object o;
  o["line"] = line.number;
  o["text"] = decode_utf8(line.text);
  o["bytes"] = line.text.size();
  if (line.took) {
    o["took_us"] = line.took->count();
  } else {
    o["took_us"] = nullptr;
  }
  o["passes"] = line.check.passes;
  o["forwarded"] = line.forwarded;
  if (line.check.passes) {
    o["output"] = line.check.output;
  } else {
    o["member"] = line.check.member.empty() ? boost::json::value(nullptr)
                                            : boost::json::value(line.check.member);
    o["reason"] = line.check.reason;
  }
  if (line.spoiled_by) o["spoiled_by"] = *line.spoiled_by;
  o["after_silence"] = line.after_silence;
  return o;
}

std::string_view ending_code(Ending ending) {
  switch (ending) {
    case Ending::finished:
      return "finished";
    case Ending::hub_closed:
      return "hub_closed";
    case Ending::read_failed:
      return "read_failed";
    case Ending::write_failed:
      return "write_failed";
    case Ending::line_limit:
      return "line_limit";
  }
  return "finished";
}

}  // namespace

std::string render_conversation_text(const Conversation& c, const ConnectionFacts& facts,
                                     const CheckSettings& settings) {
  std::string out = "halvora-hub-check " HALVORA_VERSION "\n";
  out += "connected: " + facts.socket;
  if (facts.uid) {
    out += " (the hub: uid " + std::to_string(*facts.uid);
    if (facts.pid) out += ", pid " + std::to_string(*facts.pid);
    out += ")";
  }
  out += "\nwaits: " + seconds(settings.timeout) + " for a reply, " + seconds(settings.linger) +
         " for more lines after one\n";
  bool first_fault = true;
  bool any_before = false;
  for (const HubLine& line : c.lines) {
    if (line.request) continue;
    if (!any_before) out += "before any request (a line no request asked for):\n";
    any_before = true;
    add_line_text(out, c, line, first_fault);
  }
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const RequestOutcome& r = c.requests[i];
    out += request_name(c, i) + ", script line " + std::to_string(r.request.source) + "\n";
    if (!r.sent) {
      const bool failed_here = c.ending == Ending::write_failed && (i == 0 || c.requests[i - 1].sent);
      out += failed_here ? "  not sent: writing it failed (the hub's side is closed)\n"
                         : "  not sent: " + ending_text(c) + " before it\n";
      continue;
    }
    out += "  sent: " + r.request.line + "\n";
    for (const std::size_t index : r.lines) add_line_text(out, c, c.lines[index], first_fault);
    if (r.silent) {
      out += "  no reply within " + seconds(settings.timeout);
      if (r.unterminated > 0) {
        out += ": " + std::to_string(r.unterminated) +
               " bytes came without a line feed, and the relay forwards a line only once its line "
               "feed has come";
      }
      out += "\n";
    } else if (r.lines.size() > 1) {
      out += "  note: " + std::to_string(r.lines.size()) +
             " lines came for this one request; the relay forwards each of them in order\n";
    }
  }
  if (c.ending == Ending::line_limit) {
    out += ending_text(c) + " after " + milliseconds(*c.ended_at) + "\n";
  } else if (c.ending != Ending::finished) {
    out += ending_text(c) + " after " + milliseconds(*c.ended_at) +
           ": the relay ends (status 0) and the extension's port disconnects\n";
  }
  if (!c.rest.empty()) {
    out += std::to_string(c.rest.size()) +
           " bytes without a line feed were never forwarded (the relay forwards a line only once "
           "its line feed has come): " +
           shown(c.rest, false) + "\n";
  }
  const std::vector<std::string> faults = faults_of(c);
  if (faults.empty()) {
    std::size_t sent = 0;
    for (const RequestOutcome& r : c.requests) sent += r.sent;
    out += "verdict: every line the hub sent would be forwarded (" + std::to_string(sent) +
           (sent == 1 ? " request, " : " requests, ") + std::to_string(c.lines.size()) +
           (c.lines.size() == 1 ? " hub line)\n" : " hub lines)\n");
  } else {
    out += "verdict: ";
    for (std::size_t i = 0; i < faults.size(); ++i) out += (i ? "; " : "") + faults[i];
    out += "\n";
  }
  return out;
}

std::string render_conversation_json(const Conversation& c, const ConnectionFacts& facts,
                                     const CheckSettings& settings) {
  boost::json::object out;
  out["version"] = HALVORA_VERSION;
  out["connected"] = true;
  out["socket"] = decode_utf8(facts.socket);
  boost::json::object hub;
  hub["uid"] = facts.uid ? boost::json::value(*facts.uid) : boost::json::value(nullptr);
  hub["pid"] = facts.pid ? boost::json::value(*facts.pid) : boost::json::value(nullptr);
  out["hub"] = hub;
  out["timeout_ms"] = settings.timeout.count();
  out["linger_ms"] = settings.linger.count();
  boost::json::array before;
  for (const HubLine& line : c.lines) {
    if (!line.request) before.push_back(line_json(line));
  }
  out["before_requests"] = before;
  boost::json::array requests;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const RequestOutcome& r = c.requests[i];
    boost::json::object o;
    o["request"] = i + 1;
    o["script_line"] = r.request.source;
    o["type"] = r.request.type;
    o["sent"] = r.sent;
    o["hub_request"] = r.request.line;
    boost::json::array replies;
    for (const std::size_t index : r.lines) replies.push_back(line_json(c.lines[index]));
    o["replies"] = replies;
    o["silent"] = r.silent;
    o["unterminated_bytes"] = r.unterminated;
    requests.push_back(o);
  }
  out["requests"] = requests;
  out["ending"] = ending_code(c.ending);
  out["ended_us"] = c.ended_at ? boost::json::value(c.ended_at->count()) : boost::json::value(nullptr);
  out["rest"] = c.rest.empty() ? boost::json::value(nullptr) : boost::json::value(decode_utf8(c.rest));
  boost::json::array faults;
  for (const std::string& fault : faults_of(c)) faults.push_back(boost::json::value(fault));
  out["faults"] = faults;
  out["all_forwarded"] = c.all_forwarded();
  return boost::json::serialize(out) + "\n";
}

}  // namespace halvora
