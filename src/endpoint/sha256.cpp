#include "endpoint/sha256.h"

#include <cstddef>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <sha2.h>
#endif

namespace halvora {

#if defined(__APPLE__)

// CommonCrypto is part of the system on every macOS release and architecture.
Sha256Digest sha256(std::string_view bytes) {
  CC_SHA256_CTX context;
  CC_SHA256_Init(&context);
  // CC_LONG is 32 bits wide: longer input goes in pieces.
  constexpr std::size_t piece = 1u << 30;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    CC_SHA256_Update(&context, part.data(), static_cast<CC_LONG>(part.size()));
  }
  Sha256Digest digest;
  CC_SHA256_Final(digest.data(), &context);
  return digest;
}

std::string_view digest_implementation() { return "CommonCrypto"; }

#else

// libmd: the BSD digest functions as a plain library, with no constructor and no environment
// switches (unlike builds that choose CPU-specific code at load time).
Sha256Digest sha256(std::string_view bytes) {
  SHA2_CTX context;
  SHA256Init(&context);
  SHA256Update(&context, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Sha256Digest digest;
  SHA256Final(digest.data(), &context);
  return digest;
}

std::string_view digest_implementation() { return "libmd"; }

#endif

}  // namespace halvora
