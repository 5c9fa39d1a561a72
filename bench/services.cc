/*
 * Runs nginx or iperf3 as a child on a loopback port and hands it out once the port accepts a
 * connection. Each factory gives start() a setup function, which turns a directory and a port into
 * the argv to run, writing what files the program needs on the way. The child's output goes to
 * "log" in that directory, where failure() and logTail() read it back.
 */
#include "bench/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/load.h"

namespace drel::bench {

namespace {

using namespace std::chrono_literals;

// Called once per port tried, in the same directory, so www may already exist; only the listen
// line differs between calls. With daemon and master process off, nginx serves from the spawned
// process itself, so pid() and exited() speak of the server.
std::vector<std::string> nginxSetup(const test::TempDir& dir, int port, const std::string& page) {
  const std::string root = dir.file("www");
  ::mkdir(root.c_str(), 0755);
  if (Error e = test::writeFile(root + "/index.html", page, 0644)) die(e.text());
  // Every path nginx would write to is in the directory.
  const std::string conf =
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "worker_rlimit_nofile 16384;\n"
      "pid " +
      dir.file("nginx.pid") +
      ";\n"
      "error_log " +
      dir.file("error.log") +
      " warn;\n"
      "events { worker_connections 8192; multi_accept on; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " +
      dir.file("body") +
      ";\n"
      "  proxy_temp_path " +
      dir.file("proxy") +
      ";\n"
      "  fastcgi_temp_path " +
      dir.file("fastcgi") +
      ";\n"
      "  uwsgi_temp_path " +
      dir.file("uwsgi") +
      ";\n"
      "  scgi_temp_path " +
      dir.file("scgi") +
      ";\n"
      "  keepalive_timeout 600s;\n"
      "  keepalive_requests 1000000;\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(port) +
      " backlog=4096;\n"
      "    root " +
      root +
      ";\n"
      "    location / { index index.html; }\n"
      "  }\n"
      "}\n";
  if (Error e = test::writeFile(dir.file("nginx.conf"), conf)) die(e.text());
  // -e sets the error log before the configuration is read, so complaints about the configuration
  // land there too.
  return {"/usr/sbin/nginx",      "-p", dir.path(),           "-c",
          dir.file("nginx.conf"), "-e", dir.file("error.log")};
}

// iperf3 needs no files; the unused parameters are there to match Setup.
std::vector<std::string> iperfSetup(const test::TempDir&, int port, const std::string&) {
  return {"/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)};
}

}  // namespace

std::unique_ptr<LocalService> LocalService::nginx(const std::string& page) {
  return start("nginx", nginxSetup, page);
}

std::unique_ptr<LocalService> LocalService::iperf3() {
  return start("iperf3", iperfSetup, {});
}

std::unique_ptr<LocalService> LocalService::start(const char* name, Setup setup,
                                                  const std::string& page) {
  std::unique_ptr<LocalService> s(new LocalService);
  s->name_ = name;
  auto dir = test::TempDir::create(std::string("bench-") + name);
  if (!dir.ok()) die(dir.error().text());
  s->dir_ = std::move(*dir);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = test::freePort();
    if (!port.ok()) die(port.error().text());
    const auto argv = setup(s->dir_, *port, page);
    auto proc = test::Process::spawn(argv, s->dir_.file("log"));
    if (!proc.ok()) die(name + std::string(": ") + proc.error().text());
    s->proc_ = std::move(*proc);
    s->port_ = *port;
    // 500 polls 10 ms apart give each child about 5 s, plus the time of the dials. One that exits,
    // say because its port was taken, ends the wait at once.
    for (int i = 0; i < 500 && !s->proc_->exited(); ++i) {
      if (const int fd = dialLoopback(*port); fd >= 0) {
        ::close(fd);
        return s;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The child may still be running without listening; it must go before the next one uses the
    // same directory.
    s->proc_->kill();
  }
  // die() must not return: there is no service to hand back here.
  die(std::string(name) +
      " did not start; is its package installed (scripts/setup)? Its output:\n" +
      test::readFile(s->dir_.file("log")) + test::readFile(s->dir_.file("error.log")));
}

// proc_ is null until a spawn has succeeded. The kill comes before dir_, which holds the child's
// files, is destroyed.
LocalService::~LocalService() {
  if (proc_) proc_->kill();
}

// Any exit counts, status 0 included, since neither service is meant to end by itself.
std::string LocalService::failure() {
  if (!proc_->exited()) return {};
  return name_ + " ended (status " + std::to_string(proc_->exitStatus()) + "); its output:\n" +
         test::readFile(dir_.file("log")) + test::readFile(dir_.file("error.log"));
}

std::string LocalService::logTail(std::size_t bytes) const {
  const std::string log = test::readFile(dir_.file("log"));
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

}  // namespace drel::bench
