#pragma once
// Lines of a stream that stays open between lines: only what has arrived is
// read, so the reader never waits for bytes the writer has not sent while the
// writer waits for an answer. One line is held in memory up to a bound.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace ckiv::translate {

class LineReader {
 public:
  enum class Kind { Line, TooLong, End };
  struct Got {
    Kind kind = Kind::End;
    std::string_view line;     // Line only; valid until the next call
    std::uint64_t bytes = 0;   // the line's length, counted even when too long
    bool unterminated = false; // the input ended inside this line
  };

  LineReader(std::istream& in, std::size_t max_line) : sb_(in.rdbuf()), max_(max_line) {}

  Got next();

 private:
  bool fill();

  std::streambuf* sb_;
  std::size_t max_;
  std::string chunk_;
  std::size_t pos_ = 0;
  std::string line_;
};

}  // namespace ckiv::translate
