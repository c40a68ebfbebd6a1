#pragma once
// The prompt-stub grammar shared by translate (which types stubs), the hook
// (which answers them) and digest (which spots them), and the park directory.

#include <string>
#include <string_view>

namespace ckiv::stub {

inline constexpr std::string_view WAKE_STUB = "<wake/>";

bool is_wake_stub(std::string_view text);
bool is_stub(std::string_view text);
bool is_msg_stub(std::string_view text);
std::string msg_park_dir(std::string_view home, std::string_view endpoint_name);

}  // namespace ckiv::stub
