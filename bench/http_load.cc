/*
 * Drives an HTTP server over loopback in two ways: one short connection after another, each timed,
 * or many connections opened and left open after one answer. The request sent decides how the
 * answer's end is found: by the server's close, or by Content-Length where the connection stays
 * up. A failure or an answer other than 200 goes to die(), which the code relies on not to return.
 */
#include "bench/http_load.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/interrupt.h"
#include "bench/load.h"

namespace drel::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClosing =
    "GET / HTTP/1.1\r\nHost: bench.local\r\nConnection: close\r\n\r\n";
constexpr std::string_view kKeepAlive = "GET / HTTP/1.1\r\nHost: bench.local\r\n\r\n";
// Far more than the page and its headers.
constexpr std::size_t kMaxAnswer = 1 << 16;

bool isOk(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 ");
}

std::string upTo(const std::string& s, std::size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

// Reads until the server closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    // The size is tested before the append, so `out` can pass the limit by one buffer at most.
    if (n < 0 || out.size() > kMaxAnswer) die("HTTP answer: read failed or too long");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads one answer whose body has a Content-Length.
std::string readOneAnswer(int fd) {
  std::string out;
  char buf[4096];
  // npos means the headers are not complete yet; they may arrive split over several reads.
  std::size_t need = std::string::npos;
  while (need == std::string::npos || out.size() < need) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || out.size() > kMaxAnswer) {
      die("HTTP answer ended early or is too long: " + upTo(out, 200));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (need != std::string::npos) continue;
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t at = out.find("Content-Length: ");
    // A match past the end of the headers lies in the body and does not count.
    if (at == std::string::npos || at > end) die("HTTP answer without Content-Length");
    // The 4 is the blank line's "\r\n\r\n", the 16 the length of "Content-Length: ". Headers
    // ending at 120 with a length of 600 need 724 bytes.
    need = end + 4 + std::strtoul(out.c_str() + at + 16, nullptr, 10);
  }
  if (out.size() != need) die("HTTP answer longer than its Content-Length");
  return out;
}

}  // namespace

// Returns seconds per request, from before the connect until the server's close was read. An
// interrupt ends the loop early, so there may be fewer than `count`.
std::vector<double> closingRequests(int port, int count) {
  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count && !interrupted(); ++i) {
    const auto t0 = Clock::now();
    const int fd = dialLoopback(port);
    if (fd < 0) die("HTTP request " + std::to_string(i + 1) + ": connect failed");
    if (!writeFull(fd, kClosing.data(), kClosing.size())) die("HTTP request: write failed");
    const std::string answer = readToEnd(fd);
    each.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ::close(fd);
    if (!isOk(answer)) {
      die("HTTP request " + std::to_string(i + 1) + ": not a 200 answer: " + upTo(answer, 200));
    }
  }
  return each;
}

// The caller owns the returned descriptors and can hand them to closeAll(). `batch` must be at
// least 1, or the loop would make no progress.
std::vector<int> openKeepAlive(int port, int count, int batch) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(fds.size()) < count) {
    const std::size_t first = fds.size();
    // The last batch takes what is left: 200 connections in batches of 64 go as 64, 64, 64 and 8.
    const int n = std::min(batch, count - static_cast<int>(first));
    for (int i = 0; i < n; ++i) {
      const int fd = dialLoopback(port);
      if (fd < 0) {
        closeAll(fds);
        die("connection " + std::to_string(first + i + 1) + " of " + std::to_string(count) +
            ": connect failed");
      }
      fds.push_back(fd);
      if (!writeFull(fd, kKeepAlive.data(), kKeepAlive.size())) die("HTTP request: write failed");
    }
    // Reading starts once the whole batch has sent its requests, so up to `batch` of them are
    // outstanding together.
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (!isOk(readOneAnswer(fds[i]))) die("open connections: not a 200 answer");
    }
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  // Emptied so that a second call cannot close descriptor numbers that were reused since.
  fds.clear();
}

}  // namespace drel::bench
