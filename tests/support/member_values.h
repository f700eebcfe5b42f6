// Member texts that pass every test of their kind, shared by the unit tests, the integration
// tests and the fuzz targets' checks.
#pragma once

#include <string>

namespace halvora::testing {

// Ed25519 SubjectPublicKeyInfo encodings: key bytes 0..31, and a second, different key.
inline const std::string kKey = "MCowBQYDK2VwAyEAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string kOtherKey =
    "MCowBQYDK2VwAyEAZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
// 32 bytes in URL-safe Base64 without padding: the form of every nonce and code.
inline const std::string kNonce = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
inline const std::string kCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 64 signature bytes 0..63.
inline const std::string kSig =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

}  // namespace halvora::testing
