/*
 * Lets gtest print an OutputCommand readably. PrintTo visits the variant and writes the held
 * command as a word followed by its field: a key name, a delay in ms, quoted text, or commit.
 */
#pragma once
// Readable keystroke commands in test failure messages.

#include <ostream>

#include "translate/commands.h"

namespace ckiv::translate {

// This sits in the commands' own namespace so gtest finds it by argument-dependent lookup.
inline void PrintTo(const OutputCommand& command, std::ostream* os) {
  std::visit(
      [os](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Key>) *os << "key " << c.name;
        if constexpr (std::is_same_v<T, Delay>) *os << "delay " << c.ms;
        if constexpr (std::is_same_v<T, Text>) *os << "text \"" << c.text << '"';
        if constexpr (std::is_same_v<T, Commit>) *os << "commit";
      },
      command);
}

}  // namespace ckiv::translate
