#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace ckiv::platform {

namespace {

std::optional<std::string> value_in(std::string_view entry, std::string_view name) {
  if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
    return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::optional<std::string> passwd_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> Environment::get(std::string_view name) const {
  if (!fixed_) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  for (const auto& entry : *fixed_) {
    if (auto value = value_in(entry, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Environment::entries() const {
  if (fixed_) return *fixed_;
  std::vector<std::string> all;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) all.emplace_back(*entry);
  return all;
}

std::string home_dir(const Environment& env) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env.get(name);
    if (value && !value->empty()) return *value;
  }
  if (auto home = passwd_home()) return *home;
  return "/";
}

std::optional<std::string> park_home(const Environment& env) {
  auto value = env.get("HOME");
  if (!value) value = env.get("USERPROFILE");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace ckiv::platform
