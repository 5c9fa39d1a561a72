#pragma once
// The local account that the test servers let in: user "drel" with a
// random password. Every test process of one boot shares the account, so
// the password is made once (under a lock), kept root-only in
// /run/drel-test, and read back by later processes.

#include <string>

#include <drel/error.h>

namespace drel::test {

struct TestUser {
  std::string name;
  std::string password;
};

// Creates the account when it is missing, sets its password when none has
// been made yet, and makes sure /run/sshd exists. Needs root; fails loudly
// otherwise.
Result<TestUser> testUser();

}  // namespace drel::test
