#pragma once
// UTF-8 stepping and Unicode White_Space for prompt text. Input comes from the
// terminal and from peers, so malformed bytes are expected: each one reads as
// a single non-space character, never as an error.

#include <cstddef>
#include <string>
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
// True when the text is empty or holds only Unicode White_Space.
bool is_blank(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with every maximal invalid subpart (the longest prefix of a
// well-formed sequence, else one byte) replaced by U+FFFD; valid text comes
// back unchanged. Every outside text is decoded with it where it enters.
std::string to_valid_utf8(std::string_view text);
// The same in place; touches nothing when the text is already valid.
void make_valid_utf8(std::string& text);

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);

}  // namespace ckiv::text
