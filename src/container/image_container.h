// Reader of image containers: ".bin" data files made of records, some of which describe flash
// images (where in the flash an image goes and which bytes it holds). The record layout and the
// image sequence are declared here once; the reader, the writer, the file checks and
// orlik-image's listing all take them from here.
//
// Record layout (multi-byte numbers least significant byte first):
//   0       3  magic 7F F0 55
//   3       1  record type
//   4       6  not interpreted
//   10      1  extension length E (0 to 28)
//   11      E  extension, not interpreted
//   11+E    2  not interpreted
//   13+E    4  data length L
//   17+E    L  data
//   17+E+L  2  not interpreted; the next record starts right after
//
// An image is the run image start (0x01), flash offset (0xFE), image data (0xFF), in this order
// with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace container {

inline constexpr std::uint8_t record_magic[3] = {0x7F, 0xF0, 0x55};

// Record types with a meaning; every other type is skipped by its data length.
inline constexpr std::uint8_t record_image_start = 0x01;  // its data is not interpreted
inline constexpr std::uint8_t record_flash_offset = 0xFE; // data: the offset, up to 4 bytes
inline constexpr std::uint8_t record_image_data = 0xFF;   // data: the bytes for the flash

// The records of one image, in their order.
inline constexpr std::uint8_t image_sequence[3] = {record_image_start, record_flash_offset,
                                                   record_image_data};

// Byte positions inside a record.
inline constexpr std::size_t type_index = 3;
inline constexpr std::size_t extension_length_index = 10;
inline constexpr std::size_t head_length = 11; // magic, type, 6 bytes, extension length
inline constexpr std::size_t gap_length = 2;   // between the extension and the data length
inline constexpr std::size_t length_field_size = 4;
inline constexpr std::size_t closing_length = 2; // after the data
// The 11 head bytes are read into a buffer of this size, and the extension is read into the
// same buffer from its fifth byte on, hence the longest extension.
inline constexpr std::size_t header_buffer_size = 32;
inline constexpr std::size_t max_extension_length = 28;
// The longest flash offset record: the offset is 32 bits.
inline constexpr std::uint32_t max_offset_length = 4;

// Where a record's data length field starts, counted from the record's first byte.
constexpr std::uint64_t data_length_index(std::uint8_t extension_length) {
    return head_length + extension_length + gap_length;
}

// How one record look-up ended.
enum class record_outcome {
    found,      // the reader stands at the record's first data byte
    not_found,  // another type (search off), or the file ends first
    read_error, // a read or seek failed before the end of the file
    bad_header, // no magic, or an extension longer than 28 bytes
};

// The header fields of one record.
struct record_header {
    std::uint8_t magic[3] = {};        // bytes 0..2, record_magic in a sound record
    std::uint8_t type = 0;             // byte 3
    std::uint8_t extension_length = 0; // byte 10
    std::uint32_t data_length = 0;     // the four bytes after the extension and the gap
};

// Reads records from a stream of a known size, counting its own position: the stream is only
// read and moved forward by the reader (or placed with seek).
class record_reader {
  public:
    // file stands at its start; size is its size in bytes.
    record_reader(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

    // Reads the header of the record at the reader's position. found: the whole header was read
    // and the reader stands at the record's first data byte. not_found: the file ends inside
    // the header. bad_header: no magic, or an extension longer than 28 bytes; the reader then
    // stands right after the 11 bytes up to the extension length. The fields read before the
    // reader stopped are set in header_out, the others are 0.
    record_outcome read_header(record_header& header_out);

    // Reads record headers until one has the wanted type: found with length_out = its data
    // length and the reader at its first data byte. With search off, a record of another type
    // gives not_found with the reader at that record's data; with search on it is skipped.
    // length_out is 0 unless found.
    record_outcome find(std::uint8_t type, std::uint32_t& length_out, bool search);

    // Reads count bytes; not_found when the file ends first.
    record_outcome read(std::uint8_t* out, std::size_t count);
    // Moves count bytes forward; not_found (the reader then at the end of the file) when that
    // would pass the end.
    record_outcome skip(std::uint64_t count);
    // Places the reader at a position within the file.
    bool seek(std::uint64_t position);

    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return size_; }

  private:
    record_outcome short_read() const;

    std::FILE* file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// Where one image is: its flash offset and size as the loader is given them, and the file
// position of its first byte.
struct image_location {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t data_at = 0;

    std::uint64_t flash_end() const { return std::uint64_t{offset} + size; }
};

// How the look-up of the next image ended.
enum class image_lookup {
    found,      // the image is given
    file_ends,  // no further image, and the file ends where the reader stopped
    unreadable, // no further image: records that the reader cannot use follow
    read_error, // a read or seek failed before the end of the file
};

struct image_step {
    image_lookup outcome = image_lookup::file_ends;
    image_location image; // when found
};

// Finds the images of a container one after the other: an image start record (others before it
// are skipped), a flash offset record and an image data record. An offset record shorter than 4
// bytes replaces only the low bytes of the offset before it (at first the preset offset); one
// longer than 4 bytes ends the look-up (unreadable). The caller need not read an image's data:
// the next look-up starts after it.
class image_reader {
  public:
    // file stands at its start; size is its size in bytes.
    image_reader(std::FILE* file, std::uint64_t size, std::uint32_t preset_offset)
        : records_(file, size), offset_(preset_offset) {}

    image_step next();
    // Where the reader stands in the file: after a look-up that found no image, where it
    // stopped.
    std::uint64_t position() const { return records_.position(); }

  private:
    image_lookup find_next(image_location& out);
    image_lookup stopped(record_outcome outcome) const;

    record_reader records_;
    std::uint32_t offset_;
    bool after_image_ = false; // an image was given: the next look-up starts after its data
    image_location last_;
};

} // namespace container
