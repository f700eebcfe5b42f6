#include "frames/hub_lines.h"

#include <string_view>

#include "text/utf8.h"

namespace halvora {
namespace {

// The limit holds for the decoded text, and repair only ever grows a line: each ill-formed
// byte run of one or more bytes becomes the three bytes of U+FFFD. A line is scanned for UTF-8
// once: valid text goes to the parser as it is.
bool parse_line(std::string_view line, JsonValue& out, JsonReader& reader) {
  if (line.size() > MAX_MESSAGE_LEN) return false;
  if (is_valid_utf8(line)) return reader.read_valid_utf8_value(line, out);
  const std::string decoded = decode_utf8(line);
  return decoded.size() <= MAX_MESSAGE_LEN && reader.read_valid_utf8_value(decoded, out);
}

}  // namespace

bool take_lines(std::string& buffer, std::vector<JsonValue>& out, JsonReader& reader) {
  // Values already in `out` are parsed over, so their storage serves the next read.
  std::size_t count = 0;
  std::size_t start = 0;
  bool ok = true;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    if (count == out.size()) out.emplace_back();
    if (!parse_line(std::string_view(buffer).substr(start, end - start), out[count], reader)) {
      ok = false;
      start = end + 1;
      break;
    }
    ++count;
  }
  buffer.erase(0, start);  // once per call, so a read of many lines moves its rest once
  if (buffer.size() > MAX_MESSAGE_LEN) ok = false;
  out.resize(ok ? count : 0);
  return ok;
}

bool take_lines(std::string& buffer, std::vector<JsonValue>& out) {
  JsonReader reader(EVERY_NAME);
  return take_lines(buffer, out, reader);
}

}  // namespace halvora
