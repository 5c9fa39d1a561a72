#pragma once
// Figures gathered over several runs, printed as "median (min-max)".

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace drel::bench {

// The value at fraction q (0..1) of the sorted samples, by nearest rank.
double quantile(std::vector<double> v, double q);

// Sections of rows of figures, one column per tunnel kind; everything
// prints in the order it was first added.
class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(const std::string& section, const std::string& row, const std::string& column,
           double value);
  // `digits` after the point for every row of that name (1 by default).
  void setPrecision(const std::string& row, int digits) { precision_[row] = digits; }
  void print() const;

 private:
  using Key = std::pair<std::string, std::string>;  // section, row
  std::vector<std::string> columns_;
  std::vector<Key> rows_;
  std::map<Key, std::map<std::string, std::vector<double>>> values_;
  std::map<std::string, int> precision_;
};

}  // namespace drel::bench
