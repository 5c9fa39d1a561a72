/*
 * Reduces repeated measurements to quantiles and prints them as a table. add() gathers the values
 * of one cell, and print() shows a single value as it is, several as median and range. Values
 * under a column missing from columns_ are kept but not printed.
 */
#include "bench/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace drel::bench {

// Nearest rank, without interpolation: of 10 values, q = 0.5 gives the 5th smallest and 0.99 the
// 10th. The clamp lets q = 0 give the smallest.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void Table::add(const std::string& section, const std::string& row, const std::string& column,
                double value) {
  const Key key{section, row};
  // rows_ holds each key once, in order of first arrival, which is the order printed.
  if (std::find(rows_.begin(), rows_.end(), key) == rows_.end()) rows_.push_back(key);
  values_[key][column].push_back(value);
}

void Table::print() const {
  constexpr int kLabel = 30, kCell = 26;
  std::printf("%-*s", kLabel, "");
  for (const auto& c : columns_) std::printf("%*s", kCell, c.c_str());
  std::printf("\n");
  std::string section;
  for (const auto& key : rows_) {
    // Rows of one section must be added together, or its heading appears again.
    if (key.first != section) {
      section = key.first;
      std::printf("%s\n", section.c_str());
    }
    // Precision goes by row name alone, whatever the section.
    const auto p = precision_.find(key.second);
    const int digits = p == precision_.end() ? 1 : p->second;
    std::printf("  %-*s", kLabel - 2, key.second.c_str());
    const auto& byColumn = values_.at(key);
    for (const auto& c : columns_) {
      const auto it = byColumn.find(c);
      char cell[96] = "-";
      if (it != byColumn.end() && !it->second.empty()) {
        const auto& v = it->second;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        if (v.size() == 1) {
          std::snprintf(cell, sizeof cell, "%.*f", digits, v[0]);
        } else {
          std::snprintf(cell, sizeof cell, "%.*f (%.*f-%.*f)", digits, quantile(v, 0.5), digits,
                        *lo, digits, *hi);
        }
      }
      std::printf("%*s", kCell, cell);
    }
    std::printf("\n");
  }
}

}  // namespace drel::bench
