// The message checker against the real relay, on messages drawn at random (a fixed seed, so
// every run draws the same ones): valid messages of every type, and the same with members
// dropped, repeated, of another kind, escaped, reordered, buried among members the relay never
// reads, broken as JSON or holding ill-formed UTF-8. For each message the checker's verdict is
// the relay's: a message it passes reaches the peer as exactly the text it gives, and one it
// refuses ends the relay with status 1 and nothing forwarded.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

constexpr std::uint32_t kSeed = 20261218;
constexpr int kMessages = 300;

struct Member {
  std::string name;
  std::string value;  // JSON text, or raw bytes standing for one
};

// The values drawn for each member: valid ones first, then broken ones.
struct Pool {
  std::vector<std::string> valid;
  std::vector<std::string> broken;
};

std::string q(const std::string& text) { return "\"" + text + "\""; }

const Pool& pool_of(const std::string& name) {
  static const Pool key = {{q(kKey), q(kOtherKey)},
                           {q(kKey.substr(0, 58) + "="), q(kKey.substr(0, 20)),
                            q("-" + kKey.substr(1)), q(kKey + "="), q("")}};
  static const Pool nonce = {{q(kNonce), q(kCode)},
                             {q(kNonce.substr(1)), q(kNonce + "A"), q("+" + kNonce.substr(1)),
                              q(kNonce + "=")}};
  static const Pool sig = {{q(kSig)}, {q(kSig.substr(2)), q(kSig + "A"), q("A" + kSig)}};
  static const Pool origin = {
      {q("https://example.com"), q("http://localhost:8080"), q("https://[::1]"),
       q("http://127.0.0.1:1")},
      {q("https://Example.com"), q("https://example.com/"), q("https://ex\xFF" "ample.com"),
       q("https://\xC3\xA9.com"), q("null"), q("https://example.com:443"), q("ftp://example.com"),
       q("https://example.com\\u0001"), q(" https://example.com"), q("https://user@example.com"),
       q("https://")}};
  static const Pool expires_in = {{"300", "300.0", "3e2", "0.5", "1e16", "1e-7", "2.5e-7",
                                   "1e15", "5e-324", "1.7976931348623157e308"},
                                  {"0", "-60", q("300"), "null", "-0.0", "-1e-7"}};
  static const Pool reason = {{q("denied"), q("protocol"), q("rate_limited")},
                              {q("Denied"), q("busy"), q("rate-limited"), q("")}};
  static const Pool result = {{q("joined"), q("already")}, {q("joined "), q("JOINED")}};
  static const Pool version = {{"3", "3.0", "3e0", "2"}, {"4", q("3"), "null", "2.5", "-1e300"}};
  static const Pool other = {{q("x"), "1", "true", "null", "[1,{\"v\":2}]", "{\"t\":\"prove\"}"},
                             {}};
  if (name == "pk" || name == "hub_pk" || name == "device_pk") return key;
  if (name == "cnonce" || name == "snonce" || name == "code") return nonce;
  if (name == "sig") return sig;
  if (name == "origin") return origin;
  if (name == "expires_in") return expires_in;
  if (name == "reason") return reason;
  if (name == "result") return result;
  if (name == "v") return version;
  return other;
}

struct Type {
  std::string name;
  std::vector<std::string> members;
};

const std::vector<Type> kRequests = {
    {"hello", {"pk", "cnonce", "origin"}},   {"hello-seed", {"pk", "cnonce", "origin"}},
    {"prove", {"sig"}},                      {"forget", {"sig"}},
    {"seed", {"code", "sig"}},
};
const std::vector<Type> kReplies = {
    {"offer", {"hub_pk", "snonce"}},
    {"offer-seed", {"hub_pk", "device_pk", "snonce"}},
    {"accept-seed", {"sig"}},
    {"grant", {"code", "expires_in", "sig"}},
    {"seeded", {"result"}},
    {"refuse", {"reason"}},
};

