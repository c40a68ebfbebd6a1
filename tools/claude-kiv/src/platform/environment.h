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

// The user's home as the environment names it, the one rule every lookup
// of a home follows: HOME when it is set, even empty, else USERPROFILE; a
// value that is not valid UTF-8 counts as unset. Absent when neither is set.
std::optional<std::string> home_from(const Environment& env);

// The home of the message park, found the same way by its writer (translate)
// and its reader (the hook): an empty home is no home at all, and so no park.
std::optional<std::string> park_home(const Environment& env);

// The home folder on `uid`'s first line of /etc/passwd text
// ("name:password:uid:gid:gecos:home:shell"); comments and lines of another
// shape are passed over. The file is read rather than asked through NSS: the
// installed binary is static, and NSS in a static binary loads the shared
// modules of whatever glibc is installed when it runs.
std::optional<std::string> passwd_home_of(std::string_view passwd, unsigned uid);

// The folder of the state root, which hooks, translate and the watcher share:
// home_from when it names a folder; past an empty HOME, USERPROFILE; else the
// user's passwd entry; "/" when nothing names one, so the answer is never absent.
std::string home_dir(const Environment& env);

}  // namespace ckiv::platform
