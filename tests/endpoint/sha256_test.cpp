#include "endpoint/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += HEX[byte >> 4];
    text += HEX[byte & 0x0F];
  }
  return text;
}

struct Vector {
  std::string input;
  const char* digest;
};

// The published test vectors (FIPS 180-2, appendix B), then inputs at the padding edges (55 bytes
// leave room for the length in one block, 56 do not, 64 fill one) and one holding a NUL byte,
// digested by coreutils' sha256sum.
TEST(Sha256, KnownVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(hex(sha256(v.input)), v.digest) << v.input.size();
}

}  // namespace
}  // namespace halvora
