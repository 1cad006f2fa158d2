// Bytes from the kernel's cryptographic random generator.
//
//   std::array<std::uint8_t, 32> key;
//   kiv::os::fill_random(key);
#pragma once

#include <cstdint>
#include <span>

namespace kiv::os {

// Fills the buffer with getrandom(2). The kernel's generator does not fail
// once seeded; should it fail anyway the process aborts rather than hand out
// predictable bytes.
void fill_random(std::span<std::uint8_t> out);

}  // namespace kiv::os
