#include "stub/stub.h"

namespace ckiv::stub {

bool is_wake_stub(std::string_view) { return false; }
bool is_stub(std::string_view) { return false; }
bool is_msg_stub(std::string_view) { return false; }
std::string msg_park_dir(std::string_view, std::string_view) { return {}; }

}  // namespace ckiv::stub