// Messages drawn from a seeded generator. Only the raw 32-bit draws are used, never a standard
// distribution, whose results differ between standard libraries.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  bool chance(std::size_t percent) { return pick(100) < percent; }

  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  std::string value_for(const std::string& name) {
    const Pool& pool = pool_of(name);
    if (!pool.broken.empty() && chance(15)) return one_of(pool.broken);
    return one_of(pool.valid);
  }

  // One message of `types` (or, now and then, of the other direction's `others`).
  std::string message(const std::vector<Type>& types, const std::vector<Type>& others) {
    const Type& type = chance(5) ? one_of(others) : one_of(types);
    std::vector<Member> members;
    members.push_back({"v", value_for("v")});
    std::string t = q(type.name);
    if (chance(4)) t = one_of(std::vector<std::string>{q("Hello"), q("offer "), "5", "null"});
    if (chance(5)) t = "\"\\u0074" + type.name.substr(1) + "\"";  // an escaped first letter
    members.push_back({"t", t});
    for (const std::string& name : type.members) members.push_back({name, value_for(name)});
    if (chance(5)) members.push_back({"client", q("anything")});

    const std::size_t changes = chance(45) ? 0 : 1 + pick(3);
    for (std::size_t i = 0; i < changes; ++i) change(members);
    if (chance(30)) shuffle(members);

    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text += chance(5) ? " , " : ",";
      text += q(members[i].name) + (chance(3) ? " : " : ":") + members[i].value;
    }
    text += "}";
    if (chance(3)) text = " \t" + text + "\r\n ";
    return broken_json(text);
  }

 private:
  void change(std::vector<Member>& members) {
    Member& member = members[pick(members.size())];
    switch (pick(9)) {
      case 0:  // dropped
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(pick(members.size())));
        break;
      case 1: {  // repeated with another value, before or after: the last one counts
        const Member again = {member.name, value_for(member.name)};
        members.insert(chance(50) ? members.begin() : members.end(), again);
        break;
      }
      case 2:  // another kind
        member.value = one_of(std::vector<std::string>{"null", "true", "[]", "{}", "7", q("7")});
        break;
      case 3:  // a letter of a string written as an escape
        if (member.value.size() > 2 && member.value.front() == '"' &&
            member.value[1] >= 'a' && member.value[1] <= 'z') {
          static const char* hex = "0123456789abcdef";
          const auto c = static_cast<unsigned char>(member.value[1]);
          member.value = std::string("\"\\u00") + hex[c >> 4] + hex[c & 0xF] + member.value.substr(2);
        }
        break;
      case 4: {  // members the relay never reads, as many as the relay reads and more
        const std::size_t count = 1 + pick(12);
        for (std::size_t i = 0; i < count; ++i) {
          members.insert(members.begin() + static_cast<std::ptrdiff_t>(pick(members.size() + 1)),
                         {"x" + std::to_string(pick(6)), value_for("other")});
        }
        break;
      }
      case 5: {  // a member the type reads repeated past the eighth member
        const Member again = {member.name, value_for(member.name)};
        for (std::size_t i = 0; i < 9; ++i) members.push_back({"n" + std::to_string(i), "0"});
        members.push_back(again);
        break;
      }
      case 6:  // ill-formed UTF-8 inside a string
        if (member.value.size() >= 2 && member.value.front() == '"') {
          member.value.insert(1 + pick(member.value.size() - 1),
                              one_of(std::vector<std::string>{"\xFF", "\xC3", "\xE2\x82",
                                                              "\xED\xA0\x80"}));
        }
        break;
      case 7:  // nested deeply
        member.value = std::string(chance(50) ? 126 : 127, '[') + std::string(chance(50) ? 126 : 127, ']');
        break;
      default:  // a name that differs from a read one only in case
        if (!member.name.empty()) member.name[0] = static_cast<char>(member.name[0] & ~0x20);
        break;
    }
  }

  void shuffle(std::vector<Member>& members) {
    for (std::size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[pick(i)]);
  }

  std::string broken_json(std::string text) {
    if (!chance(8)) return text;
    switch (pick(5)) {
      case 0:
        return text.substr(0, pick(text.size()) + 1);
      case 1:
        return text + "x";
      case 2:
        return text.substr(0, text.size() - 1) + ",}";
      case 3:
        return "[" + text + "]";
      default:
        return text + text;
    }
  }

  std::mt19937 random_;
};

struct Verdict {
  bool passes = false;
  std::string output;  // the text the relay sends on, when it passes
  std::string said;    // the whole answer line
};

