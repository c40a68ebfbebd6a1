#pragma once
// UTF-8 stepping and Unicode White_Space for prompt text. Input comes from the
// terminal and from peers, so malformed bytes are expected: each one reads as
// a single non-space character, never as an error.

#include <cstddef>
#include <string_view>

namespace ckiv::text {

struct Utf8Char {
  char32_t code = 0;    // meaningful only when valid
  std::size_t len = 1;  // bytes taken; 1 for a malformed byte
  bool valid = false;
};

// The character starting at byte `at` (at < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t at);

bool is_white_space(char32_t code);

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);

}  // namespace ckiv::text
