/*
 * Turns a text, word or number that fails its form test into one sentence about the rule it
 * breaks. The explain functions run the accepting test first, so the later steps deal with
 * rejected input only and may lean on what earlier steps ruled out. Base64 members share one shape
 * check, with the key adding size and header checks. An origin is scanned byte by byte, then
 * parsed as a URL, and then either the failing part is found or the written text is compared with
 * its canonical form. Nothing mutable is shared: results are new strings, and the pieces cut from
 * an origin are views into the caller's text.
 */
#include "frames/field_faults.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "frames/json_writer.h"
#include "frames/replies.h"
#include "frames/validators.h"
#include "frames/word_lists.h"
#include "text/hex_digits.h"
#include "url/ascii.h"
#include "url/origin.h"
#include "url/url_parser.h"

namespace halvora {
namespace {

std::string number_text(std::size_t n) { return std::to_string(n); }

// "1 character", "2 characters".
std::string counted(std::size_t n, std::string_view noun) {
  // The plural is made by adding "s", so `noun` must be a word that allows it. Zero takes the
  // plural too: "0 characters".
  return number_text(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// U+FFFD in its three UTF-8 bytes.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One byte as a reader can find it in the text: the character itself between quotation marks
// when it is printable ASCII, its hexadecimal value otherwise.
std::string byte_text(char c) {
  // `char` may be signed. Without the cast a byte from 0x80 up could be negative, pass for a
  // control character and index HEX_DIGITS out of range.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return quoted_text(std::string_view(&c, 1));
  return std::string("byte 0x") + HEX_DIGITS[byte >> 4] + HEX_DIGITS[byte & 0xF];
}

// Pairs an alphabet with the name used for it in messages. The alphabet is held by reference, so
// it must outlive this object.
struct NamedAlphabet {
  const Base64Alphabet& members;
  std::string_view name;
};
const NamedAlphabet STANDARD = {STANDARD_BASE64, "standard"};
const NamedAlphabet URL_SAFE = {URL_SAFE_BASE64, "URL-safe"};

// The first character of `text` outside `alphabet`, as "character N (X) is not in ...", N
// counted from 1; a character of the `other` alphabet is pointed out as such.
Fault first_outside(std::string_view text, const NamedAlphabet& alphabet,
                    const NamedAlphabet& other) {
  // Quotes the two characters in which the alphabets differ, with `joint` between them: "-", "_"
  // in the list of members, "-" and "_" in the closing advice.
  const auto own = [](const NamedAlphabet& a, std::string_view joint) {
    return quoted_text(std::string_view(&a.members.c62, 1)) + std::string(joint) +
           quoted_text(std::string_view(&a.members.c63, 1));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The membership table is indexed by byte value, hence the unsigned cast.
    if (alphabet.members.members[static_cast<unsigned char>(text[i])]) continue;
    std::string reason = "character " + number_text(i + 1) + " (" + byte_text(text[i]) +
                         ") is not in the " + std::string(alphabet.name) +
                         " Base64 alphabet (A-Z, a-z, 0-9, " + own(alphabet, ", ") + ")";
    // For example "ab+d" against the URL-safe alphabet stops at character 3, and since "+" belongs
    // to the standard one, the message adds that this is standard Base64. A character such as "!"
    // is in neither and gets no such hint.
    if (text[i] == other.members.c62 || text[i] == other.members.c63) {
      reason += ": that is " + std::string(other.name) + " Base64; this member uses " +
                own(alphabet, " and ");
    }
    return reason;
  }
  return std::nullopt;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(HEX_DIGITS[byte >> 4]);
    text.push_back(HEX_DIGITS[byte & 0xF]);
  }
  return text;
}

// The value of a standard Base64 character.
std::uint32_t standard_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  // Whatever is left counts as "/", so the caller must have ruled out other characters first; "="
  // would also come out as 63.
  return c == '+' ? 62 : 63;
}

// The first bytes that `text` (standard Base64 characters only) decodes to.
std::array<std::uint8_t, ED25519_SPKI_PREFIX.size()> decoded_header(std::string_view text) {
  // Zero-filled, so a text too short to fill the header leaves zeros at the end.
  std::array<std::uint8_t, ED25519_SPKI_PREFIX.size()> bytes{};
  std::uint32_t bits = 0;
  int pending = 0;
  std::size_t n = 0;
  for (const char c : text) {
    if (n == bytes.size()) break;
    // Each character adds 6 bits below those still waiting, and a byte is taken from the top as
    // soon as 8 are there. "MCow" has the values 12, 2, 40, 48: after "C" 12 bits wait, giving
    // 0x30 with 4 left over; "o" makes 10, giving 0x2A with 2 left; "w" makes 8, giving 0x30 with
    // none left.
    bits = (bits << 6) | standard_value(c);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes[n++] = static_cast<std::uint8_t>(bits >> pending);
      // Drops the bits just written, so that `bits` holds only the `pending` unused ones and
      // cannot grow with the length of the text.
      bits &= (1u << pending) - 1;
    }
  }
  return bytes;
}

std::string quoted_list(std::span<const std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text += ", ";
    text += quoted_text(word);
  }
  return text;
}

