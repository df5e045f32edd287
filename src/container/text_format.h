// The printf-style texts of the container checks and of orlik-image's listing.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>

namespace container {

// The text that pattern gives, up to 511 characters.
std::string format(const char* pattern, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 1, 2)));

// A 64-bit count as %llu takes it.
constexpr unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

} // namespace container
