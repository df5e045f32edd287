// SHA-256 (FIPS 180-4), for the run record: the hashes of the loader, the data file and the
// bytes of each image as they go into packets, in the form sha256sum prints them. Fed in pieces
// as the bytes are read. It has no dependencies, so that every layer that reads bytes may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace digest {

class sha256 {
  public:
    sha256();
    void add(const void* data, std::size_t length);
    // The digest as 64 lower-case hexadecimal digits; the object is used up by it.
    std::string hex_digest();

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t filled_ = 0;   // bytes waiting in block_
    std::uint64_t length_ = 0; // bytes added in all
};

} // namespace digest
