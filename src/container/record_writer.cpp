/*
 * Appends container records to a byte vector: a head (magic, type, reserved bytes, extension
 * length, extension, gap, little-endian data length), then the data, then the closing bytes. Whole
 * records are put together from these pieces, and an image is three records in a fixed order:
 * image start, flash offset, image data. The optional fields in record_fields let a caller write
 * length fields or closing bytes that differ from what the record actually holds.
 */
#include "container/record_writer.h"

namespace container {

namespace {

// Writes least significant byte first, so 0x12345678 goes out as 78 56 34 12.
void append_le32(byte_vector& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

void append_record_head(byte_vector& out, std::uint8_t type, std::uint32_t data_length,
                        std::span<const std::uint8_t> extension, const record_fields& fields) {
    out.insert(out.end(), fields.magic.begin(), fields.magic.end());
    out.push_back(type);
    out.insert(out.end(), fields.reserved.begin(), fields.reserved.end());
    out.push_back(fields.extension_length.value_or(static_cast<std::uint8_t>(extension.size())));
    out.insert(out.end(), extension.begin(), extension.end());
    out.insert(out.end(), fields.gap.begin(), fields.gap.end());
    // A data_length set in fields is written as it is, so the head may claim more or fewer bytes
    // than the data that follows.
    append_le32(out, fields.data_length.value_or(data_length));
}

void append_record_closing(byte_vector& out, const record_fields& fields) {
    if (fields.closed) {
        out.insert(out.end(), fields.closing.begin(), fields.closing.end());
    }
}

void append_record(byte_vector& out, std::uint8_t type, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> extension, const record_fields& fields) {
    append_record_head(out, type, static_cast<std::uint32_t>(data.size()), extension, fields);
    out.insert(out.end(), data.begin(), data.end());
    append_record_closing(out, fields);
}

void append_image_head(byte_vector& out, std::uint32_t flash_offset, std::uint32_t size,
                       std::span<const std::uint8_t> start_data) {
    append_record(out, record_image_start, start_data);
    byte_vector offset;
    append_le32(offset, flash_offset);
    append_record(out, record_flash_offset, offset);
    append_record_head(out, record_image_data, size);
}

void append_image(byte_vector& out, std::uint32_t flash_offset, std::span<const std::uint8_t> data,
                  std::span<const std::uint8_t> start_data) {
    append_image_head(out, flash_offset, static_cast<std::uint32_t>(data.size()), start_data);
    out.insert(out.end(), data.begin(), data.end());
    // Uses the default fields, so the closing bytes match the default head that append_image_head
    // wrote.
    append_record_closing(out);
}

} // namespace container
