// The prior-spill notice, the overflow pointer and the unwritable notice.
//
// Fitting names as many prior spills as the room allows, walking from all of
// them down to none. A session can pile up thousands of spills, so the walk
// sizes each candidate from prefix sums instead of building it.
#include <algorithm>
#include <span>

#include "hook/cap/cap.h"
#include "hook/payload.h"
#include "text/json_escape.h"

namespace ckiv::hook {

namespace {

constexpr std::string_view LF = "\n";
constexpr std::string_view SINGULAR_HEAD =
    "\nAn earlier delivery in this session also spilled to a file you may not have read yet: ";
constexpr std::string_view SINGULAR_TAIL = ". Read it too if you have not.";
constexpr std::string_view COUNT_ONLY_TAIL =
    " earlier deliveries in this session also spilled to files you may not have read yet — the paths did not fit "
    "this notice; list them with `ls ~/.claude/kivc-drain-*` and read any you have not.";
constexpr std::string_view PLURAL_MID =
    " earlier deliveries in this session also spilled to files you may not have read yet: ";
constexpr std::string_view PLURAL_TAIL = ". Read any you have not.";
constexpr std::string_view MORE_HEAD = " (+";
constexpr std::string_view MORE_TAIL = " more not listed here — `ls ~/.claude/kivc-drain-*` for the full set)";
constexpr std::string_view NAME_SEP = ", ";

constexpr std::string_view POINTER_LEAD_PLAIN =
    "Delivery exceeded CC's additionalContext cap. The full content (skill instructions and/or ";
constexpr std::string_view POINTER_LEAD_PRETOOL = "Delivery exceeded CC's additionalContext cap. The full content (";
constexpr std::string_view POINTER_BODY =
    " message bytes) was written to the file above — read it now to see everything; it is NOT inlined here to avoid "
    "silently dropping a message.";
constexpr std::string_view POINTER_CLOSE = "\n</kivc_overflow>";

constexpr std::string_view UNWRITABLE_BODY =
    "The overflow file could NOT be written, so there is no file to read. As much of the delivery as fits is inlined "
    "below; anything past the cut is recoverable ONLY from the spool (`rukery/<your-endpoint-id>/spool.db`, "
    "`messages` table) — treat it as a message you have only partially received.";
constexpr std::string_view UNWRITABLE_CLOSE = "\n</kivc_spill_unwritable>\n";

// Sums the piece sizes first so the result is allocated once.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

// Four shapes: no spills gives ""; no names gives the count with the ls glob; exactly one named
// spill gives the singular sentence; otherwise a comma list, e.g. names {a,b} with 3 unnamed gives
// "\n5 earlier deliveries …: a, b (+3 more not listed here …). Read any you have not."
std::string notice_of(std::span<const std::string> names, std::size_t unnamed) {
  const std::size_t total = names.size() + unnamed;
  if (total == 0) return {};
  const std::string count = std::to_string(total);
  if (names.empty()) return cat({LF, count, COUNT_ONLY_TAIL});
  if (total == 1) return cat({SINGULAR_HEAD, names.front(), SINGULAR_TAIL});
  std::string out = cat({LF, count, PLURAL_MID});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += NAME_SEP;
    out += names[i];
  }
  if (unnamed > 0) out += cat({MORE_HEAD, std::to_string(unnamed), MORE_TAIL});
  out += PLURAL_TAIL;
  return out;
}

using Measure = std::size_t (*)(std::string_view);
// Used for the Plain form and for priors_notice, where the notice is not JSON-escaped.
std::size_t plain_size(std::string_view text) { return text.size(); }
// Escaping maps each character on its own, so an escaped concatenation is
// as long as its escaped pieces together.
std::size_t escaped_size(std::string_view piece) { return text::json_escape(piece).size(); }

// The measured size of notice_of(first n spills, k - n) without building it.
class NoticeSizer {
 public:
  // Measures every fixed piece once and builds prefix sums of the name sizes, so each size(n)
  // costs only a count measurement; count_ measures k because named plus unnamed is always k.
  NoticeSizer(const std::vector<std::string>& spills, Measure measure)
      : k_(spills.size()),
        measure_(measure),
        lf_(measure(LF)),
        singular_(measure(SINGULAR_HEAD) + measure(SINGULAR_TAIL)),
        count_only_(measure(COUNT_ONLY_TAIL)),
        plural_(measure(PLURAL_MID) + measure(PLURAL_TAIL)),
        more_(measure(MORE_HEAD) + measure(MORE_TAIL)),
        sep_(measure(NAME_SEP)),
        count_(measure(std::to_string(k_))) {
    names_.reserve(k_ + 1);
    names_.push_back(0);
    for (const auto& name : spills) names_.push_back(names_.back() + measure(name));
  }

  // Mirrors notice_of branch for branch; with k 1, n 0 takes the count-only branch before the
  // singular one is reached.
  std::size_t size(std::size_t n) const {
    if (k_ == 0) return 0;
    if (n == 0) return lf_ + count_ + count_only_;
    if (k_ == 1) return singular_ + names_[1];
    // Here n is at least 1, so n - 1 cannot wrap; e.g. k 3, n 2 adds two name sizes, one separator
    // and the "(+1 more …)" pieces.
    std::size_t size = lf_ + count_ + plural_ + names_[n] + sep_ * (n - 1);
    if (n < k_) size += more_ + measure_(std::to_string(k_ - n));
    return size;
  }

