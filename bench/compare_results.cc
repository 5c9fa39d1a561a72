/*
 * Collects the figures of each row by tunnel and reports them as a text table or as JSON. Callers
 * add figures one at a time; nothing is computed until print(), json() or median() is called, and
 * each of these works out the medians afresh from the stored figures. A missing figure travels as
 * a null pointer or NaN and ends up in the table as "-" or "?", so a tunnel that was not measured
 * does not stop the report.
 */
#include "bench/compare_results.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "bench/stats.h"
#include "sdk/base/json_write.h"

namespace drel::bench {

namespace {

const std::vector<std::string> kColumns = {kDrelTiny, kSshN, kSshTT};

// NaN rather than 0 for no figures: it carries through a division, so a ratio built on it is NaN
// too and can be told from a real result.
double medianOf(const std::vector<double>& v) {
  return v.empty() ? std::numeric_limits<double>::quiet_NaN() : quantile(v, 0.5);
}

// A tunnel that is absent and one with an empty list both give null. The pointer leads into `r`,
// so it must not outlive the row or its entry.
const std::vector<double>* figuresOf(const Row& r, const std::string& tunnel) {
  const auto it = r.figures.find(tunnel);
  return it == r.figures.end() || it->second.empty() ? nullptr : &it->second;
}

// With digits = 1, the figures 90, 94 and 99 give "94.0" in a run of 3 rounds and "94.0 [3]" in a
// run of 5.
std::string cell(const Row& r, const std::string& tunnel, int rounds) {
  const auto* v = figuresOf(r, tunnel);
  if (v == nullptr) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", r.digits, medianOf(*v));
  std::string s = buf;
  // Fewer rounds than the run had: say how many.
  if (static_cast<int>(v->size()) != rounds) s += " [" + std::to_string(v->size()) + "]";
  return s;
}

// `s` with spaces after it up to `width` characters of UTF-8 ("µs").
std::string padded(const std::string& s, std::size_t width) {
  // Continuation bytes of UTF-8 start with the bits 10 and are not counted. "µs" is three bytes
  // but two characters, so a width of 8 adds six spaces; printf's own padding counts bytes and
  // would add five.
  std::size_t chars = 0;
  for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// The heading and the rows share this one format, which keeps the columns in line.
void printRow(const std::string& label, const std::string& unit, const std::string& a,
              const std::string& b, const std::string& c, const std::string& ratioB,
              const std::string& ratioC, const std::string& targets) {
  std::printf("%-42s %s %11s %11s %11s %6s %6s  %s\n", label.c_str(), padded(unit, 8).c_str(),
              a.c_str(), b.c_str(), c.c_str(), ratioB.c_str(), ratioC.c_str(), targets.c_str());
}

// An empty name, as in a target on drel-tiny's own figure, falls through to "self".
std::string shortName(const std::string& tunnel) {
  return tunnel == kSshN ? "-N" : tunnel == kSshTT ? "-tt" : "self";
}

// "-N >=1.0", "-tt <=1.0", "self <=100", "self <=idle"
std::string targetText(const Target& t) {
  char buf[48];
  if (!t.row.empty()) {
    std::snprintf(buf, sizeof buf, "self %s%gx %s", t.atMost ? "<=" : ">=", t.value,
                  t.rowName.c_str());
    return buf;
  }
  // %g drops trailing zeros: a value of 1.0 is printed as "1", 1.25 as "1.25".
  std::snprintf(buf, sizeof buf, "%s %s%g", shortName(t.against).c_str(),
                t.atMost ? "<=" : ">=", t.value);
  return buf;
}

}  // namespace

// The first spec seen for an id fixes the label, unit, digits and targets; a later spec with that
// id is used for the lookup only. The reference may dangle once another row is added, since rows_
// can then move its elements.
Row& Results::row(const Row& spec) {
  for (auto& r : rows_) {
    if (r.id == spec.id) return r;
  }
  rows_.push_back(spec);
  // Figures come in through the returned row, so those the spec carries are not taken over.
  rows_.back().figures.clear();
  return rows_.back();
}

double Results::median(const std::string& id, const std::string& tunnel) const {
  for (const auto& r : rows_) {
    if (r.id != id) continue;
    if (const auto* v = figuresOf(r, tunnel)) return medianOf(*v);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

void Results::print(const RunInfo& info) const {
  std::printf("drel-tiny %s vs %s, %d cores, %d rounds, %s\n", info.drelTinyVersion.c_str(),
              info.opensshVersion.c_str(), info.cores, info.rounds, info.date.c_str());
  std::printf(
      "medians over the rounds; ratio = drel-tiny / OpenSSH; [n]: measured in n rounds\n\n");
  printRow("row", "unit", kDrelTiny, kSshN, kSshTT, "/ -N", "/ -tt", "targets");
  for (const auto& r : rows_) {
    const double mine =
        medianOf(figuresOf(r, kDrelTiny) ? *figuresOf(r, kDrelTiny) : std::vector<double>{});
    std::string ratios[2];
    for (int i = 0; i < 2; ++i) {
      // Column 0 is drel-tiny itself, so i + 1 picks ssh -N for the first ratio and ssh -tt for
      // the second.
      const auto* other = figuresOf(r, kColumns[static_cast<std::size_t>(i) + 1]);
      if (other == nullptr || std::isnan(mine) || medianOf(*other) == 0) {
        ratios[i] = "-";
        continue;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", mine / medianOf(*other));
      ratios[i] = buf;
    }
    std::string goals;
    for (const auto& t : r.targets) {
      // Picks the divisor: drel-tiny's median in another row, 1.0 to leave the figure as it is, or
      // the other tunnel's median in this row. With 110 against 100, the value is 1.1 and a target
      // of at least 1.0 is met.
      const double theirs = !t.row.empty()      ? median(t.row, kDrelTiny)
                            : t.against.empty() ? 1.0
                                                : median(r.id, t.against);
      const double value = mine / theirs;
      const bool met = t.atMost ? value <= t.value : value >= t.value;
      if (!goals.empty()) goals += ", ";
      // NaN has to be tested first: comparisons with it are false, so it would otherwise read as
      // MISSED.
      goals += targetText(t) + (std::isnan(value) ? " ?" : met ? " met" : " MISSED");
    }
    printRow(r.label, r.unit, cell(r, kDrelTiny, info.rounds), cell(r, kSshN, info.rounds),
             cell(r, kSshTT, info.rounds), ratios[0], ratios[1], goals);
  }
  for (const auto& n : info.notes) std::printf("%s\n", n.c_str());
}

std::string Results::json(const RunInfo& info) const {
  JSONWriter w;
  w.beginObject();
  w.field("date", info.date);
  w.field("cores", static_cast<std::int64_t>(info.cores));
  w.field("drel_tiny_version", info.drelTinyVersion);
  w.field("openssh_version", info.opensshVersion);
  w.field("rounds", static_cast<std::int64_t>(info.rounds));
  w.key("settings");
  w.beginObject();
  for (const auto& [k, v] : info.settings) w.field(k, v);
  w.endObject();
  w.field("notes", std::span<const std::string>(info.notes));
  w.key("rows");
  w.beginArray();
  for (const auto& r : rows_) {
    w.beginObject();
    w.field("id", r.id);
    w.field("label", r.label);
    w.field("unit", r.unit);
    w.field("higher_is_better", r.higherIsBetter);
    w.key("figures");
    w.beginObject();
    // Every round's figure is written beside the medians, so other statistics can be drawn from
    // the file later.
    for (const auto& [tunnel, v] : r.figures) {
      w.key(tunnel);
      w.beginArray();
      for (const double x : v) w.number(x);
      w.endArray();
    }
    w.endObject();
    w.key("medians");
    w.beginObject();
    for (const auto& [tunnel, v] : r.figures) w.field(tunnel, medianOf(v));
    w.endObject();
    w.key("targets");
    w.beginArray();
    for (const auto& t : r.targets) w.string(targetText(t));
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

}  // namespace drel::bench
