#include "hook/run.h"

#include <unistd.h>

#include <istream>
#include <new>
#include <ostream>

#include <nlohmann/json.hpp>

#include "hook/diag.h"
#include "hook/dispatch.h"
#include "hook/host_policy.h"
#include "hook/production_host.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "text/json_depth.h"
#include "text/json_surrogates.h"

namespace ckiv::hook {

namespace {

// Writes without allocating, so it still works after std::bad_alloc; keeps
// the report on one line.
void report_line(std::ostream& err, std::string_view event, std::string_view what) {
  err << HOOK_PREFIX << "internal error in ";
  for (char c : event) err.put(c == '\n' || c == '\r' ? ' ' : c);
  err << " (";
  for (char c : what) err.put(c == '\n' || c == '\r' ? ' ' : c);
  err << ") — event abandoned\n";
  err.flush();
}

// Reads up to `cap` bytes and one more, so that an over-cap payload is seen
// without reading the rest of it.
std::string read_bounded(std::istream& in, std::size_t cap) {
  std::string text;
  char buf[65536];
  while (text.size() <= cap && (in.read(buf, sizeof buf) || in.gcount() > 0)) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

}  // namespace

HookDeps production_hook_deps() {
  return HookDeps{platform::Environment{}, [](std::ostream& out, std::ostream& err) -> std::shared_ptr<HookHost> {
                    ProductionOptions options;
                    options.answer_discarded = platform::is_null_device(STDOUT_FILENO);
                    return std::make_shared<ProductionHost>(out, err, hook_policy(), std::move(options));
                  }};
}

int run_hook(cli::RunArgs args, cli::FrontIo io, const HookDeps& deps) {
  // A hook command without an event name has nothing to answer.
  if (args.empty()) return 0;
  std::string_view event = args.front();
  try {
    // The psyche runner's inner turns must not act as the endpoint.
    if (shim_guarded(deps.env.get("KIV_PSYCHE_TURN"))) return 0;
    const std::string input = read_bounded(io.in, MAX_PAYLOAD_BYTES);
    auto host = deps.make_host(io.out, io.err);
    if (input.size() > MAX_PAYLOAD_BYTES) {
      diag(*host,
           std::string(event) + " payload is over " + std::to_string(MAX_PAYLOAD_BYTES) + " bytes — event ignored");
      return 0;
    }
    if (!text::json_depth_within(input, MAX_PAYLOAD_DEPTH)) {
      diag(*host, std::string(event) + " payload nests deeper than " + std::to_string(MAX_PAYLOAD_DEPTH) +
                      " levels — event ignored");
      return 0;
    }
    auto payload = Payload::parse(input, nullptr, false);
    if (payload.is_discarded()) {
      if (auto repaired = text::replace_lone_surrogate_escapes(input))
        payload = Payload::parse(*repaired, nullptr, false);
    }
    if (!payload.is_object()) {
      diag(*host, std::string(event) + " payload is not a JSON object — event ignored");
      return 0;
    }
    dispatch(*host, event, payload);
    io.out.flush();
  } catch (const std::bad_alloc&) {
    report_line(io.err, event, "out of memory");
  } catch (const std::exception& e) {
    report_line(io.err, event, e.what());
  } catch (...) {
    report_line(io.err, event, "unknown exception");
  }
  return 0;
}

int run_hook(cli::RunArgs args, cli::FrontIo io) { return run_hook(args, io, production_hook_deps()); }

}  // namespace ckiv::hook
