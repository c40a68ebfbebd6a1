#include "core/identity.h"

#include <nlohmann/json.hpp>

#include "text/unicode.h"

namespace ckiv::core {

std::string whoami_self_id(std::string_view reply) {
  reply = text::trim_white_space(reply);
  // nlohmann's parser keeps its own stack, so a hostile nesting depth cannot
  // overflow ours; a parse failure comes back as a discarded value.
  const auto value = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (!value.is_object()) return {};
  if (auto id = value.find("id"); id != value.end() && id->is_string()) return id->get<std::string>();
  if (auto self = value.find("self"); self != value.end() && self->is_object()) {
    if (auto id = self->find("id"); id != self->end() && id->is_string()) return id->get<std::string>();
  }
  return {};
}

}  // namespace ckiv::core
