// Answers valid_origin for each input line, for the differential test against another URL
// implementation: every line is one text in hexadecimal (so that any byte can travel), and
// every answer is one line, "yes" or "no".
#include <cstdio>
#include <iostream>
#include <string>

#include "url/origin.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string text;
  while (std::getline(std::cin, line)) {
    text.clear();
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      const int high = hex_digit(line[i]);
      const int low = hex_digit(line[i + 1]);
      if (high < 0 || low < 0) return 2;
      text += static_cast<char>(high * 16 + low);
    }
    std::cout << (halvora::valid_origin(text) ? "yes\n" : "no\n");
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
