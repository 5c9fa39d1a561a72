// A connect answer's body on arbitrary bytes: connectResponse::decode and
// publicURL. What decodes is valid UTF-8, and the fields, written as JSON
// with our writer, decode again to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "sdk/api.h"
#include "sdk/base/json_write.h"

namespace {

using namespace drel;
using drel::fuzz::check;

// Writes each field that same() compares, so a field added to one belongs in the other too. The
// keys have to be those that decode() reads, or a non-empty value is lost on the way back and the
// round trip fails.
std::string encode(const connectResponse& a) {
  JSONWriter w;
  w.beginObject();
  w.field("tunnel_session_id", a.TunnelSessionID);
  w.field("token", a.Token);
  w.field("address", a.Address);
  w.field("banner", a.Banner);
  w.field("public_url", a.PublicURL);
  w.field("domain_name", a.DomainName);
  w.key("endpoint_port");
  w.unsignedInteger(a.EndpointPort);
  w.key("host_keys");
  w.beginArray();
  for (const auto& k : a.HostKeys) {
    w.beginObject();
    w.field("key", k.Key);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

// Host keys count in order. Comparing the sizes first keeps the index into b.HostKeys in range.
bool same(const connectResponse& a, const connectResponse& b) {
  if (a.HostKeys.size() != b.HostKeys.size()) return false;
  for (std::size_t i = 0; i < a.HostKeys.size(); ++i) {
    if (a.HostKeys[i].Key != b.HostKeys[i].Key) return false;
  }
  return a.TunnelSessionID == b.TunnelSessionID && a.Token == b.Token && a.Address == b.Address &&
         a.Banner == b.Banner && a.PublicURL == b.PublicURL && a.DomainName == b.DomainName &&
         a.EndpointPort == b.EndpointPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  connectResponse a;
  const Error err = a.decode(body);

  // Built before err is looked at, so publicURL must also cope with whatever a failed decode left
  // in the record.
  const std::string tcp = a.publicURL("tcp");
  const std::string http = a.publicURL("http");
  if (a.PublicURL.empty()) {
    check(tcp == "tcp://" + a.DomainName + ":" + std::to_string(a.EndpointPort),
          "tcp public URL from domain and port", tcp);
    check(http == "https://" + a.DomainName, "https public URL from domain", http);
  } else {
    check(tcp == a.PublicURL && http == a.PublicURL, "a given public URL is kept", tcp);
  }
  // Refusing a body is an ordinary outcome, so the run goes on to the next input; the checks below
  // hold only for a record that decoded.
  if (err) {
    check(!err.text().empty(), "a decoding error has a text");
    return 0;
  }

  for (const auto* s :
       {&a.TunnelSessionID, &a.Token, &a.Address, &a.Banner, &a.PublicURL, &a.DomainName}) {
    check(drel::fuzz::validUTF8(*s), "decoded text is valid UTF-8", *s);
  }
  for (const auto& k : a.HostKeys) check(drel::fuzz::validUTF8(k.Key), "host key is UTF-8", k.Key);

  const std::string json = encode(a);
  // A fresh record, so a field that the JSON lost cannot be hidden by a value already in a.
  connectResponse b;
  const Error again = b.decode(json);
  check(!again, "our own JSON of a decoded answer decodes", again.text() + " in " + json);
  check(same(a, b), "a decoded answer survives writing and reading", json);
  return 0;
}
