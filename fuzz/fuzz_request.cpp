// One browser frame payload through parsing and request translation. The checker's explanation
// names a rule exactly when the translation refuses the request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frames/json_reader.h"
#include "frames/limits.h"
#include "frames/message_faults.h"
#include "frames/requests.h"
#include "fuzz_support.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A frame never carries more than this; larger inputs would only slow the search.
  if (size > MAX_MESSAGE_LEN) return -1;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  JsonValue message;
  if (!parse_message(payload, message)) return 0;
  fuzz::require(message.kind == JsonKind::object, "parse_message yields only objects");
  const std::optional<std::string> request = translate_request(message);
  fuzz::require(explain_request(message).has_value() != request.has_value(),
                "a request is explained exactly when translate_request refuses it");
  if (!request) return 0;
  fuzz::check_written(*request, message, "client", "extension",
                      [](const JsonValue& v) { return translate_request(v); });
  return 0;
}
