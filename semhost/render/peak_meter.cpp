#include "peak_meter.h"

#include <cmath>
#include <cstdio>

namespace semhost {
namespace {

std::string count_text(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void PeakMeter::add(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    if (std::isnan(x)) {
      ++m_nans;
    } else if (std::isinf(x)) {
      ++m_infinities;
    } else {
      const double magnitude = std::fabs(double(x));
      if (magnitude > m_peak) m_peak = magnitude;
      if (magnitude > 1.0) ++m_above_full_scale;
    }
  }
}

std::string PeakMeter::summary() const {
  char text[96];
  if (m_peak > 0)
    std::snprintf(text, sizeof text, "peak %.6g (%+.2f dBFS)", m_peak, 20.0 * std::log10(m_peak));
  else
    std::snprintf(text, sizeof text, "peak 0 (-inf dBFS)");
  std::string line = std::string(text) + ", " +
                     count_text(m_above_full_scale, "sample", "samples") + " above full scale";
  if (m_nans > 0) line += ", " + count_text(m_nans, "NaN sample", "NaN samples");
  if (m_infinities > 0) line += ", " + count_text(m_infinities, "infinite sample", "infinite samples");
  return line;
}

std::string PeakMeter::clipWarning() const {
  if (m_above_full_scale == 0) return "";
  char peak[64];
  std::snprintf(peak, sizeof peak, "%+.2f dBFS", 20.0 * std::log10(m_peak));
  return count_text(m_above_full_scale, "sample lies", "samples lie") +
         " above full scale (peak " + peak +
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
