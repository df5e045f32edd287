// Writer of image containers: the records of ".bin" data files, in the layout that the reader
// (image_container.h) describes and reads back. The packer of orlik-image, the demo's sample
// and the tests' fixtures all write their records here.
#pragma once

#include "container/image_container.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace container {

using byte_vector = std::vector<std::uint8_t>;

// What a record holds besides its type, extension and data: the bytes the reader does not
// interpret (zeros by default) and the length fields as written (by default the true lengths).
// A test sets them to write a record that claims more or less than it holds, or has no magic.
struct record_fields {
    std::array<std::uint8_t, 3> magic = {record_magic[0], record_magic[1], record_magic[2]};
    std::array<std::uint8_t, 6> reserved{};       // after the type
    std::optional<std::uint8_t> extension_length; // default: the extension's size
    std::array<std::uint8_t, 2> gap{};            // between the extension and the data length
    std::optional<std::uint32_t> data_length;     // default: the data's size
    std::array<std::uint8_t, 2> closing{};        // after the data
    bool closed = true;                           // false: the closing bytes are left out
};

// The bytes of a record before its data: magic, type, reserved bytes, extension length,
// extension, gap, data length. The data's own length is needed only when fields has none.
void append_record_head(byte_vector& out, std::uint8_t type, std::uint32_t data_length,
                        std::span<const std::uint8_t> extension = {},
                        const record_fields& fields = {});
// The two bytes that end a record, unless fields leaves them out.
void append_record_closing(byte_vector& out, const record_fields& fields = {});
// A whole record.
void append_record(byte_vector& out, std::uint8_t type, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> extension = {}, const record_fields& fields = {});

// The records of one image up to its first data byte: the image start record (holding
// start_data, which the reader skips), the flash offset record (4 bytes) and the head of the
// image data record of size bytes. The data and append_record_closing follow.
void append_image_head(byte_vector& out, std::uint32_t flash_offset, std::uint32_t size,
                       std::span<const std::uint8_t> start_data = {});
// One whole image.
void append_image(byte_vector& out, std::uint32_t flash_offset, std::span<const std::uint8_t> data,
                  std::span<const std::uint8_t> start_data = {});

} // namespace container
