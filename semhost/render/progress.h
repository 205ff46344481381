// A progress line on standard error for long work: percent done and time
// left, redrawn in place a few times a second, and wiped when the work
// ends. Only a terminal gets it; a file or pipe gets nothing.
//
// One owner, one thread; `err` must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace semhost {

class Progress {
 public:
  Progress(std::ostream& err, bool enabled, uint64_t total);
  ~Progress() { clear(); }

  // Redraws the line when enough time has passed since the last time.
  void update(uint64_t done);
  // Wipes the line, so that what follows starts on a clean line.
  void clear();

  // The line for `done` of `total` after `elapsed` seconds, for instance
  // "rendering: 42% (0:07 left)".
  static std::string text(uint64_t done, uint64_t total, double elapsed);

 private:
  typedef std::chrono::steady_clock Clock;

  std::ostream& m_err;
  bool m_enabled;
  uint64_t m_total;
  Clock::time_point m_start;
  Clock::time_point m_last_drawn;
  size_t m_drawn_width = 0;
};

}  // namespace semhost
