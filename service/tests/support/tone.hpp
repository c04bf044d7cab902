// Measures the frequency of a tone from its rising zero crossings, interpolated between
// samples, so a fraction of a second of audio gives the frequency within a few hundredths
// of a hertz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::testing {

inline double measure_frequency(std::span<const std::int16_t> samples, double rate) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double a = samples[i - 1];
    const double b = samples[i];
    if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + (-a) / (b - a));
  }
  if (crossings.size() < 2) return 0.0;
  return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

// The left channel of interleaved stereo.
inline std::vector<std::int16_t> left_channel(std::span<const std::int16_t> stereo) {
  std::vector<std::int16_t> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i];
  return out;
}

}  // namespace corvane::testing
