/*
 * Parses the launch subcommand's flags and turns them into the argument list that starts claude,
 * naming the session both for display and for remote control. display_name and remote_control_name
 * add the node, and the project when one is known, only when a node is given. The remote-control
 * form reduces the project to a token of letters, digits, '-' and '_'.
 */
#include "launch/launch.h"

#include "cli/flags.h"
#include "text/unicode.h"

namespace ckiv::launch {

tl::expected<Args, std::string> Args::parse(std::span<const std::string_view> args) {
  std::optional<std::string> id, program, resume, node_label;
  const cli::Flag flags[] = {
      {.name = "--id", .value = &id, .required = true},
      {.name = "--cli", .value = &program},
      {.name = "--resume", .value = &resume},
      {.name = "--node", .value = &node_label},
  };
  auto parsed = cli::parse_flags(args, flags);
  if (!parsed) return tl::unexpected(parsed.error());
  Args out;
  out.id = *id;
  if (program) out.cli = *program;
  out.resume = resume;
  if (node_label) {
    std::string node(text::trim_white_space(*node_label));
    // A blank node, or the literal unfilled "{node}" placeholder, leaves node empty.
    if (!node.empty() && node != "{node}") out.node = std::move(node);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Args& args) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  return out << "Args{id=\"" << args.id << "\", cli=\"" << args.cli << "\", resume=" << opt(args.resume)
             << ", node=" << opt(args.node) << "}";
}

std::string display_name(std::string_view id, const std::optional<std::string>& node,
                         const std::optional<std::string>& project) {
  std::string name(id);
  // Without a node the project is ignored as well: "a" stays "a"; with both it becomes "a @ n
  // (proj/)".
  if (!node) return name;
  name += " @ " + *node;
  if (project) name += " (" + *project + "/)";
  return name;
}

// Each run of other bytes becomes one '_', and underscores at either edge are trimmed. "my app!"
// gives "my_app", and a name made only of such bytes gives nothing.
std::optional<std::string> rc_project_token(std::string_view project) {
  std::string token;
  bool in_run = false;
  for (char c : project) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      token += c;
      in_run = false;
    } else if (!in_run) {
      // Every byte of a non-ASCII character falls in the same run.
      token += '_';
      in_run = true;
    }
  }
  auto first = token.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  return token.substr(first, token.find_last_not_of('_') - first + 1);
}

std::string remote_control_name(std::string_view id, const std::optional<std::string>& node,
                                const std::optional<std::string>& project) {
  std::string name(id);
  if (!node) return name;
  name += "--" + *node;
  if (project) {
    // A project with no usable characters is left out rather than adding an empty "--" segment.
    if (auto token = rc_project_token(*project)) name += "--" + *token;
  }
  return name;
}

std::vector<std::string> claude_argv(const Args& args, const std::optional<std::string>& node,
                                     const std::optional<std::string>& project) {
  std::vector<std::string> argv;
  // The resume flags come first. For example, id "x", node "n", no project and resume "r" give: -r
  // r -n "x @ n" --remote-control x--n --dangerously-skip-permissions.
  if (args.resume) argv = {"-r", *args.resume};
  argv.insert(argv.end(), {"-n", display_name(args.id, node, project), "--remote-control",
                           remote_control_name(args.id, node, project), "--dangerously-skip-permissions"});
  return argv;
}

}  // namespace ckiv::launch
