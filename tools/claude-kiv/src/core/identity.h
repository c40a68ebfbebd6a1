#pragma once
// What the core says about identity.

#include <string>
#include <string_view>

namespace ckiv::core {

// The endpoint id of a `whoami --json` reply (`id`, else `self.id`); "" for
// anything else.
std::string whoami_self_id(std::string_view reply);

}  // namespace ckiv::core