// The doctor's answers, one line per message: the text the relay sends on, or "frame N: ..." /
// "line N: ..." for a refused message.
std::vector<Verdict> check(const std::vector<std::string>& args, const std::string& input) {
  Relay doctor(HALVORA_DOCTOR_BINARY, {"HOME=/nonexistent"}, {}, args);
  EXPECT_TRUE(doctor.spawned());
  EXPECT_TRUE(doctor.send_raw(input));
  doctor.close_in();
  const std::string out = doctor.stdout_text();
  EXPECT_NE(doctor.exit_code(), -1);
  EXPECT_EQ(doctor.stderr_text(), "");
  std::vector<Verdict> verdicts;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.substr(start, end - start);
    const bool refused = line.starts_with("frame ") || line.starts_with("line ");
    verdicts.push_back({!refused, refused ? "" : line, line});
  }
  return verdicts;
}

class CheckerAgainstRelay : public RelayFixture {
 protected:
  // The relay, started and connected when none runs.
  Relay& relay() {
    if (!relay_) relay_ = start_connected();
    return *relay_;
  }
  // The relay has refused a message: it ends with status 1 and nothing reaches either peer.
  void expect_refused(const std::string& what) {
    EXPECT_TRUE(reads_end(relay_->out())) << what;
    EXPECT_TRUE(reads_end(hub().peer())) << what;
    EXPECT_EQ(finish(*relay_), 1) << what;
    hub().close_peer();
    relay_.reset();
  }
  // The last relay ends cleanly once its input ends.
  void finish_last() {
    if (!relay_) return;
    relay_->close_in();
    EXPECT_EQ(finish(*relay_), 0);
    relay_.reset();
  }

  std::unique_ptr<Relay> relay_;
};

TEST_F(CheckerAgainstRelay, RequestsAgree) {
  Generator generate(kSeed);
  std::vector<std::string> payloads;
  while (payloads.size() < kMessages) {
    std::string payload = generate.message(kRequests, kReplies);
    if (!payload.empty() && payload.size() <= 4096) payloads.push_back(std::move(payload));
  }
  std::string frames;
  for (const std::string& payload : payloads) frames += frame(payload);
  const std::vector<Verdict> verdicts = check({"--check-request", "-", "--frames"}, frames);
  ASSERT_EQ(verdicts.size(), payloads.size());

  std::size_t passed = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string what = "frame " + std::to_string(i + 1) + ": " + payloads[i] + "\nchecker: " +
                             verdicts[i].said;
    ASSERT_TRUE(relay().send_frame(payloads[i])) << what;
    if (verdicts[i].passes) {
      ++passed;
      EXPECT_EQ(read_line(hub().peer()), verdicts[i].output + "\n") << what;
    } else {
      expect_refused(what);
    }
    if (::testing::Test::HasFailure()) break;
  }
  finish_last();
  // The draw holds both kinds in good number: the comparison means something either way.
  EXPECT_GT(passed, payloads.size() / 5);
  EXPECT_LT(passed, payloads.size() * 4 / 5);
}

TEST_F(CheckerAgainstRelay, RepliesAgree) {
  Generator generate(kSeed + 1);
  std::vector<std::string> lines;
  while (lines.size() < kMessages) {
    std::string line = generate.message(kReplies, kRequests);
    if (line.find('\n') == std::string::npos && line.size() <= 4096) lines.push_back(std::move(line));
  }
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  const std::vector<Verdict> verdicts = check({"--check-reply", "-"}, input);
  ASSERT_EQ(verdicts.size(), lines.size());

  std::size_t passed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string what = "line " + std::to_string(i + 1) + ": " + lines[i] + "\nchecker: " +
                             verdicts[i].said;
    Relay& running = relay();
    ASSERT_TRUE(write_all(hub().peer(), lines[i] + "\n")) << what;
    if (verdicts[i].passes) {
      ++passed;
      EXPECT_EQ(read_frame(running.out()), verdicts[i].output) << what;
    } else {
      expect_refused(what);
    }
    if (::testing::Test::HasFailure()) break;
  }
  finish_last();
  EXPECT_GT(passed, lines.size() / 5);
  EXPECT_LT(passed, lines.size() * 4 / 5);
}

}  // namespace
}  // namespace halvora::testing
