// Two tunnels on one Asio event loop, beside whatever else the loop runs:
//
//   DREL_API_KEY=... forward_async <web address> <tcp address>
//
// The first local service gets an https:// URL, the second a tcp://
// address; each address is "host:port" or "unix://" and a socket path. The
// API key and DREL_ADDR come from the environment, as for drel-tiny. Events
// go to standard error with the tunnel's name, and so does the error that
// ended a tunnel. Ctrl-C or SIGTERM closes both tunnels gracefully (open
// connections get a few seconds to finish); a second one ends them at once.
// The exit status is 1 when a tunnel ended on an error, else 0.
//
// A starting point: copy it, and give each tunnel the Options it needs.

#include <signal.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include <drel/asio.h>

namespace {

// A tunnel that a total cancellation closes gracefully: Asio's coroutines
// let only terminal cancellation through unless they ask for more.
asio::awaitable<drel::Error> closable(std::string local, drel::Options options) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_return co_await drel::ForwardAsync(std::move(local), std::move(options));
}

drel::Options optionsFor(const char* name, std::string protocol) {
  drel::Options options;
  options.Protocol = std::move(protocol);
  // APIKey stays empty: the library reads DREL_API_KEY.
  if (const char* url = std::getenv("DREL_ADDR"); url != nullptr && *url != '\0') {
    options.ServerURL = url;
  }
  // Called on a thread of the tunnel's own, one event at a time.
  options.OnEvent = [name](drel::Event e) {
    std::string line = std::string(name) + ": " + std::string(drel::EventTypeName(e.Type));
    for (const std::string* field : {&e.URL, &e.Message}) {
      if (!field->empty()) line += " " + *field;
    }
    if (e.Err) line += " (" + e.Err.text() + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return options;
}

struct Tunnel {
  const char* name;
  std::string local;
  drel::Options options;
  asio::cancellation_signal stop;
  bool running = true;
};

// The first signal closes the running tunnels gracefully, the second ends
// them at once. Ends when the signal set is cancelled.
asio::awaitable<void> stopOnSignals(asio::signal_set& signals, std::span<Tunnel> tunnels,
                                    bool& stopping) {
  constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);
  for (const auto how : {asio::cancellation_type::total, asio::cancellation_type::terminal}) {
    auto [ec, sig] = co_await signals.async_wait(noThrow);
    if (ec) co_return;
    stopping = true;
    for (Tunnel& t : tunnels) {
      if (t.running) t.stop.emit(how);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <web address> <tcp address>\n", argv[0]);
    return 2;
  }
  Tunnel tunnels[] = {
      {"web", argv[1], optionsFor("web", "http"), {}, true},
      {"tcp", argv[2], optionsFor("tcp", "tcp"), {}, true},
  };

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopping = false;
  int status = 0;
  for (Tunnel& t : tunnels) {
    auto ended = [&, &t = t](std::exception_ptr e, drel::Error err) {
      t.running = false;
      if (e) err = drel::Error::make("unexpected exception");
      // After a signal the tunnel ended as asked, whatever it returned
      // (before it was up: "drel: context canceled").
      if (err && !stopping) {
        std::fprintf(stderr, "%s: %s\n", t.name, err.text().c_str());
        status = 1;
      }
      // The last tunnel to end ends the watch for signals, and io.run()
      // returns.
      if (!tunnels[0].running && !tunnels[1].running) signals.cancel();
    };
    asio::co_spawn(io, closable(t.local, t.options),
                   asio::bind_cancellation_slot(t.stop.slot(), std::move(ended)));
  }
  asio::co_spawn(io, stopOnSignals(signals, tunnels, stopping), asio::detached);

  io.run();
  return status;
}
