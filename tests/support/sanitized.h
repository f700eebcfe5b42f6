// Test support: HALVORA_TEST_SANITIZED is 1 in an AddressSanitizer build (gcc or clang), for
// the tests a sanitized relay cannot take part in.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HALVORA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVORA_TEST_SANITIZED 1
#endif
#endif
