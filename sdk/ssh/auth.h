#pragma once
// User authentication (RFC 4252) with the one method we use: password.

#include <functional>
#include <string>
#include <string_view>

#include <drel/error.h>
#include "sdk/ssh/transport.h"

namespace drel::ssh {

// Asks for the "ssh-userauth" service and logs in as `user` with the
// password. The password appears in no error text.
Awaitable<Error> authenticatePassword(Transport& t, std::string_view user,
                                      const std::function<std::string()>& password);

}  // namespace drel::ssh
