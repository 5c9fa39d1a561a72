/*
 * Logs in by sending the service request and the password request back to back, then reading the
 * peer's replies in one loop until a verdict or an error. The service accept must turn up before
 * the success does. The first refusal ends the attempt, as no other method is tried.
 */
#include "sdk/ssh/auth.h"

#include <openssl/crypto.h>

#include "sdk/base/text.h"

namespace drel::ssh {

namespace {

// Number 60 is specific to the method in use; it can be read as a password change request because
// password is the only method we send.
enum : std::uint8_t {
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPasswdChangereq = 60,
};

// Banners and other chatter a server may send before its answer.
constexpr int kMaxMessages = 256;

// The separator is left out while the result is still empty: "publickey" and "password" give
// "publickey,password".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

Awaitable<Error> authenticatePassword(Transport& t, std::string_view user,
                                      const std::function<std::string()>& password) {
  Bytes service;
  WireWriter(service).byte(kMsgServiceRequest);
  WireWriter(service).string("ssh-userauth");
  if (Error e = t.send(service)) co_return e;

  // The request follows at once, without waiting for the service to be
  // accepted: the server handles both in order.
  std::string secret = password ? password() : std::string();
  Bytes request;
  WireWriter w(request);
  w.byte(kMsgUserauthRequest);
  w.string(user);
  w.string("ssh-connection");
  w.string("password");
  // FALSE marks a plain login; TRUE would announce a password change, with a second password to
  // follow.
  w.boolean(false);
  w.string(secret);
  Error sent = t.send(request);
  // Wiped before the send's result is looked at, so that a failed send leaves through the same
  // wipe. Unlike a plain memset, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(request.data(), request.size());
  if (sent) co_return sent;

  // Set by the one service accept we allow; a second accept, or a success without one, is an
  // error.
  bool accepted = false;
  for (int i = 0; i < kMaxMessages; ++i) {
    auto in = co_await t.readMessage();
    if (!in.ok()) co_return in.error();
    WireReader r(*in);
    std::uint8_t type = 0;
    r.byte(type);
    switch (type) {
      case kMsgServiceAccept: {
        std::string_view name;
        if (accepted || !r.string(name) || name != "ssh-userauth") {
          co_return Error::make("ssh: unexpected service accept message");
        }
        accepted = true;
        break;
      }
      // The text is dropped, but the message still counts towards kMaxMessages.
      case kMsgUserauthBanner:
        break;
      case kMsgUserauthSuccess:
        if (!accepted)
          co_return Error::make("ssh: authentication succeeded before the service was accepted");
        co_return Error{};
      case kMsgUserauthFailure: {
        std::vector<std::string> methods;
        r.nameList(methods);
        co_return Error::make(
            format("ssh: password authentication failed for user %q (the server accepts %s)",
                   {user, peerText(joined(methods))}));
      }
      case kMsgUserauthPasswdChangereq:
        co_return Error::make(format("ssh: the server wants a new password for user %q", {user}));
      default:
        co_return Error::make(format("ssh: unexpected message %d during authentication", {type}));
    }
  }
  // One accept and 255 banners, for example, use up all 256 rounds without a verdict.
  co_return Error::make("ssh: too many messages during authentication");
}

}  // namespace drel::ssh
