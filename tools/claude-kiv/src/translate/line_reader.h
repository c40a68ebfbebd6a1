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
    // TooLong only, valid until the next call: the line's first and last
    // bytes (at most EDGE each), enough to tell what was dropped.
    std::string_view head;
    std::string_view tail;
  };
  static constexpr std::size_t EDGE = 4096;

  LineReader(std::istream& in, std::size_t max_line) : sb_(in.rdbuf()), max_(max_line) {}

  Got next();

 private:
  bool fill();
  void keep_tail(std::string_view piece);

  std::streambuf* sb_;
  std::size_t max_;
  std::string chunk_;
  std::size_t pos_ = 0;
  std::string line_;
  std::string head_;
  std::string tail_;
};

}  // namespace ckiv::translate