// A word that differs from a list entry only in letter case, surrounding spaces or a hyphen for
// an underscore: the entry meant, if any.
std::optional<std::string_view> near_word(std::string_view word,
                                          std::span<const std::string_view> list) {
  std::string plain;
  for (const char c : word) {
    // Spaces are dropped wherever they stand, not turned into underscores. " Not-Found " becomes
    // "not_found".
    if (c == ' ') continue;
    plain.push_back(c == '-' ? '_' : ascii::to_lower(c));
  }
  for (const std::string_view entry : list) {
    // Only the received word is folded, so a list entry can match here only if it is itself in
    // lower case with underscores.
    if (entry == plain) return entry;
  }
  return std::nullopt;
}

Fault explain_word(std::string_view word, std::span<const std::string_view> list,
                   std::string_view what) {
  // The exact match decides acceptance. The folded comparison below only chooses the wording, and
  // a near miss is still refused.
  if (std::find(list.begin(), list.end(), word) != list.end()) return std::nullopt;
  std::string reason = quoted_text(word) + " is not " + std::string(what);
  if (const auto meant = near_word(word, list)) {
    reason += " (did you mean " + quoted_text(*meant) + "? words match exactly)";
  } else {
    reason += " (accepted: " + quoted_list(list) + ")";
  }
  return reason;
}

// --- Origins ----------------------------------------------------------------------------------

struct SchemeDefault {
  std::string_view name;
  std::string_view port;
};
// The order matters: explain_origin picks the entry by index, 0 for http and 1 for https.
constexpr std::array<SchemeDefault, 2> ORIGIN_SCHEMES = {{{"http", "80"}, {"https", "443"}}};

// The pieces of an origin-like text as written: what the parser reads them from, named so
// that a difference from the canonical origin can be put in words. Only for texts whose
// scheme the parser took as http or https.
struct WrittenOrigin {
  std::string_view scheme;     // before the first ":"
  std::string_view slashes;    // the run of "/" and "\" after it
  std::string_view userinfo;   // up to and including the authority's last "@"
  std::string_view host;
  std::optional<std::string_view> port;  // after the host's ":", when there is one
  std::string_view rest;       // from the first "/", "\", "?" or "#" after the authority
};

