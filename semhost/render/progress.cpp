/*
 * Draws a status line on the error stream, led by a carriage return and limited by the steady
 * clock. It remembers the width last drawn, so that a shorter line or clear() can blank the
 * leftover characters. text is static and reads no clock, so the format can be built apart from
 * any drawing.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>

namespace semhost {
namespace {

// Redrawing more often than this only costs time and flickers.
constexpr std::chrono::milliseconds kRedrawInterval(250);
// Before this, the rate is too uncertain for a time left.
constexpr double kSettleSeconds = 0.5;

std::string clock_text(double seconds) {
  // Rounded up: 6.2 s left reads 0:07. Time left is only shown while work remains, so it never
  // reads 0:00.
  const long total = long(std::ceil(seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

Progress::Progress(std::ostream& err, bool enabled, uint64_t total)
    : m_err(err), m_enabled(enabled), m_total(total), m_start(Clock::now()),
      m_last_drawn(m_start) {}

std::string Progress::text(uint64_t done, uint64_t total, double elapsed) {
  // An empty total counts as complete rather than dividing by zero. The cast truncates, so 99.9%
  // shows 99, and 100 appears only when done equals total.
  const int percent = total > 0 ? int(100.0 * double(done) / double(total)) : 100;
  std::string line = "rendering: " + std::to_string(percent) + "%";
  if (done > 0 && done < total && elapsed >= kSettleSeconds)
    line += " (" + clock_text(elapsed * double(total - done) / double(done)) + " left)";
  return line;
}

void Progress::update(uint64_t done) {
  if (!m_enabled) return;
  const Clock::time_point now = Clock::now();
  // The first draw also waits a full interval, because m_last_drawn starts at construction.
  if (now - m_last_drawn < kRedrawInterval) return;
  m_last_drawn = now;
  const std::string line = text(done, m_total, std::chrono::duration<double>(now - m_start).count());
  // Spaces cover what a longer earlier line left behind.
  const size_t pad = m_drawn_width > line.size() ? m_drawn_width - line.size() : 0;
  m_err << '\r' << line << std::string(pad, ' ') << std::flush;
  m_drawn_width = line.size();
}

void Progress::clear() {
  if (!m_enabled || m_drawn_width == 0) return;
  m_err << '\r' << std::string(m_drawn_width, ' ') << '\r' << std::flush;
  m_drawn_width = 0;
}

}  // namespace semhost
