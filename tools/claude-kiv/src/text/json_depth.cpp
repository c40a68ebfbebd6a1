/*
 * Bounds JSON nesting in one pass before parsing: brackets count only outside strings, and a
 * closer at depth zero is ignored rather than going below zero.
 */
#include "text/json_depth.h"

#include <cstring>

namespace ckiv::text {

bool json_depth_within(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = json.data();
  const char* const end = p + json.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string body: to the next quote not escaped by a backslash.
      while (p < end) {
        const void* stop = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (stop == nullptr) return true;
        const char* quote = static_cast<const char*>(stop);
        std::size_t backslashes = 0;
        // The quote is escaped only after an odd run of backslashes: after two, they escape each
        // other and the quote ends the string.
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace ckiv::text
