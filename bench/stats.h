#pragma once
// Figures gathered over several runs, printed as "median (min-max)".

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace drel::bench {

// The value at fraction q (0..1) of the sorted samples, by nearest rank.
double quantile(std::vector<double> v, double q);

// Rows of figures, one column per tunnel kind; rows and columns print in
// the order they were first added.
class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(const std::string& row, const std::string& column, double value);
  // `precision` digits after the point for every value of the row.
  void setPrecision(const std::string& row, int precision) { precision_[row] = precision; }
  void print() const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::string> rows_;
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
  std::map<std::string, int> precision_;
};

}  // namespace drel::bench
