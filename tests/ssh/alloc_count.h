#pragma once
// Counts every allocation of the test binary that links alloc_count.cc:
// its operator new and aligned_alloc (where Asio takes the memory of its
// operations and coroutine frames) replace the global ones. Link it into
// one binary only with the tests that want the count.

namespace drel::ssh::testing {

// Allocations through operator new, aligned_alloc (and through libcrypto
// once it is counted) since the binary started.
long allocationCount();
// The same, made by the calling thread only.
long threadAllocationCount();

// Routes libcrypto's allocations through the count as well. Call it before
// anything else uses libcrypto (from a static initialiser); false when
// libcrypto refused.
bool countLibcryptoAllocations();

}  // namespace drel::ssh::testing