WrittenOrigin split_origin(std::string_view text) {
  WrittenOrigin written;
  const std::size_t colon = text.find(':');
  written.scheme = text.substr(0, colon);
  std::string_view after = text.substr(colon + 1);
  std::size_t slashes = 0;
  while (slashes < after.size() && (after[slashes] == '/' || after[slashes] == '\\')) ++slashes;
  written.slashes = after.substr(0, slashes);
  after.remove_prefix(slashes);
  std::size_t end = 0;
  while (end < after.size() && !ascii::has_class(after[end], ascii::AUTHORITY_END)) ++end;
  std::string_view authority = after.substr(0, end);
  written.rest = after.substr(end);
  // The last "@" is the separator, as earlier ones belong to the user information: "a@b@host" has
  // the host "host".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    written.userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  // Looks for the ":" that starts the port, skipping those between brackets, which belong to an
  // IPv6 address.
  std::size_t port_colon = 0;
  bool inside_brackets = false;
  for (; port_colon < authority.size(); ++port_colon) {
    const char c = authority[port_colon];
    if (c == ':' && !inside_brackets) break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  written.host = authority.substr(0, port_colon);
  // "host:" yields a port that is present but empty, while "host" yields none; `difference`
  // reports only the former.
  if (port_colon < authority.size()) written.port = authority.substr(port_colon + 1);
  return written;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

// Why a text that does not parse as a URL with a host fails, part by part in reading order.
std::string unparsed_reason(std::string_view text, std::span<char> scratch) {
  const WrittenOrigin written = split_origin(text);
  if (written.host.empty()) return "there is no host";
  const ParsedHost host = parse_host(written.host, scratch);
  if (host.outcome == ParseOutcome::non_ascii_domain) {
    return "the host " + quoted_text(written.host) +
           " is not ASCII once percent-decoded: write it in its ASCII (Punycode) form";
  }
  if (host.outcome == ParseOutcome::failure) {
    return "the host " + quoted_text(written.host) + " is not a valid host";
  }
  if (written.port) {
    return "the port " + quoted_text(*written.port) + " is not a number from 0 to 65535";
  }
  return "it does not parse as a URL";
}

// What the written text has that its canonical origin lacks, in reading order.
std::string difference(std::string_view text, std::string_view canonical_host, std::string_view default_port) {
  // Outer spaces come before the split, which would leave them inside a piece: a trailing one
  // could end up in the host and be reported as a wrong host. `text` must not be empty here.
  if (text.front() == ' ') return "a leading space is not allowed";
  if (text.back() == ' ') return "a trailing space is not allowed";
  const WrittenOrigin written = split_origin(text);
  if (written.scheme != lower(written.scheme)) return "the scheme must be in lower case";
  if (written.slashes != "//") return "the scheme must be followed by exactly \"://\"";
  if (!written.userinfo.empty()) {
    return "user information (" + quoted_text(written.userinfo) + ") is not allowed";
  }
  if (written.host != canonical_host) {
    // A host that is wrong only in letter case gets the simpler message; other differences show
    // both spellings.
    if (lower(written.host) == canonical_host) return "the host must be in lower case";
    return "the host " + quoted_text(written.host) + " is not in its canonical form " +
           quoted_text(canonical_host);
  }
  if (written.port) {
    if (written.port->empty()) return "an empty port (a \":\" with no digits) is not allowed";
    // Leading zeros are removed before the comparison, keeping at least one digit. For https
    // "0443" becomes "443" and is reported as the default port, since dropping the zero alone
    // would not be enough; "08080" becomes "8080" and is reported for its zeros.
    std::string_view digits = *written.port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits == default_port) {
      return "the default port :" + std::string(default_port) + " is not written";
    }
    if (digits != *written.port) return "a port is written without leading zeros";
  }
  if (!written.rest.empty()) {
    switch (written.rest.front()) {
      case '?':
        return "a query is not allowed";
      case '#':
        return "a fragment is not allowed";
      // A slash or a backslash, both of which begin a path here.
      default:
        return "a path is not allowed";
    }
  }
  return "it differs from its canonical form";
}

}  // namespace

