#pragma once
// Host keys for the test servers, generated once per test process and
// shared by every server it starts.

#include <string>
#include <string_view>

#include <drel/error.h>

namespace drel::test {

struct HostKeyFile {
  std::string path;        // the private key, mode 0600
  std::string publicLine;  // "ssh-ed25519 AAAA... comment"
};

enum class KeyTool { openssh, dropbear };

// The key of one type ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521",
// "rsa") in the tool's file format.
Result<HostKeyFile> hostKeyFile(KeyTool tool, std::string_view type);

}  // namespace drel::test
