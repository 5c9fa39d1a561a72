#pragma once
// A tunnel's figures (<drel/stats.h>) in Prometheus' text exposition format
// (version 0.0.4): a HELP and a TYPE line for each metric, then its
// samples. Counters end in _total, durations are in seconds, sizes in
// bytes; labels only where one metric has parts (the state, the reason of
// a refusal, the direction of bytes).

#include <string>
#include <string_view>

#include <drel/stats.h>

namespace drel::cli {

// The media type of the text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures as exposition text.
std::string metricsText(const StatsSnapshot& s);

}  // namespace drel::cli