Fault explain_base64_shape(std::string_view text, std::size_t min,
                           std::optional<std::size_t> max) {
  if (base64_shape(text, min, max)) return std::nullopt;
  // `find` gives npos when there is no "=", and the minimum turns that into the full length. `pad`
  // is thus the count of characters before any padding.
  const std::size_t pad = std::min(text.find('='), text.size());
  if (pad < min || (max && pad > *max)) {
    // With a minimum of 4 this reads "4" for a maximum of 4, "4 to 6" for a maximum of 6, and "at
    // least 4" without one.
    std::string needed = max ? (*max == min ? number_text(min)
                                            : number_text(min) + " to " + number_text(*max))
                             : "at least " + number_text(min);
    return "has " + counted(pad, "character") + " before any \"=\", " + needed + " needed";
  }
  if (Fault outside = first_outside(text.substr(0, pad), STANDARD, URL_SAFE)) return outside;
  const std::string_view tail = text.substr(pad);
  const std::size_t not_pad = tail.find_first_not_of('=');
  // The tail holds nothing but "=", so its length is what gets reported.
  if (not_pad == std::string_view::npos) {
    return "ends in " + number_text(tail.size()) + " \"=\", at most " + number_text(MAX_PAD) +
           " allowed";
  }
  // The position given is that of the first "=", not of the character after it: "ab=c" reports "c"
  // after the "=" at character 3.
  return "has " + byte_text(tail[not_pad]) + " after the \"=\" at character " +
         number_text(pad + 1) + ": \"=\" may only end the text";
}

Fault explain_key(std::string_view text) {
  if (valid_key(text)) return std::nullopt;
  // Must come first: the byte count and the header decoding below assume standard Base64
  // characters before the padding.
  if (Fault shape = explain_base64_shape(text, KEY_MIN_CHARS, std::nullopt)) return shape;
  const std::size_t body = std::min(text.find('='), text.size());
  if (body < KEY_MIN_ENCODED) {
    // Each character carries 6 bits and an incomplete last byte is dropped: 58 characters hold 348
    // bits, which is 43 bytes.
    return "decodes to " + counted(body * 6 / 8, "byte") + ", at least " +
           number_text(KEY_MIN_BYTES) + " needed";
  }
  // Shape and size have passed, so the fixed start is the rule left to explain. Both headers are
  // printed as bytes so they can be compared.
  return "does not start with " + std::string(ED25519_SPKI_PREFIX_BASE64) +
         ": it decodes to a header of " + hex_bytes(decoded_header(text)) +
         ", not the Ed25519 SubjectPublicKeyInfo header " + hex_bytes(ED25519_SPKI_PREFIX);
}

Fault explain_nonce(std::string_view text) {
  if (valid_nonce(text)) return std::nullopt;
  // Padding and a character of the standard alphabet together: the value was encoded with the
  // other alphabet, which a reader should hear at once rather than one fault per run.
  const std::size_t standard = text.find_first_of("+/");
  if (standard != std::string_view::npos && text.find('=') != std::string_view::npos) {
    return "is standard Base64 (" + byte_text(text[standard]) + " at character " +
           number_text(standard + 1) + ", \"=\" padding); this member uses the URL-safe "
           "alphabet without padding: \"-\" for \"+\", \"_\" for \"/\", and no \"=\"";
  }
  if (text.size() != NONCE_LEN) {
    std::string reason = "has " + counted(text.size(), "character") + ", exactly " +
                         number_text(NONCE_LEN) + " needed";
    if (text.size() > NONCE_LEN && text.back() == '=') reason += " (no padding: drop the \"=\")";
    return reason;
  }
  // Reached only with the right length, so a wrong character is the remaining cause; a stray "="
  // is reported here as well.
  return first_outside(text, URL_SAFE, STANDARD);
}

Fault explain_sig(std::string_view text) {
  if (valid_sig(text)) return std::nullopt;
  return explain_base64_shape(text, SIG_MIN_CHARS, SIG_MAX_CHARS);
}

