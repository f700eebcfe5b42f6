#include "url/origin.h"

#include <array>

#include "url/ascii.h"
#include "url/url_parser.h"

namespace halvora {

bool valid_origin(std::string_view text) {
  // A serialised origin is printable ASCII, so any other byte settles the answer unparsed.
  if (text.size() > MAX_ORIGIN_LEN || !ascii::is_printable_ascii(text)) return false;
  // Both buffers live on the stack: a check made for every "hello" allocates nothing.
  std::array<char, url_scratch_size(MAX_ORIGIN_LEN)> scratch;
  ParsedUrl url = parse_url(text, scratch);
  if (url.outcome != ParseOutcome::parsed) return false;
  if (url.scheme != UrlScheme::http && url.scheme != UrlScheme::https) return false;
  std::array<char, MAX_ORIGIN_LEN + ORIGIN_OVERHEAD> origin;
  return serialise_origin(url, origin) == text;
}

}  // namespace halvora
