#pragma once
// The nearest-rank quantile of a sample (q in [0, 1]); 0 for none.

#include <algorithm>
#include <vector>

namespace lumidra::bench {

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace lumidra::bench