Fault explain_origin(std::string_view text) {
  if (valid_origin(text)) return std::nullopt;
  // Checked before anything else because the buffers below are sized for MAX_ORIGIN_LEN; it also
  // keeps an overlong text out of the message.
  if (text.size() > MAX_ORIGIN_LEN) {
    return "is " + number_text(text.size()) + " bytes long, at most " +
           number_text(MAX_ORIGIN_LEN) + " allowed";
  }
  const std::string prefix = quoted_text(text) + " is not a canonical origin: ";
  if (text.empty()) return "is empty: an origin is a scheme, \"://\", a host and an optional port";
  // The first offending byte returns at once, so everything before it is ASCII and `i + 1` is a
  // character position as well as a byte position. Spaces pass here and are left to `difference`.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // The reader has put U+FFFD where the message held bytes that are not UTF-8.
      if (text.substr(i).starts_with(REPLACEMENT_CHARACTER)) {
        return prefix + "character " + number_text(i + 1) +
               " is U+FFFD, which the relay reads in place of ill-formed UTF-8 (bytes that are "
               "not UTF-8): an origin is ASCII text";
      }
      return prefix + "a non-ASCII character is not allowed: write the host in its ASCII "
                      "(Punycode) form";
    }
    if (byte < 0x20 || byte == 0x7F) {
      return prefix + "character " + number_text(i + 1) + " (" + byte_text(text[i]) +
             ") is a control character";
    }
  }

  std::array<char, url_scratch_size(MAX_ORIGIN_LEN)> scratch;
  const ParsedUrl url = parse_url(text, scratch);
  // The scheme is known in both outcomes, so a scheme that is not allowed is reported ahead of a
  // host that is not ASCII.
  if (url.outcome == ParseOutcome::parsed || url.outcome == ParseOutcome::non_ascii_domain) {
    if (url.scheme != UrlScheme::http && url.scheme != UrlScheme::https) {
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) {
        return prefix + "there is no scheme: an origin starts with \"https://\" or \"http://\"";
      }
      return prefix + "the scheme " + quoted_text(text.substr(0, colon)) +
             " is not allowed, only \"http\" and \"https\"";
    }
  }
  if (url.outcome != ParseOutcome::parsed) {
    // Has to precede the test for a missing ":", which "null" would also meet, with a less helpful
    // answer.
    if (text == "null") {
      return prefix + "\"null\" is the opaque origin (of a sandboxed frame or a file), which "
                      "names no site";
    }
    // This also ensures the ":" that `split_origin` relies on.
    if (text.find(':') == std::string_view::npos) {
      return prefix + "there is no scheme: an origin starts with \"https://\" or \"http://\"";
    }
    std::array<char, url_scratch_size(MAX_ORIGIN_LEN)> host_scratch;
    return prefix + unparsed_reason(text, host_scratch);
  }

  std::array<char, MAX_ORIGIN_LEN + ORIGIN_OVERHEAD> origin;
  const std::string_view canonical = serialise_origin(url, origin);
  // Other schemes have returned above, so anything but https is http here.
  const std::string_view default_port =
      ORIGIN_SCHEMES[url.scheme == UrlScheme::https ? 1 : 0].port;
  return prefix + difference(text, url.host, default_port) +
         "; the canonical form is " + quoted_text(canonical);
}

Fault explain_refusal_reason(std::string_view word) {
  return explain_word(word, REFUSAL_REASONS, "a refusal reason");
}

Fault explain_seed_result(std::string_view word) {
  return explain_word(word, SEED_RESULTS, "a seeding result");
}

std::string quoted_text(std::string_view text) {
  // Quotation marks inside the text come out escaped, so the end of the quoted part stays clear
  // within a sentence.
  std::string out;
  json_quote(out, text);
  return out;
}

std::string shown_number(double x) {
  // NaN goes first because it can carry a sign bit, which would otherwise print it as "-nan".
  if (std::isnan(x)) return "nan";
  // The sign bit, unlike `x < 0`, also catches negative zero, shown as "-0". The recursion goes
  // one level deep, as `-x` has the bit clear.
  if (std::signbit(x)) {
    std::string text(1, '-');
    text += shown_number(-x);
    return text;
  }
  if (std::isinf(x)) return "inf";
  if (x == 0) return "0";
  // Only finite numbers above zero get this far.
  return expires_in_text(x);
}

Fault explain_expires_in(double x) {
  if (valid_expires_in(x)) return std::nullopt;
  return shown_number(x) + " is not a finite number greater than 0";
}

}  // namespace halvora