 private:
  std::size_t k_;
  Measure measure_;
  std::size_t lf_, singular_, count_only_, plural_, more_, sep_, count_;
  std::vector<std::size_t> names_;  // names_[i]: measured size of the first i names
};

// The largest n, from k down, whose size fits; absent when none does.
template <class Fits>
std::optional<std::size_t> widest_fit(std::size_t k, Fits fits) {
  // `n-- > 0` tests before decrementing, so the body sees k first and 0 last.
  for (std::size_t n = k + 1; n-- > 0;) {
    if (fits(n)) return n;
  }
  return std::nullopt;
}

// The first n spills are named and the remaining k - n are only counted.
std::string notice_naming(const std::vector<std::string>& spills, std::size_t n) {
  return notice_of(std::span(spills).first(n), spills.size() - n);
}

// Plain gets a trailing newline and the lead that mentions skill instructions; every other form
// shares the PreTool lead and is wrapped in its envelope.
std::string pointer(std::size_t len, std::size_t cap, std::string_view path, std::string_view notice, CapForm form) {
  const std::string bytes = std::to_string(len);
  std::string block = cat({"<kivc_overflow bytes=\"", bytes, "\" cap=\"", std::to_string(cap), "\" spilled_to=\"", path,
                           "\">\n", form == CapForm::Plain ? POINTER_LEAD_PLAIN : POINTER_LEAD_PRETOOL, bytes,
                           POINTER_BODY, notice, POINTER_CLOSE});
  if (form == CapForm::Plain) return block + "\n";
  return enveloped(form, block);
}

// Always enveloped; for Plain the envelope returns the block unchanged.
std::string unwritable(std::size_t len, std::string_view path, std::string_view cut, CapForm form) {
  std::string block = cat({"<kivc_spill_unwritable bytes=\"", std::to_string(len), "\" spill_path=\"", path, "\">\n",
                           UNWRITABLE_BODY, "\n", cut, UNWRITABLE_CLOSE});
  return enveloped(form, block);
}

}  // namespace

// The final return covers values outside the four enumerators.
std::string enveloped(CapForm form, std::string_view block) {
  switch (form) {
    case CapForm::Plain: return std::string(block);
    case CapForm::PreTool: return pretool_envelope(block);
    case CapForm::PostTool: return context_envelope("PostToolUse", block);
    case CapForm::PostToolFailure: return context_envelope("PostToolUseFailure", block);
  }
  return std::string(block);
}

std::string prior_spill_notice(const std::vector<std::string>& names, std::size_t unnamed) {
  return notice_of(names, unnamed);
}

// The budget counts plain bytes. When not even the count-only notice fits, n falls back to 0 and
// that notice is returned anyway.
std::string priors_notice(const std::vector<std::string>& prior_spills, std::size_t budget) {
  if (prior_spills.empty()) return {};
  const NoticeSizer sizer(prior_spills, plain_size);
  // When nothing fits, the count and the recovery glob still go out.
  const std::size_t n =
      widest_fit(prior_spills.size(), [&](std::size_t i) { return sizer.size(i) <= budget; }).value_or(0);
  return notice_naming(prior_spills, n);
}

std::string fit_overflow_pointer(const std::vector<std::string>& prior_spills, std::size_t cap, std::size_t len,
                                 std::string_view path, CapForm form) {
  // The bare pointer is built once, and each candidate is measured as its size plus the notice
  // size; non-Plain forms measure the notice escaped because it ends up inside a JSON envelope.
  std::string bare = pointer(len, cap, path, "", form);
  if (prior_spills.empty()) return bare;
  const NoticeSizer sizer(prior_spills, form == CapForm::Plain ? plain_size : escaped_size);
  // E.g. cap 9000 and a bare pointer of 600 bytes: n is the largest count whose notice is at most
  // 8400 bytes.
  const auto n = widest_fit(prior_spills.size(), [&](std::size_t i) { return bare.size() + sizer.size(i) <= cap; });
  // Over the cap even with the count alone: the current path and closing tag
  // still go out.
  if (!n) return bare;
  return pointer(len, cap, path, notice_naming(prior_spills, *n), form);
}

std::string fit_unwritable_notice(std::string_view text, std::string_view path, std::size_t cap, CapForm form) {
  // The notice always gets at least 2000 bytes, even when the cap is smaller.
  const std::size_t limit = std::max(cap, UNWRITABLE_MIN_ROOM);
  // The overhead is the notice built with an empty cut, so the budget is the room left for the
  // text.
  const std::size_t overhead = unwritable(text.size(), path, "", form).size();
  std::size_t budget = limit > overhead ? limit - overhead : 0;
  // Escaping can grow the cut past its budget, so halve until it fits.
  for (;;) {
    // The budget halves until the notice fits, e.g. 1200, 600, 300; at budget 0 the notice is
    // returned even if it is still over the limit, so the loop always ends.
    std::string notice = unwritable(text.size(), path, cut_for_unwritable(text, budget), form);
    if (notice.size() <= limit || budget == 0) return notice;
    budget /= 2;
  }
}

}  // namespace ckiv::hook
