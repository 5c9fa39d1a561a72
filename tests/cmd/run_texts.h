#pragma once
// What the run command prints, byte for byte, as both the in-process tests
// and the tests of the built program expect it.

#include <string>

namespace drel::cli {

// The flag listing of each subcommand, as -h prints it.
inline const std::string kHttpListing =
    "Usage of http:\n"
    "  -api-key string\n"
    "    \tdrel API key with the tunnels:connect scope (default $DREL_API_KEY)\n"
    "  -d string\n"
    "    \tcustom domain\n"
    "  -log-format string\n"
    "    \toutput format: text or json (default \"text\")\n"
    "  -s string\n"
    "    \treserved subdomain\n";

inline const std::string kTcpListing =
    "Usage of tcp:\n"
    "  -api-key string\n"
    "    \tdrel API key with the tunnels:connect scope (default $DREL_API_KEY)\n"
    "  -cidr-allow value\n"
    "    \tallow only these client CIDRs (repeatable)\n"
    "  -cidr-deny value\n"
    "    \treject these client CIDRs (repeatable)\n"
    "  -log-format string\n"
    "    \toutput format: text or json (default \"text\")\n"
    "  -p string\n"
    "    \treserved port or its alias\n"
    "  -proxy-protocol int\n"
    "    \tPROXY protocol version (1 or 2)\n";

inline const std::string kNoKey =
    "Error: API key is required: pass --api-key or set DREL_API_KEY\n";

}  // namespace drel::cli
