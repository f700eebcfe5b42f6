/*
 * Reads all of a file, or standard input for "-", as raw bytes.
 */
#include "input_file.h"

#include <cstdio>

std::optional<std::string> read_input(const std::string& file) {
  std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
  // A zero count means end or error; ferror tells which, so partial input is dropped.
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) return std::nullopt;
  return bytes;
}
