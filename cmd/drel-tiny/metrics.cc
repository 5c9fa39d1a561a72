/*
 * Turns one snapshot of a tunnel's figures into exposition text. metricsText opens each metric
 * with family, which writes its two header lines and remembers the name, and then calls sample for
 * the lines that carry values; a sample therefore belongs to the latest family. The text grows in
 * one string, which take moves out at the end.
 */
#include "cmd/drel-tiny/metrics.h"

#include <charconv>
#include <chrono>
#include <cstdint>

namespace drel::cli {

namespace {

// The shortest text that reads back as the same number.
std::string number(double v) {
  // The shortest form of a double needs at most 24 characters, so the conversion cannot run out of
  // room and its error code is not looked at.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string seconds(Duration d) {
  // The default period of a duration in double is one second, so 1500 ms gives 1.5.
  return number(std::chrono::duration<double>(d).count());
}

class Exposition {
 public:
  // HELP and TYPE of the next metric.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
  }
  // One sample of it; `suffix` (_bucket, _sum, _count) and `labels` (as
  // they stand between the braces) may be empty.
  void sample(std::string_view value, std::string_view labels = {}, std::string_view suffix = {}) {
    out_ += name_;
    out_ += suffix;
    if (!labels.empty()) {
      out_ += "{";
      out_ += labels;
      out_ += "}";
    }
    out_ += " ";
    out_ += value;
    out_ += "\n";
  }
  void sample(std::uint64_t v, std::string_view labels = {}) { sample(std::to_string(v), labels); }

  std::string take() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

}  // namespace

std::string metricsText(const StatsSnapshot& s) {
  Exposition e;
  e.family("drel_tunnel_state", "gauge",
           "Where the tunnel is in its life: 1 for its current state, 0 for the others.");
  // Each state gets a line every time, so one that was left goes to 0 rather than vanishing. When
  // connected, the second line is 1 and the others are 0.
  for (const TunnelState st : {TunnelState::Starting, TunnelState::Connected,
                               TunnelState::Reconnecting, TunnelState::Ended}) {
    e.sample(s.State == st ? "1" : "0", "state=\"" + std::string(TunnelStateName(st)) + "\"");
  }
  e.family("drel_tunnel_connected_seconds", "gauge",
           "How long the current session to the edge node has been up; 0 unless connected.");
  e.sample(seconds(s.ConnectedFor));
  e.family("drel_sessions_total", "counter", "Sessions to the edge node that came up.");
  e.sample(s.Sessions);
  e.family("drel_reconnects_total", "counter",
           "Times the tunnel lost its session or failed an attempt and tried again.");
  e.sample(s.Reconnects);
  e.family("drel_connections_open", "gauge", "Public connections being piped now.");
  e.sample(std::to_string(s.ConnectionsOpen));
  e.family("drel_connections_accepted_total", "counter",
           "Public connections taken and piped to the local service.");
  e.sample(s.ConnectionsAccepted);
  e.family("drel_connections_refused_total", "counter",
           "Public connections turned away: over the connection limit, or while too much data "
           "waited for the local service.");
  e.sample(s.RefusedByLimit, "reason=\"limit\"");
  e.sample(s.RefusedByBudget, "reason=\"budget\"");
  e.family("drel_local_errors_total", "counter",
           "Public connections dropped because the local service could not be reached.");
  e.sample(s.LocalFailures);
  e.family("drel_forwarded_bytes_total", "counter",
           "Bytes piped: in, from public clients to the local service; out, back.");
  e.sample(s.BytesIn, "direction=\"in\"");
  e.sample(s.BytesOut, "direction=\"out\"");
  e.family("drel_keepalive_last_round_trip_seconds", "gauge",
           "The latest keepalive round trip to the edge node; 0 before the first.");
  e.sample(seconds(s.KeepAliveRTT));
  e.family("drel_keepalive_round_trip_seconds", "histogram",
           "Keepalive round trips to the edge node.");
  // Counts holds a separate number for each bucket, while the format wants each bucket to include
  // the smaller ones. With two bounds and counts of 2, 3 and 1, the lines read 2, 5 and, for +Inf,
  // 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < DurationHistogram::Bounds.size(); ++i) {
    cumulative += s.KeepAliveRTTs.Counts[i];
    e.sample(std::to_string(cumulative), "le=\"" + number(DurationHistogram::Bounds[i]) + "\"",
             "_bucket");
  }
  // The last entry counts what lies above the highest bound, so Counts must have one entry more
  // than Bounds.
  cumulative += s.KeepAliveRTTs.Counts.back();
  e.sample(std::to_string(cumulative), "le=\"+Inf\"", "_bucket");
  e.sample(seconds(s.KeepAliveRTTs.Sum), {}, "_sum");
  // The format requires the count to equal the +Inf bucket, so both come from the same sum.
  e.sample(std::to_string(cumulative), {}, "_count");
  e.family("drel_control_plane_call_seconds", "gauge",
           "How long the latest connect call to the control plane took; 0 before the first.");
  e.sample(seconds(s.ControlPlaneCall));
  return e.take();
}

}  // namespace drel::cli
