// One browser frame payload through the relay's reader and the request walker. Read with the
// relay's names or with every name, a payload translates the same; a member that breaks its
// rule is explained by the rule's own record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frames/json_reader.h"
#include "frames/limits.h"
#include "frames/requests.h"
#include "fuzz_support.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A frame never carries more than this; larger inputs would only slow the search.
  if (size > MAX_MESSAGE_LEN) return -1;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  static JsonReader reader(request_names());
  JsonValue message;
  const bool parsed = reader.read_value(payload, message);
  JsonValue every;
  fuzz::require(parse_value(payload, every) == parsed, "the names kept do not change the parse");
  if (!parsed) return 0;
  std::string request;
  const Walked walked = translate_request(message, request);
  std::string request_every;
  const Walked walked_every = translate_request(every, request_every);
  fuzz::require(walked.broken == walked_every.broken && walked.member == walked_every.member,
                "the names kept do not change the verdict");
  fuzz::check_broken(walked);
  if (!walked.accepted()) return 0;
  fuzz::require(request == request_every, "the names kept do not change the text");
  fuzz::check_written(request, message, "client", "extension",
                      [](const JsonValue& v) { return translate_request(v); });
  return 0;
}
