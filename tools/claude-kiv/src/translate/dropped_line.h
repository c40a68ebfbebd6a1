#pragma once
// What an input line too long to read was, told from its first and last
// bytes only: whether it was an event (which must still be answered) and,
// when its head shows it, the sender of the message it carried.

#include <optional>
#include <string>
#include <string_view>

namespace ckiv::translate {

struct DroppedLine {
  bool is_event = false;
  std::optional<std::string> sender;  // as the envelope's opening tag names it, valid UTF-8
};

DroppedLine read_dropped_line(std::string_view head, std::string_view tail);

}  // namespace ckiv::translate
