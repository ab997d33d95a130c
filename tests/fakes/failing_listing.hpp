// A folder listing that fails after its descriptor is open, as when memory runs out while the
// system sets up the listing, and the count of descriptors this process holds, to show that
// whatever was opened for the listing is closed again.
//
// The test program that links quil_failing_listing takes over fdopendir for its whole process:
// it behaves as the system's until fail_next_listings asks for failures.
#pragma once

#include <cstddef>

namespace quil::testing {

// The next `count` calls of fdopendir fail with ENOMEM, leaving the descriptor they were handed
// open, as the system's does.
void fail_next_listings(int count = 1);

// The descriptors this process holds open now.
[[nodiscard]] std::size_t open_descriptor_count();

}  // namespace quil::testing
