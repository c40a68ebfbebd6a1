#include "translate/translate.h"

#include <istream>
#include <new>
#include <ostream>

#include <nlohmann/json.hpp>

#include "text/json_depth.h"
#include "translate/diag.h"
#include "translate/dispatch.h"
#include "translate/line_reader.h"
#include "translate/park.h"

namespace ckiv::translate {

const std::string_view USAGE =
    "usage: claude-kiv translate [--endpoint-id ID]\n"
    "\n"
    "Reads the core's events on stdin, one JSON object per line, and answers each\n"
    "\"event\" line with one JSON array of keystroke commands on stdout. Message\n"
    "bodies are parked for the UserPromptSubmit hook and only a stub is typed.\n"
    "The endpoint id comes from the \"init\" line, else --endpoint-id, else\n"
    "KIV_ENDPOINT_ID.\n";

std::variant<TranslateArgs, std::string> parse_translate_args(cli::RunArgs args) {
  TranslateArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "--endpoint-id") {
      if (i + 1 >= args.size()) return std::string("--endpoint-id expects a value");
      parsed.endpoint_id = std::string(args[++i]);
    } else {
      return "unknown arg: " + std::string(arg);
    }
  }
  return parsed;
}

TranslateDeps production_translate_deps() {
  auto world = production_park_world();
  return TranslateDeps{platform::Environment{}, world.now_ms, &PARK_SEQ, MAX_LINE_BYTES};
}

namespace {

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return non_empty(it->get<std::string>());
}

class Stream {
 public:
  Stream(cli::FrontIo io, const TranslateDeps& deps, std::optional<std::string> endpoint_id)
      : io_(io), deps_(deps) {
    self_.endpoint_id = std::move(endpoint_id);
    const auto home = platform::park_home(deps.env);  // read once: the environment does not change
    world_.home = [home] { return home; };
    world_.now_ms = deps.now_ms;
    world_.seq = deps.park_seq != nullptr ? deps.park_seq : &PARK_SEQ;
    park_ = [this](std::string_view envelope) { return park(envelope); };
    diag_ = [this](std::string_view line) { say(line); };
  }

  int run() {
    LineReader reader(io_.in, deps_.max_line);
    for (;;) {
      auto got = reader.next();
      if (got.kind == LineReader::Kind::End) return 0;
      ++line_no_;
      if (got.kind == LineReader::Kind::TooLong) {
        say(where() + " is longer than " + std::to_string(deps_.max_line) + " bytes (" + std::to_string(got.bytes) +
            ") \xe2\x80\x94 skipped unread and not answered");
        continue;
      }
      if (!handle(got.line, got.unterminated)) return 1;
    }
  }

 private:
  std::string where() const { return std::string(DIAG_PREFIX) + "line " + std::to_string(line_no_); }

  void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    io_.err.write(text.data(), static_cast<std::streamsize>(text.size()));
    io_.err.flush();
  }

  bool park(std::string_view envelope) {
    auto failure = park_envelope_why(self_.endpoint_id, envelope, world_);
    if (!failure) return true;
    // The cause once, not once per message while it lasts.
    if (failure->why != last_park_failure_) {
      say(std::string(DIAG_PREFIX) + "msg park: " + log_quote(failure->why));
      last_park_failure_ = failure->why;
    }
    return false;
  }

  // False when the answers can no longer be written.
  bool handle(std::string_view line, bool unterminated) {
    if (line.empty() || line == "\r") return true;
    // A line of brackets costs the parser far more than its size: one pass first.
    if (!text::json_depth_within(line, text::MAX_OUTSIDE_JSON_DEPTH)) {
      say(where() + " nests deeper than " + std::to_string(text::MAX_OUTSIDE_JSON_DEPTH) +
          " levels \xe2\x80\x94 skipped unread and not answered");
      return true;
    }
    try {
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception& e) {
        say(where() + (unterminated ? " (input ended inside it)" : "") + " is not JSON (" + log_quote(e.what()) +
            ") \xe2\x80\x94 skipped");
        return true;
      }
      if (value.is_object()) take_init(value);
      const EventContext ctx{park_, self_, diag_};
      Answer answer = commands_for_line(pending_, ctx, value);
      if (answer.empty()) return true;
      std::string text = render_answer(answer);
      text += '\n';
      io_.out.write(text.data(), static_cast<std::streamsize>(text.size()));
      io_.out.flush();
      if (!io_.out) {
        say(where() + ": standard output is closed \xe2\x80\x94 its answer was not delivered (a parked body stays "
                      "for the hook's next drain); stopping");
        return false;
      }
    } catch (const std::bad_alloc&) {
      say(where() + ": out of memory \xe2\x80\x94 line skipped");
    } catch (const std::exception& e) {
      say(where() + ": internal error (" + log_quote(e.what()) + ") \xe2\x80\x94 line skipped");
    }
    return true;
  }

  void take_init(const nlohmann::json& value) {
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "init") return;
    if (auto id = string_member(value, "endpoint_id")) self_.endpoint_id = std::move(id);
    if (auto node = string_member(value, "node")) self_.node = std::move(node);
  }

  cli::FrontIo io_;
  const TranslateDeps& deps_;
  ParkWorld world_;
  Self self_;
  Pending pending_;
  ParkCallback park_;
  DiagLine diag_;
  std::uint64_t line_no_ = 0;
  std::string last_park_failure_;
};

}  // namespace

int run_translate(cli::RunArgs args, cli::FrontIo io, const TranslateDeps& deps) {
  try {
    auto parsed = parse_translate_args(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      io.err << DIAG_PREFIX << *error << " (see claude-kiv translate --help)\n";
      return 2;
    }
    const auto& opts = std::get<TranslateArgs>(parsed);
    if (opts.help) {
      io.out << USAGE;
      io.out.flush();
      return 0;
    }
    auto endpoint_id = non_empty(opts.endpoint_id);
    if (!endpoint_id) endpoint_id = non_empty(deps.env.get("KIV_ENDPOINT_ID"));
    Stream stream(io, deps, std::move(endpoint_id));
    return stream.run();
  } catch (const std::bad_alloc&) {
    io.err << DIAG_PREFIX << "out of memory \xe2\x80\x94 stopping\n";
  } catch (const std::exception& e) {
    io.err << DIAG_PREFIX << "internal error (" << log_quote(e.what()) << ") \xe2\x80\x94 stopping\n";
  } catch (...) {
    io.err << DIAG_PREFIX << "internal error \xe2\x80\x94 stopping\n";
  }
  io.err.flush();
  return 1;
}

int run_translate(cli::RunArgs args, cli::FrontIo io) { return run_translate(args, io, production_translate_deps()); }

}  // namespace ckiv::translate
