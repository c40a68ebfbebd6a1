/*
 * Reads, writes and advances a versioned JSON gate record. parse_gate rejects oversized text, a
 * different version or any field of the wrong type; render_gate writes the same fields back. Each
 * gate_* transition starts from a copy or a fresh Gate, edits it and passes it through settled.
 * settled keeps `since` only while the gate stays open under the same pid, and otherwise sets it
 * to `now`. Open tool calls are kept in arrival order and capped at GATE_MAX_OPEN; `agents` maps a
 * call id to the agent that opened it, and the cap and close paths prune both together.
 */
#include "core/gate.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ckiv::core {

namespace {

constexpr int GATE_VERSION = 1;

// `since` is kept while the gate was open before and is open after.
Gate settled(const Gate& before, Gate after, std::uint64_t now) {
  // Example: open before under pid "10" since 5, open after under pid "11" at now 9; the pids
  // differ, so since becomes 9.
  const bool still_open = before.is_open() && after.is_open() && before.pid == after.pid;
  after.since = still_open ? before.since : now;
  return after;
}

}  // namespace

bool Gate::has_call_of(std::string_view agent_id) const {
  // True when any tracked call maps to agent_id.
  return std::ranges::any_of(agents, [&](const auto& entry) { return entry.second == agent_id; });
}

std::optional<Gate> parse_gate(std::string_view text) {
  // The size is checked before parsing, so oversized text is never parsed.
  if (text.size() > GATE_MAX_BYTES) return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("v");
  // The version must be an integer equal to 1; a missing field, a string or a float is rejected.
  if (version == value.end() || !version->is_number_integer() || *version != GATE_VERSION) return std::nullopt;
  Gate gate;
  const auto started = value.find("started");
  const auto pid = value.find("pid");
  const auto open = value.find("open");
  const auto dialog = value.find("dialog");
  const auto since = value.find("since");
  const auto turn = value.find("turn");
  // All fields but turn are required; since must be an unsigned number, so a negative value
  // rejects the record.
  if (started == value.end() || !started->is_boolean() || pid == value.end() || !pid->is_string() ||
      open == value.end() || !open->is_array() || dialog == value.end() || !dialog->is_boolean() ||
      since == value.end() || !since->is_number_unsigned() || (turn != value.end() && !turn->is_boolean())) {
    return std::nullopt;
  }
  gate.started = started->get<bool>();
  gate.pid = pid->get<std::string>();
  // A missing turn reads as false.
  gate.turn = turn != value.end() && turn->get<bool>();
  gate.dialog = dialog->get<bool>();
  gate.since = since->get<std::uint64_t>();
  for (const auto& id : *open) {
    // A single non-string id rejects the whole record rather than being skipped.
    if (!id.is_string()) return std::nullopt;
    gate.open.push_back(id.get<std::string>());
  }
  // agents is optional, matching render_gate, which leaves it out when empty.
  if (const auto agents = value.find("agents"); agents != value.end()) {
    if (!agents->is_object()) return std::nullopt;
    for (const auto& [call, agent] : agents->items()) {
      if (!agent.is_string()) return std::nullopt;
      gate.agents.emplace(call, agent.get<std::string>());
    }
  }
  return gate;
}

std::string render_gate(const Gate& gate) {
  nlohmann::json value = {{"v", GATE_VERSION}, {"started", gate.started}, {"pid", gate.pid},    {"turn", gate.turn},
                          {"open", gate.open}, {"dialog", gate.dialog},   {"since", gate.since}};
  // Written only when non-empty; parse_gate reads an absent agents as empty.
  if (!gate.agents.empty()) value["agents"] = gate.agents;
  // Payload ids are outside text: never let one break the record.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool tool_can_show_dialog(std::string_view tool_name, std::string_view permission_mode) {
  // Outside bypassPermissions any tool may show a dialog. Inside it, only AskUserQuestion,
  // ExitPlanMode and tools whose names start with "mcp__" can.
  if (permission_mode != "bypassPermissions") return true;
  return tool_name == "AskUserQuestion" || tool_name == "ExitPlanMode" || tool_name.starts_with("mcp__");
}

Gate gate_started(const Gate& before, std::string_view pid, std::uint64_t now) {
  // A fresh Gate drops earlier open calls, agents, turn and dialog. gate_started_mid_turn keeps
  // them and only sets started and pid.
  Gate after;
  after.started = true;
  after.pid = std::string(pid);
  return settled(before, std::move(after), now);
}

Gate gate_started_mid_turn(const Gate& before, std::string_view pid, std::uint64_t now) {
  Gate after = before;
  after.started = true;
  after.pid = std::string(pid);
  return settled(before, std::move(after), now);
}

// Resets to a default Gate; since follows the same settled rule as every other transition.
Gate gate_ended(const Gate& before, std::uint64_t now) { return settled(before, Gate{}, now); }

Gate gate_cleared(const Gate& before, const std::optional<std::string>& live_pid, std::uint64_t now) {
  Gate after;
  // started survives a clear if the gate had started before or a live pid is given; the pid is
  // replaced only by a live one.
  after.started = before.started || live_pid.has_value();
  after.pid = live_pid ? *live_pid : before.pid;
  return settled(before, std::move(after), now);
}

Gate gate_turn_started(const Gate& before, std::uint64_t now) {
  Gate after = before;
  after.turn = true;
  return settled(before, std::move(after), now);
}

Gate gate_tool_opened(const Gate& before, std::string_view tool_use_id, std::uint64_t now, std::string_view agent_id) {
  Gate after = before;
  // A tool id already open leaves open and agents unchanged; only since is settled.
  if (std::ranges::find(after.open, tool_use_id) == after.open.end()) {
    after.open.emplace_back(tool_use_id);
    // An empty agent id records no owner, so gate_agent_stopped never closes this call.
    if (!agent_id.empty()) after.agents.emplace(tool_use_id, agent_id);
    // Past the cap, the oldest call and its agent entry are dropped together, so open never holds
    // more than GATE_MAX_OPEN ids.
    if (after.open.size() > GATE_MAX_OPEN) {
      after.agents.erase(after.open.front());
      after.open.erase(after.open.begin());
    }
  }
  return settled(before, std::move(after), now);
}

Gate gate_tool_closed(const Gate& before, std::string_view tool_use_id, std::uint64_t now) {
  Gate after = before;
  // Closing an id that is not open changes nothing but since.
  std::erase(after.open, tool_use_id);
  after.agents.erase(std::string(tool_use_id));
  return settled(before, std::move(after), now);
}

Gate gate_agent_stopped(const Gate& before, std::string_view agent_id, std::uint64_t now) {
  Gate after = before;
  std::erase_if(after.open, [&](const std::string& call) {
    // Owners are looked up in before.agents, so the result does not depend on after.agents being
    // pruned in the next step.
    const auto owner = before.agents.find(call);
    return owner != before.agents.end() && owner->second == agent_id;
  });
  std::erase_if(after.agents, [&](const auto& entry) { return entry.second == agent_id; });
  return settled(before, std::move(after), now);
}

Gate gate_dialog_opened(const Gate& before, std::uint64_t now) {
  Gate after = before;
  after.dialog = true;
  return settled(before, std::move(after), now);
}

Gate gate_agent_dialog_opened(const Gate& before, std::string_view agent_id, std::uint64_t now) {
  // A dialog from an agent with tracked calls leaves the dialog flag alone and only settles since.
  // An empty or untracked agent id sets dialog as a main-session dialog would.
  return !agent_id.empty() && before.has_call_of(agent_id) ? settled(before, before, now)
                                                           : gate_dialog_opened(before, now);
}

}  // namespace ckiv::core
