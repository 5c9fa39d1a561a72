#pragma once
// The figures of a side-by-side run: rows of figures, one column per
// tunnel, every round's figure kept. Printed as one table of medians with
// the ratio drel-tiny / OpenSSH and the targets; written as JSON so that
// runs can be compared over time.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace drel::bench {

inline const std::string kDrelTiny = "drel-tiny";
inline const std::string kSshN = "ssh -N -R";
inline const std::string kSshTT = "ssh -tt -R";

// A goal for drel-tiny's median: against OpenSSH's (the ratio), or, with
// an empty `against`, its own figure; or, with a `row`, against its own
// median in that row (the ratio), shown as `rowName`.
struct Target {
  Target(std::string tunnel, bool most, double v)
      : against(std::move(tunnel)), atMost(most), value(v) {}
  static Target ofRow(std::string id, std::string name, bool most, double v) {
    Target t("", most, v);
    t.row = std::move(id);
    t.rowName = std::move(name);
    return t;
  }

  std::string against;
  bool atMost = false;  // else at least
  double value = 1.0;
  std::string row;
  std::string rowName;
};

struct Row {
  std::string id;     // stable across runs, e.g. "bulk1.aes128-gcm@openssh.com.to"
  std::string label;  // for the table
  std::string unit;
  bool higherIsBetter = true;
  int digits = 1;
  std::vector<Target> targets;
  std::map<std::string, std::vector<double>> figures;  // by tunnel, per round
};

struct RunInfo {
  std::string date;  // UTC, ISO 8601
  int cores = 0;
  std::string drelTinyVersion;
  std::string opensshVersion;
  int rounds = 0;
  std::vector<std::pair<std::string, double>> settings;
  std::vector<std::string> notes;
};

class Results {
 public:
  // Adds a row the first time its id is seen; rows keep that order.
  Row& row(const Row& spec);
  void add(const Row& spec, const std::string& tunnel, double figure) {
    row(spec).figures[tunnel].push_back(figure);
  }
  // The median of a row's figures for a tunnel; NaN when it has none.
  double median(const std::string& id, const std::string& tunnel) const;

  void print(const RunInfo& info) const;
  std::string json(const RunInfo& info) const;

 private:
  std::vector<Row> rows_;
};

}  // namespace drel::bench
