#include "text/json_surrogates.h"

#include "text/ascii.h"

namespace ckiv::text {

namespace {

// The code unit of a "\uXXXX" escape at `at`, or -1.
long unit_at(std::string_view json, std::size_t at) {
  if (at + 2 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
  return hex4(json, at + 2);
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view json) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    long unit = unit_at(json, at);
    if (unit < 0) {
      at += 2;  // any other escape, "\\" included, is two bytes
      continue;
    }
    if (is_high(unit) && is_low(unit_at(json, at + 6))) {
      at += 12;
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      if (!out) out.emplace().reserve(json.size());
      out->append(json.substr(copied, at - copied));
      out->append("\\ufffd");
      copied = at + 6;
    }
    at += 6;
  }
  if (out) out->append(json.substr(copied));
  return out;
}

}  // namespace ckiv::text
