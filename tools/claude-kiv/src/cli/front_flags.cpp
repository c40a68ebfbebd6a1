/*
 * Flattens text to one line by turning line feeds and carriage returns into spaces.
 */
#include "cli/front_flags.h"

namespace ckiv::cli {

std::string one_line(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace ckiv::cli
