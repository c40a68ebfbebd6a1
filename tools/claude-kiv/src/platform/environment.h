#pragma once
// The environment a component reads and hands on to its children: the
// process's own, or a fixed list (a controlled run).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::platform {

class Environment {
 public:
  // The process environment, read live.
  Environment() = default;
  // A fixed set of "NAME=value" entries.
  explicit Environment(std::vector<std::string> entries) : fixed_(std::move(entries)) {}

  std::optional<std::string> get(std::string_view name) const;
  // Every "NAME=value" entry, in order.
  std::vector<std::string> entries() const;

 private:
  std::optional<std::vector<std::string>> fixed_;
};

// HOME, else USERPROFILE (empty counts as unset), else the user's passwd
// entry; "/" when nothing names one, so the answer is never absent.
std::string home_dir(const Environment& env);

// The home of the message park, which translate writes and the hook drains:
// HOME when set, else USERPROFILE; an empty value means no home at all, so
// an empty HOME never falls through to USERPROFILE.
std::optional<std::string> park_home(const Environment& env);

}  // namespace ckiv::platform
