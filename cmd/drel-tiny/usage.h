#pragma once
// The usage text that the dispatcher and the run command print.

#include <string_view>

namespace drel::cli {

inline constexpr std::string_view kUsage =
    "Usage:\n"
    "  drel-tiny http <addr> [flags]\n"
    "  drel-tiny tcp <addr> [flags]\n"
    "  drel-tiny version\n"
    "\n"
    "addr: 8080, 10.0.0.1:8080, http://localhost:8080, unix:///path/to.sock\n"
    "\n"
    "Environment: DREL_API_KEY, DREL_SUBDOMAIN, DREL_DOMAIN, DREL_TCP_PORT,\n"
    "DREL_PROXY_PROTOCOL, DREL_CIDR_ALLOW, DREL_CIDR_DENY, DREL_LOG_FORMAT\n"
    "Run \"drel-tiny http -h\" to see flags.\n";

static_assert(kUsage.size() == 342);

}  // namespace drel::cli
