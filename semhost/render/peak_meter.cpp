/*
 * Builds up a peak and three counts over every block passed to add, then turns them into the
 * closing level line and up to two warnings. The counters only grow, so the text always covers
 * every sample added so far.
 */
#include "peak_meter.h"

#include <cmath>
#include <cstdio>

namespace semhost {
namespace {

std::string count_text(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A peak in dBFS with two decimals and its sign. A level that rounds to
// 0.00 is +0.00: a peak just below full scale must not read "-0.00".
std::string decibels_text(double peak) {
  // A peak of 1.0 gives 0 dBFS, and a peak of 25 gives 20 × log10(25) ≈ +27.96.
  double decibels = 20.0 * std::log10(peak);
  if (std::fabs(decibels) < 0.005) decibels = 0.0;
  char text[48];
  std::snprintf(text, sizeof text, "%+.2f dBFS", decibels);
  return text;
}

}  // namespace

void PeakMeter::add(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    // NaN and infinity are tested first, so they never reach m_peak; otherwise an infinite sample
    // would become the peak.
    if (std::isnan(x)) {
      ++m_nans;
    } else if (std::isinf(x)) {
      ++m_infinities;
    } else {
      const double magnitude = std::fabs(double(x));
      if (magnitude > m_peak) m_peak = magnitude;
      // Exactly 1.0 is full scale and is not counted.
      if (magnitude > 1.0) ++m_above_full_scale;
    }
  }
}

std::string PeakMeter::summary() const {
  char peak[48];
  std::snprintf(peak, sizeof peak, "%.6g", m_peak);
  // A zero peak is written out directly because log10(0) is minus infinity; this covers nothing
  // added, only silence, or only non-finite samples.
  std::string line = m_peak > 0 ? "peak " + std::string(peak) + " (" + decibels_text(m_peak) + ")"
                                : std::string("peak 0 (-inf dBFS)");
  line += ", " + count_text(m_above_full_scale, "sample", "samples") + " above full scale";
  if (m_nans > 0) line += ", " + count_text(m_nans, "NaN sample", "NaN samples");
  if (m_infinities > 0) line += ", " + count_text(m_infinities, "infinite sample", "infinite samples");
  return line;
}

std::string PeakMeter::clipWarning() const {
  // An empty string means no warning, and the caller tests for that.
  if (m_above_full_scale == 0) return "";
  return count_text(m_above_full_scale, "sample lies", "samples lie") +
         " above full scale (peak " + decibels_text(m_peak) +
         "); converted to a fixed-point format they clip";
}

std::string PeakMeter::nonFiniteWarning() const {
  if (m_nans == 0 && m_infinities == 0) return "";
  std::string parts;
  if (m_nans > 0) parts = count_text(m_nans, "NaN sample", "NaN samples");
  if (m_infinities > 0)
    parts += (parts.empty() ? "" : " and ") +
             count_text(m_infinities, "infinite sample", "infinite samples");
  return "the output holds " + parts;
}

}  // namespace semhost
