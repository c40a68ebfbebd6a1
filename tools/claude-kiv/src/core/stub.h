#pragma once
// The prompt-stub grammar shared by translate (which types stubs), the hook
// (which answers them) and digest (which spots them).

#include <string>
#include <string_view>

namespace ckiv::core {

inline constexpr std::string_view WAKE_STUB = "<wake/>";

bool is_wake_stub(std::string_view prompt);
bool is_stub(std::string_view prompt);
bool is_msg_stub(std::string_view prompt);

}  // namespace ckiv::core
