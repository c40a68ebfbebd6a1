#pragma once
// Control payloads the hook self-sends through the core, read from the `json`
// attribute of an envelope's opening tag. Only that attribute, which the core
// writes, counts: a message body can never act as a directive.

#include <optional>
#include <string>
#include <string_view>

namespace ckiv::translate {

inline constexpr std::string_view DEFAULT_WAKE_DIRECTIVE = "Proceed with next steps";

struct RoleEdit {
  std::string role;
  std::optional<std::string> description;
  bool operator==(const RoleEdit&) const = default;
};

std::optional<std::string> extract_json_attr(std::string_view envelope);
std::string xml_attr_unescape(std::string_view text);

// Every directive of one envelope, from one parse of its payload.
struct Directives {
  std::optional<std::string> wake_arm;
  std::optional<std::string> rename;
  std::optional<RoleEdit> role_edit;
  bool fire = false;
  bool full_inject = false;
  bool any_steering() const { return wake_arm || rename || role_edit || fire; }
};
Directives read_directives(std::string_view envelope);

std::optional<std::string> wake_arm_directive(std::string_view envelope);
std::optional<std::string> rename_directive(std::string_view envelope);
std::optional<RoleEdit> role_edit_directive(std::string_view envelope);
bool is_fire_directive(std::string_view envelope);
bool full_inject_override(std::string_view envelope);

}  // namespace ckiv::translate
