#include "container/image_container.h"

#include "platform/file.h"

#include <cstring>

namespace container {
namespace {

constexpr std::size_t extension_index = 4; // the extension overwrites the buffer from here

static_assert(extension_index + max_extension_length == header_buffer_size);
static_assert(head_length == extension_length_index + 1);

std::uint32_t load_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

record_outcome record_reader::short_read() const {
    return std::feof(file_) != 0 ? record_outcome::not_found : record_outcome::read_error;
}

record_outcome record_reader::read(std::uint8_t* out, std::size_t count) {
    const std::size_t got = std::fread(out, 1, count, file_);
    position_ += got;
    return got == count ? record_outcome::found : short_read();
}

record_outcome record_reader::skip(std::uint64_t count) {
    // The skip is checked against the file's size in 64 bits: a seek past the end succeeds
    // silently on a regular file, so a length larger than what the file holds must not be taken
    // for a skip, and a 32-bit sum (length + 2) could wrap to a short skip into the data.
    if (position_ > size_ || count > size_ - position_) {
        if (!platform::seek_to(file_, size_)) {
            return record_outcome::read_error;
        }
        position_ = size_;
        return record_outcome::not_found;
    }
    return seek(position_ + count) ? record_outcome::found : record_outcome::read_error;
}

bool record_reader::seek(std::uint64_t position) {
    if (!platform::seek_to(file_, position)) {
        return false;
    }
    position_ = position;
    return true;
}

record_outcome record_reader::read_header(record_header& header_out) {
    header_out = record_header{};
    std::uint8_t header[header_buffer_size] = {};
    if (const record_outcome o = read(header, head_length); o != record_outcome::found) {
        return o;
    }
    std::memcpy(header_out.magic, header, sizeof header_out.magic);
    header_out.type = header[type_index];
    header_out.extension_length = header[extension_length_index];
    if (std::memcmp(header, record_magic, sizeof record_magic) != 0) {
        return record_outcome::bad_header;
    }
    // The extension is read into the header buffer from its fifth byte on: a longer extension
    // than the buffer holds would be written past it, so the record is unusable.
    const std::size_t extension_length = header_out.extension_length;
    if (extension_length > max_extension_length) {
        return record_outcome::bad_header;
    }
    if (const record_outcome o = read(header + extension_index, extension_length);
        o != record_outcome::found) {
        return o;
    }
    if (const record_outcome o = skip(gap_length); o != record_outcome::found) {
        return o;
    }
    std::uint8_t length_bytes[length_field_size];
    if (const record_outcome o = read(length_bytes, length_field_size);
        o != record_outcome::found) {
        return o;
    }
    header_out.data_length = load_le32(length_bytes);
    return record_outcome::found;
}

record_outcome record_reader::find(std::uint8_t type, std::uint32_t& length_out, bool search) {
    length_out = 0;
    for (;;) {
        record_header header;
        if (const record_outcome o = read_header(header); o != record_outcome::found) {
            return o;
        }
        if (header.type == type) {
            length_out = header.data_length;
            return record_outcome::found;
        }
        if (!search) {
            return record_outcome::not_found;
        }
        // Widened before adding: 0xFFFFFFFF + 2 must not wrap to a skip of 1.
        if (const record_outcome o = skip(std::uint64_t{header.data_length} + closing_length);
            o != record_outcome::found) {
            return o;
        }
    }
}

// No image where one was looked for: a failed read says so, otherwise the file either ends
// where the reader stopped or holds records the reader cannot use.
image_lookup image_reader::stopped(record_outcome outcome) const {
    if (outcome == record_outcome::read_error) {
        return image_lookup::read_error;
    }
    return records_.position() >= records_.size() ? image_lookup::file_ends
                                                  : image_lookup::unreadable;
}

image_step image_reader::next() {
    image_step step;
    step.outcome = find_next(step.image);
    if (step.outcome == image_lookup::found) {
        after_image_ = true;
        last_ = step.image;
    }
    return step;
}

image_lookup image_reader::find_next(image_location& out) {
    // After an image: its data and the two bytes that end its data record.
    if (after_image_) {
        after_image_ = false;
        if (!records_.seek(last_.data_at)) {
            return image_lookup::read_error;
        }
        if (const record_outcome o = records_.skip(std::uint64_t{last_.size} + closing_length);
            o != record_outcome::found) {
            return stopped(o);
        }
    }
    std::uint32_t length = 0;
    if (const record_outcome o = records_.find(image_sequence[0], length, true);
        o != record_outcome::found) {
        return stopped(o);
    }
    // Widened before adding, as in find.
    if (const record_outcome o = records_.skip(std::uint64_t{length} + closing_length);
        o != record_outcome::found) {
        return stopped(o);
    }
    if (const record_outcome o = records_.find(image_sequence[1], length, false);
        o != record_outcome::found) {
        return stopped(o);
    }
    // The offset is 32 bits: a longer offset record would be written past it, and no offset
    // could be taken from it, so the container holds no usable image here.
    if (length > max_offset_length) {
        return stopped(record_outcome::bad_header);
    }
    std::uint8_t offset_bytes[max_offset_length];
    if (const record_outcome o = records_.read(offset_bytes, length); o != record_outcome::found) {
        return stopped(o);
    }
    // Least significant byte first; a shorter record replaces only the low bytes.
    for (std::uint32_t i = 0; i < length; ++i) {
        const unsigned shift = 8 * i;
        offset_ = (offset_ & ~(std::uint32_t{0xFF} << shift)) |
                  static_cast<std::uint32_t>(offset_bytes[i]) << shift;
    }
    if (const record_outcome o = records_.skip(closing_length); o != record_outcome::found) {
        return stopped(o);
    }
    if (const record_outcome o = records_.find(image_sequence[2], length, false);
        o != record_outcome::found) {
        return stopped(o);
    }
    out.offset = offset_;
    out.size = length;
    out.data_at = records_.position();
    return image_lookup::found;
}

} // namespace container
