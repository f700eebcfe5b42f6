/* The messages the benchmark sends, in the exact shapes the relay accepts. K is a public key
 * (the 12-byte Ed25519 key prefix and 32 bytes, standard Base64), N a nonce (43 URL-safe Base64
 * characters), S a signature (64 bytes, standard Base64). */
#ifndef HALVORA_BENCH_MESSAGES_H
#define HALVORA_BENCH_MESSAGES_H

#define BENCH_K "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
#define BENCH_N "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM"
#define BENCH_S "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRg=="

/* Browser to hub: the frame payload, and the line the relay writes for it. */
#define BENCH_HELLO \
  "{\"v\":3,\"t\":\"hello\",\"pk\":\"" BENCH_K "\",\"cnonce\":\"" BENCH_N "\",\"origin\":\"https://example.com\"}"
#define BENCH_HELLO_LINE                                                                         \
  "{\"v\":3,\"t\":\"hello\",\"client\":\"extension\",\"pk\":\"" BENCH_K "\",\"cnonce\":\"" BENCH_N \
  "\",\"origin\":\"https://example.com\"}"
#define BENCH_PROVE "{\"v\":3,\"t\":\"prove\",\"sig\":\"" BENCH_S "\"}"

/* Hub to browser: the line, which the relay writes unchanged as a frame payload. */
#define BENCH_OFFER "{\"v\":3,\"t\":\"offer\",\"hub_pk\":\"" BENCH_K "\",\"snonce\":\"" BENCH_N "\"}"

#endif
