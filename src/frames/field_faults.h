// Why a member fails its form test: the explaining variant of each yes-or-no test in
// validators.h, url/origin.h and word_lists.h. Each answers nothing when its test answers yes,
// and otherwise the first rule the text breaks, in the order the test applies its rules, in
// words a developer can act on ("decodes to 43 bytes, at least 44 needed"). The relay never
// calls these: they serve the message checker, which needs the reason the relay stays silent
// about, and they sit in their own file so that the tests the relay calls stay as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "frames/table_walker.h"

namespace halvora {

Fault explain_base64_shape(std::string_view text, std::size_t min,
                           std::optional<std::size_t> max);
Fault explain_key(std::string_view text);
Fault explain_nonce(std::string_view text);
Fault explain_sig(std::string_view text);
// Names the part of the text that is not allowed and, when the text parses as an http or https
// URL, its canonical origin.
Fault explain_origin(std::string_view text);
Fault explain_refusal_reason(std::string_view word);
Fault explain_seed_result(std::string_view word);
Fault explain_expires_in(double x);

// A received number as the explanations write it: as the relay writes a number, with a sign.
std::string shown_number(double x);
// A received text as the explanations quote it: a JSON string literal.
std::string quoted_text(std::string_view text);

}  // namespace halvora
