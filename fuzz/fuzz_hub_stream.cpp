// A hub byte stream cut into reads at points the fuzzer chooses, through line splitting and
// reply translation. Whatever the cuts, the messages delivered are those of the stream read in
// one piece (a prefix of them when the stream breaks a rule), the run fails exactly when the
// whole stream breaks a rule, and the buffer never keeps more than MAX_MESSAGE_LEN bytes.
//
// Input: one byte n, then n little-endian 16-bit read sizes (each taken modulo HUB_READ_CHUNK,
// plus one), used in turn; with n = 0 every read takes HUB_READ_CHUNK bytes. The rest is the
// stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames/json_reader.h"
#include "frames/hub_lines.h"
#include "frames/limits.h"
#include "frames/replies.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace halvora;

namespace {

struct Outcome {
  std::vector<JsonValue> messages;
  std::vector<JsonValue> kept;  // the same lines read with the relay's names
  bool failed = false;
};

// The stream in one piece, line by line, written from the rules rather than from take_lines.
Outcome read_whole(std::string_view stream) {
  Outcome outcome;
  std::size_t start = 0;
  for (std::size_t end; (end = stream.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    const std::string decoded = decode_utf8(stream.substr(start, end - start));
    JsonValue value;
    if (decoded.size() > MAX_MESSAGE_LEN || !parse_value(decoded, value)) {
      outcome.failed = true;
      return outcome;
    }
    JsonValue kept;
    JsonReader reader(reply_names());
    fuzz::require(reader.read_valid_utf8_value(decoded, kept),
                  "the names kept do not change the parse");
    outcome.messages.push_back(std::move(value));
    outcome.kept.push_back(std::move(kept));
  }
  outcome.failed = stream.size() - start > MAX_MESSAGE_LEN;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_count = data[0];
  if (size < 1 + 2 * cut_count) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) {
    const unsigned raw = data[1 + 2 * i] | (unsigned{data[2 + 2 * i]} << 8);
    cuts.push_back(1 + raw % HUB_READ_CHUNK);
  }
  if (cuts.empty()) cuts.push_back(HUB_READ_CHUNK);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + 2 * cut_count,
                                size - 1 - 2 * cut_count);

  const Outcome whole = read_whole(stream);
  std::string buffer;
  std::vector<JsonValue> lines;
  std::size_t delivered = 0;
  bool failed = false;
  for (std::size_t at = 0, turn = 0; at < stream.size() && !failed; ++turn) {
    const std::string_view read = stream.substr(at, cuts[turn % cuts.size()]);
    at += read.size();
    buffer.append(read);
    if (!take_lines(buffer, lines)) {
      fuzz::require(lines.empty(), "a failed read delivers nothing");
      failed = true;
      break;
    }
    fuzz::require(buffer.size() <= MAX_MESSAGE_LEN, "at most MAX_MESSAGE_LEN bytes kept");
    fuzz::require(buffer.find('\n') == std::string::npos, "every complete line is taken");
    for (const JsonValue& value : lines) {
      fuzz::require(
          delivered < whole.messages.size() && fuzz::same_value(value, whole.messages[delivered]),
          "cut reads deliver the messages of the whole stream");
      std::string reply;
      const Walked walked = translate_reply(value, reply);
      fuzz::check_broken(walked);
      // The relay keeps only the names a reply reads: the same line read so translates the same.
      std::string kept_reply;
      const Walked kept = translate_reply(whole.kept[delivered], kept_reply);
      fuzz::require(kept.broken == walked.broken && kept_reply == reply,
                    "the names kept do not change the translation");
      if (walked.accepted()) {
        fuzz::check_written(reply, value, {}, {},
                            [](const JsonValue& v) { return translate_reply(v); });
      }
      ++delivered;
    }
  }
  fuzz::require(failed == whole.failed, "cut reads fail exactly when the whole stream does");
  if (!failed) {
    fuzz::require(delivered == whole.messages.size(), "every message is delivered");
  }
  return 0;
}
