// Reading one received JSON message into the few things the protocol reads: its top-level kind
// and its top-level members, each name once. Boost.JSON's parser does the grammar; a small
// handler keeps exactly this model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// One top-level member of a received object. Nested values are parsed and checked, never kept.
struct JsonMember {
  std::string name;   // decoded
  JsonKind kind = JsonKind::null;
  std::string text;   // the decoded string, when kind == string
  double number = 0;  // the value, when kind == number
};

// One parsed value. For an object, `members` holds each name once, in the order names first
// appear, with the value of its last occurrence.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  std::vector<JsonMember> members;
  // The reader that chose the names in `members` (0: none); that reader reuses them (see
  // JsonReader).
  std::uint64_t reader = 0;
};

// The member names a reader of messages looks at. A member of any other name is parsed and
// checked like every other and then dropped, so that a message of many members the reader
// never looks at costs little more than its parse. Built at compile time from the tables.
class NameSet {
 public:
  static constexpr std::size_t MAX_NAMES = 32;

  // Every name: nothing is dropped.
  static constexpr NameSet every() {
    NameSet set;
    set.every_ = true;
    return set;
  }

  // Adds `name` (not empty) unless it is there already; a set holds at most MAX_NAMES.
  constexpr void add(std::string_view name) {
    std::size_t slot = slot_of(name);
    for (; !slots_[slot].empty(); slot = (slot + 1) % SLOTS) {
      if (slots_[slot] == name) return;
    }
    slots_[slot] = name;
  }

  bool contains(std::string_view name) const {
    if (every_) return true;
    if (name.empty()) return false;
    // The slots are four times the names, so most names not in the set meet an empty slot
    // or one whose name differs in length at once.
    for (std::size_t slot = slot_of(name);; slot = (slot + 1) % SLOTS) {
      const std::string_view kept = slots_[slot];
      if (kept.empty()) return false;
      if (same_name(kept, name)) return true;
    }
  }

  // Whether two names are equal. Names are short, and most names compared differ in length or
  // first byte: a loop of its own beats a call of memcmp.
  static constexpr bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // same_name for a comparison that most often holds, as where a name is looked for at the
  // place the message before had it: equal lengths of four to sixteen bytes are compared as two
  // words that may overlap, as json_writer copies them.
  static bool same_name_expected(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    // One comparison for both bounds: below four bytes, n - 4 wraps past twelve.
    if (n - 4 > 12) return same_name(a, b);
    const auto same_words = [&](auto word) {
      decltype(word) a1, a2, b1, b2;
      std::memcpy(&a1, a.data(), sizeof word);
      std::memcpy(&b1, b.data(), sizeof word);
      std::memcpy(&a2, a.data() + n - sizeof word, sizeof word);
      std::memcpy(&b2, b.data() + n - sizeof word, sizeof word);
      return ((a1 ^ b1) | (a2 ^ b2)) == 0;
    };
    return n >= 8 ? same_words(std::uint64_t{}) : same_words(std::uint32_t{});
  }

 private:
  static constexpr std::size_t SLOTS = 4 * MAX_NAMES;

  // From the length and the first and last bytes: cheap, and apart for the names the tables
  // hold. The set is public knowledge, so no seed is needed: a message can at worst make its
  // own names probe a few slots.
  static constexpr std::size_t slot_of(std::string_view name) {
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return (first * 7 + last * 3 + name.size()) % SLOTS;
  }

  bool every_ = false;
  std::array<std::string_view, SLOTS> slots_{};
};

inline constexpr NameSet EVERY_NAME = NameSet::every();

// Reads received messages for one direction: repair-decodes the bytes as UTF-8 and parses
// exactly one strict JSON value of any kind (at most 127 levels of nesting). Of a top-level
// object it keeps the members named in its set, each name once with the value of its last
// occurrence, from the first member on; every other member is parsed and checked like them
// and then dropped. A direction keeps one reader, whose scratch storage serves every message.
// A value read again by the same reader finds each name where the message before had it, most
// often, already copied and known to be in the set.
class JsonReader {
 public:
  explicit JsonReader(const NameSet& names);

  // Reuses `out`'s storage. False rejects.
  bool read_value(std::string_view bytes, JsonValue& out);
  // read_value for text already known to be well-formed UTF-8: it is not scanned again.
  bool read_valid_utf8_value(std::string_view text, JsonValue& out);
  // read_value, then the object test.
  bool read_message(std::string_view bytes, JsonValue& out);

 private:
  // The longest text whose exponents beyond the parser's limits are narrowed (see the .cpp).
  static constexpr std::size_t MAX_NARROWED_TEXT = 100'000'000;

  enum class Read : std::uint8_t { value, refused, long_exponent };
  // One parse of `text`; for long_exponent, `stop` is where the parser stopped.
  Read read_once(std::string_view text, JsonValue& out, std::size_t& stop);
  bool read_with_exponents_narrowed(std::string_view text, JsonValue& out, std::size_t stop);

  const NameSet& names_;
  const std::uint64_t id_;   // never 0, and no other reader's
  std::string repaired_;     // the text of a message that was not well-formed UTF-8
  std::string narrowed_;     // a text whose long exponents were narrowed
  std::string name_;         // a member name that arrives in parts
  std::string number_text_;  // a number literal that arrives in parts
};

// One-off reads with a reader of their own, keeping the members named in `keep`.
bool parse_value(std::string_view bytes, JsonValue& out, const NameSet& keep = EVERY_NAME);
bool parse_valid_utf8_value(std::string_view text, JsonValue& out,
                            const NameSet& keep = EVERY_NAME);
bool parse_message(std::string_view bytes, JsonValue& out, const NameSet& keep = EVERY_NAME);

// The member named `name`, of any kind; null when there is none.
const JsonMember* find_member(const JsonValue& message, std::string_view name);
// The decoded text of a string member; any other kind counts as absent.
std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name);
// The value of a number member; any other kind counts as absent.
std::optional<double> number_member(const JsonValue& message, std::string_view name);

}  // namespace halvora
