// The level of a render's output, for the line semhost closes with: the
// largest magnitude among the finite samples, how many lie above full scale
// (magnitude above 1.0, which clips when converted to fixed point), and the
// NaN and infinite samples, counted apart from both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace semhost {

class PeakMeter {
 public:
  void add(const float* samples, size_t count);

  double peak() const { return m_peak; }
  uint64_t aboveFullScale() const { return m_above_full_scale; }
  uint64_t nans() const { return m_nans; }
  uint64_t infinities() const { return m_infinities; }

  // "peak 25 (+27.96 dBFS), 43000 samples above full scale", then the NaN
  // and infinite counts when there are any.
  std::string summary() const;
  // The warnings to print (each one line, no "warning:" prefix), or none.
  std::string clipWarning() const;
  std::string nonFiniteWarning() const;

 private:
  double m_peak = 0.0;
  uint64_t m_above_full_scale = 0;
  uint64_t m_nans = 0;
  uint64_t m_infinities = 0;
};

}  // namespace semhost
