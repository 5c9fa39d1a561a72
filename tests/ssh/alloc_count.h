#pragma once
// Counts every allocation of the test binary that links alloc_count.cc:
// its operator new replaces the global one. Link it into one binary only
// with the tests that want the count.

namespace drel::ssh::testing {

// Allocations through operator new (and through libcrypto once it is
// counted) since the binary started.
long allocationCount();

// Routes libcrypto's allocations through the count as well. Call it before
// anything else uses libcrypto (from a static initialiser); false when
// libcrypto refused.
bool countLibcryptoAllocations();

}  // namespace drel::ssh::testing
