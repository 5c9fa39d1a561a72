#include "bench/private_link.h"

#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "tests/support/process.h"

namespace drel::bench {

namespace {

// Runs a command of iproute2's to its end, or ends the benchmark.
void command(const std::vector<std::string>& argv) {
  auto r = test::run(argv, "", std::chrono::seconds(10));
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (!r.ok()) die(line + ": " + r.error().text());
  if (r->exitStatus != 0)
    die(line + ": exit status " + std::to_string(r->exitStatus) + ": " + r->output);
}

// Moves the calling thread into a new network namespace and brings its
// loopback up, or ends the benchmark.
void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0)
    die(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  // Nothing but loopback, or this is not a network of our own.
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) die(std::string("if_nameindex: ") + std::strerror(errno));
  std::string other;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::strcmp(n->if_name, "lo") != 0) other = n->if_name;
  }
  ::if_freenameindex(names);
  if (!other.empty()) die("interface " + other + " in the new namespace: not a network of our own");
  command({"/usr/sbin/ip", "link", "set", "dev", "lo", "up", "mtu", "1500", "gso_max_size", "1500",
           "gso_max_segs", "1"});
}

}  // namespace

void runInPrivateNetwork(const std::function<void()>& row) {
  std::exception_ptr thrown;
  std::thread t([&] {
    try {
      enterPrivateNetwork();
      row();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  t.join();
  if (thrown) std::rethrow_exception(thrown);
}

void shapeTowardsPort(int port, int mbit, int packets) {
  const std::string tc = "/usr/sbin/tc";
  // A quantum of one packet each: the classes are siblings and never
  // borrow, and a larger one only draws a warning from the kernel.
  command({tc, "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "20"});
  command({tc, "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate",
           std::to_string(mbit) + "mbit", "quantum", "1514"});
  command({tc, "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate",
           "10gbit", "quantum", "1514"});
  command({tc, "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
           "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", "1:10"});
  command({tc, "qdisc", "add", "dev", "lo", "parent", "1:10", "pfifo", "limit",
           std::to_string(packets)});
}

}  // namespace drel::bench
