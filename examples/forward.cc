// Exposes a local service through the drel library:
//
//   forward <control-plane URL> [<local address>]
//
// It gives the tunnel one second to come up and prints the error that
// ended it, such as that of a control plane that cannot be reached. The
// API key comes from $DREL_API_KEY, else a placeholder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <drel/drel.h>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <control-plane URL> [<local address>]\n", argv[0]);
    return 2;
  }
  drel::Options options;
  options.Protocol = "http";
  options.ServerURL = argv[1];
  if (std::getenv("DREL_API_KEY") == nullptr) options.APIKey = "example-key";
  options.ConnectTimeout = std::chrono::seconds(1);
  options.OnEvent = [](drel::Event e) {
    std::fprintf(stderr, "event %s %s\n", std::string(drel::EventTypeName(e.Type)).c_str(),
                 e.URL.c_str());
  };

  auto [scope, cancel] = drel::Scope::root().withCancel();
  const drel::Error err = drel::Forward(scope, argc > 2 ? argv[2] : "127.0.0.1:8080", options);
  cancel();
  if (err) {
    std::printf("%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
