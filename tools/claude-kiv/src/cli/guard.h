#pragma once
// A subcommand front's last line of defence: whatever its body throws ends
// as one line on stderr and a failure status, never as an escaped exception.

#include <exception>
#include <new>
#include <ostream>
#include <string_view>

namespace ckiv::cli {

// Runs `body` (returning the exit status); on a throw writes
// "<prefix>out of memory<suffix>" or "<prefix>internal error (<what>)<suffix>" and answers `status`.
template <class Body>
int run_guarded(std::ostream& err, std::string_view prefix, std::string_view suffix, int status, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    err << prefix << "out of memory" << suffix << "\n";
  } catch (const std::exception& e) {
    err << prefix << "internal error (" << e.what() << ")" << suffix << "\n";
  } catch (...) {
    err << prefix << "internal error" << suffix << "\n";
  }
  return status;
}

}  // namespace ckiv::cli
