#pragma once
// Name lookups that block the way a lost resolver would, on loopback only.
// SilentDNS is a DNS server on UDP port 53 of a loopback address: "no such
// name" for every name with a label "nxdomain", no answer at all for the
// others. usePrivateResolver points the process's resolver at it, for good:
// only for a child process of its own (a death test).

#include <atomic>
#include <string>
#include <thread>

namespace drel::test {

class SilentDNS {
 public:
  explicit SilentDNS(const std::string& address);
  ~SilentDNS();
  SilentDNS(const SilentDNS&) = delete;
  SilentDNS& operator=(const SilentDNS&) = delete;

  // Why it could not start; empty when it serves.
  const std::string& error() const { return error_; }
  // Queries it did not answer.
  int unanswered() const { return unanswered_; }

 private:
  void serve();

  int fd_ = -1;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> unanswered_{0};
};

// A loopback address of 127.53.0.0/16 for this process's server.
std::string silentDNSAddress();

// A private mount namespace in which /etc/resolv.conf names `server`, with
// one long try per lookup. What went wrong, or empty.
std::string usePrivateResolver(const std::string& server);

}  // namespace drel::test
