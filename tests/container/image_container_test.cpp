/*
 * Runs the container reader's tests over the cases from container_cases.h. Each case runs on two
 * streams: an in-memory stream, which refuses seeks past its end, and a temporary file, which
 * allows them. The answers must be the same on both. A case with a read limit runs instead on a
 * cookie stream whose reads start failing at that byte. Image look-ups are checked for each
 * image's offset, size, data position and readable bytes, then for how the look-up after the last
 * image ends. Record finds and header reads are checked for their code, for the fields they set
 * and for where they leave the file.
 */
#include "container/image_container.h"
#include "container_cases.h"

#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>

namespace container_test {

// Test output names a case instead of dumping its bytes (found by argument-dependent lookup).
void PrintTo(const lookup_case& c, std::ostream* out) {
    *out << c.name;
}
void PrintTo(const record_case& c, std::ostream* out) {
    *out << c.name;
}

namespace {

using platform::file_ptr;

// A stream over bytes whose reads fail (as on a bad disk) once they reach limit; before that it
// behaves like a regular file, seeks past the end included.
struct failing_source {
    // Borrowed, not owned: the bytes must outlive the stream that reads them.
    const bytes* content;
    // The first position at which reads fail. It is only used when the case sets a read limit.
    std::size_t limit;
    // The stream's own position, which seeks may move past the end of content.
    off64_t at = 0;
};

// Reports end of file before it checks the limit, so a position at or past the end gives 0, not
// -1. A read that crosses the limit returns only the bytes before it. For example, the read_error
// case sets the limit to 41; at 39, a request for 4 bytes gets 2, and the next read returns -1.
ssize_t failing_read(void* cookie, char* out, std::size_t count) {
    auto* source = static_cast<failing_source*>(cookie);
    const auto at = static_cast<std::size_t>(source->at);
    if (at >= source->content->size()) {
        return 0;
    }
    if (at >= source->limit) {
        return -1;
    }
    const std::size_t n = std::min({count, source->content->size() - at, source->limit - at});
    std::memcpy(out, source->content->data() + at, n);
    source->at += static_cast<off64_t>(n);
    return static_cast<ssize_t>(n);
}

// Any whence other than SEEK_SET or SEEK_CUR counts from the end. A target past the end is kept,
// as a regular file would keep it. Only a negative target fails. The new position is written back
// through offset.
int failing_seek(void* cookie, off64_t* offset, int whence) {
    auto* source = static_cast<failing_source*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? source->at
                                              : static_cast<off64_t>(source->content->size());
    if (base + *offset < 0) {
        return -1;
    }
    source->at = base + *offset;
    *offset = source->at;
    return 0;
}

enum class stream_kind { memory, temp_file, failing };

const char* kind_name(stream_kind kind) {
    return kind == stream_kind::memory      ? "memory stream"
           : kind == stream_kind::temp_file ? "temporary file"
                                            : "failing stream";
}

// Opens content for reading. A memory stream refuses seeks past its end, a regular file allows
// them: the reader must give the same answers on both.
file_ptr open_stream(const bytes& content, stream_kind kind, failing_source& source) {
    switch (kind) {
    case stream_kind::memory:
        // A memory stream of 0 bytes does not report its end (glibc); a file serves then.
        if (!content.empty()) {
            return file_ptr(
                fmemopen(const_cast<std::uint8_t*>(content.data()), content.size(), "rb"));
        }
        [[fallthrough]];
    case stream_kind::temp_file: {
        // If tmpfile fails, the null returned here is caught by the caller's ASSERT_NE.
        file_ptr file(std::tmpfile());
        if (file && !content.empty()) {
            std::fwrite(content.data(), 1, content.size(), file.get());
            // Writing leaves the position at the end; the reader must start at byte 0.
            std::rewind(file.get());
        }
        return file;
    }
    case stream_kind::failing:
        source.content = &content;
        // No write or close function is given: the stream only reads, and the cookie stays with
        // the caller.
        return file_ptr(fopencookie(&source, "rb", {failing_read, nullptr, failing_seek, nullptr}));
    }
    // Not reached for the three listed kinds.
    return nullptr;
}

std::vector<stream_kind> kinds_for(long read_limit) {
    // A failing case runs on the cookie stream alone, because only that stream can enforce the
    // limit.
    if (read_limit != no_read_limit) {
        return {stream_kind::failing};
    }
    return {stream_kind::memory, stream_kind::temp_file};
}

// Reads up to size bytes in packet-sized pieces, stopping at the end of the file, as the
// transfer does.
bytes read_image(std::FILE* file, std::uint32_t size) {
    bytes out;
    // 127 bytes, the data size of one transfer packet.
    std::uint8_t chunk[127];
    while (out.size() < size) {
        const std::size_t want = std::min<std::size_t>(sizeof chunk, size - out.size());
        const std::size_t got = std::fread(chunk, 1, want, file);
        out.insert(out.end(), chunk, chunk + got);
        // A short read means end of file or a read error; either one ends the image, and out then
        // holds fewer than size bytes.
        if (got < want) {
            break;
        }
    }
    return out;
}

template <typename Case> std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class next_image_lookup : public testing::TestWithParam<lookup_case> {};

TEST_P(next_image_lookup, finds_each_image_then_stops) {
    const lookup_case& c = GetParam();
    for (const stream_kind kind : kinds_for(c.read_limit)) {
        SCOPED_TRACE(kind_name(kind));
        // With no_read_limit, the cast of -1 gives the largest size_t, but such a case never opens
        // the failing kind.
        failing_source source{nullptr, static_cast<std::size_t>(c.read_limit)};
        const file_ptr file = open_stream(c.file, kind, source);
        ASSERT_NE(file, nullptr);
        container::image_reader reader(file.get(), c.file.size(), c.preset_offset);
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            SCOPED_TRACE("image " + std::to_string(i));
            const image_expect& want = c.images[i];
            const container::image_step step = reader.next();
            ASSERT_EQ(step.outcome, container::image_lookup::found);
            EXPECT_EQ(step.image.offset, want.offset);
            EXPECT_EQ(step.image.size, want.size);
            // The image's data position is never 0, since at least the start and offset records
            // come before it.
            EXPECT_NE(step.image.data_at, 0u);
            // The reader leaves the stream at the image's first data byte; in one_run that is byte
            // 62.
            EXPECT_EQ(step.image.data_at, static_cast<std::uint64_t>(std::ftell(file.get())));
            // Reading each image through leaves the stream past its data before the next look-up.
            // The test steps_over_unread_data covers the case where it is left unread.
            EXPECT_EQ(read_image(file.get(), step.image.size), want.data);
        }
        // The look-up after the last expected image must end in the case's way (end of file,
        // unusable records or a read error), not find another image.
        EXPECT_EQ(reader.next().outcome, c.end);
    }
}

// The reader steps over an image whose data the caller left unread, as over one it read.
TEST(image_reader, steps_over_unread_data) {
    const bytes first = pattern(300, 0x20);
    const bytes second = pattern(200, 0x40);
    bytes file = run_file({0x00, 0x00, 0x1C, 0x00}, first);
    append_bytes(file, run_file({0x00, 0x00, 0x1D, 0x00}, second));
    failing_source unused{};
    const file_ptr stream = open_stream(file, stream_kind::memory, unused);
    ASSERT_NE(stream, nullptr);
    container::image_reader reader(stream.get(), file.size(), 0);
    ASSERT_EQ(reader.next().outcome, container::image_lookup::found);
    const container::image_step step = reader.next();
    ASSERT_EQ(step.outcome, container::image_lookup::found);
    EXPECT_EQ(step.image.offset, 0x1D0000u);
    EXPECT_EQ(read_image(stream.get(), step.image.size), second);
    EXPECT_EQ(reader.next().outcome, container::image_lookup::file_ends);
}

INSTANTIATE_TEST_SUITE_P(containers, next_image_lookup, testing::ValuesIn(lookup_cases()),
                         case_name<lookup_case>);

class find_record_lookup : public testing::TestWithParam<record_case> {};

TEST_P(find_record_lookup, gives_code_length_and_position) {
    const record_case& c = GetParam();
    for (const stream_kind kind : kinds_for(c.read_limit)) {
        SCOPED_TRACE(kind_name(kind));
        failing_source source{nullptr, static_cast<std::size_t>(c.read_limit)};
        const file_ptr file = open_stream(c.file, kind, source);
        ASSERT_NE(file, nullptr);
        std::uint32_t length = 0xDEADBEEF; // must be cleared whatever the outcome
        container::record_reader reader(file.get(), c.file.size());
        EXPECT_EQ(reader.find(c.type, length, c.search), c.code);
        EXPECT_EQ(length, c.length);
        // A position of -1 marks cases where the stream kinds may stop at different places, such
        // as after a skip past the end.
        if (c.position >= 0) {
            EXPECT_EQ(std::ftell(file.get()), c.position);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(records, find_record_lookup, testing::ValuesIn(record_cases()),
                         case_name<record_case>);

TEST(find_record, stands_at_the_first_data_byte) {
    const bytes content =
        records({rec(other_type, pattern(5, 1)), rec(record_image_data, pattern(7, 2), {3})});
    failing_source unused{};
    const file_ptr file = open_stream(content, stream_kind::memory, unused);
    ASSERT_NE(file, nullptr);
    container::record_reader reader(file.get(), content.size());
    std::uint32_t length = 0;
    EXPECT_EQ(reader.find(record_image_data, length, true), record_outcome::found);
    // The first byte read after a successful find must be the record's first data byte, not part
    // of its extension.
    EXPECT_EQ(std::fgetc(file.get()), pattern(7, 2)[0]);
    // After one fgetc the stream is one byte further on, so position() reports the offset of the
    // first data byte.
    EXPECT_EQ(reader.position() + 1, static_cast<std::uint64_t>(std::ftell(file.get())));
}

// One header read: the fields, the code and where the file is left, on each kind of stream.
struct header_case {
    const char* name;
    bytes file;
    record_outcome code;
    std::uint8_t type;
    std::uint8_t extension_length;
    std::uint32_t data_length;
    // A complete header leaves the stream at 17 plus the extension length, the start of the data.
    // Bad magic or an oversized extension is seen after the first 11 bytes, and the stream stays
    // there.
    long position; // file position afterwards; -1: not checked
};

std::vector<header_case> header_cases() {
    std::vector<header_case> cases;
    cases.push_back({"sound_record", records({rec(record_image_data, pattern(9, 1), {5, 6})}),
                     record_outcome::found, record_image_data, 2, 9, 17 + 2});
    cases.push_back({"declared_length_taken_as_written",
                     records({claiming(rec(other_type, {1}), 0xFFFFFFFF)}), record_outcome::found,
                     other_type, 0, 0xFFFFFFFF, 17});
    record bad_magic = rec(record_image_start, {1, 2, 3}, {4});
    bad_magic.magic = {0x7F, 0x00, 0x55};
    cases.push_back({"bad_magic_after_11_bytes", records({bad_magic}), record_outcome::bad_header,
                     record_image_start, 1, 0, 11});
    cases.push_back({"extension_of_29_bytes_after_11_bytes",
                     records({rec(record_flash_offset, {1}, pattern(29, 1))}),
                     record_outcome::bad_header, record_flash_offset, 29, 0, 11});
    cases.push_back({"file_ends_in_first_11_bytes", cut(records({rec(other_type, {1})}), 8),
                     record_outcome::not_found, 0, 0, 0, -1});
    // With one extension byte and the two gap bytes, the data length field starts at 14, so a cut
    // at 16 leaves only half of it.
    cases.push_back({"file_ends_in_data_length", cut(records({rec(other_type, {1}, {7})}), 16),
                     record_outcome::not_found, other_type, 1, 0, -1});
    cases.push_back({"empty_file", {}, record_outcome::not_found, 0, 0, 0, -1});
    return cases;
}

void PrintTo(const header_case& c, std::ostream* out) {
    *out << c.name;
}

class record_header_read : public testing::TestWithParam<header_case> {};

TEST_P(record_header_read, gives_fields_code_and_position) {
    const header_case& c = GetParam();
    // Header cases set no read limit, so they run only on the memory stream and the temporary
    // file.
    for (const stream_kind kind : kinds_for(no_read_limit)) {
        SCOPED_TRACE(kind_name(kind));
        failing_source unused{};
        const file_ptr file = open_stream(c.file, kind, unused);
        ASSERT_NE(file, nullptr);
        container::record_header header;
        header.data_length = 0xDEADBEEF; // must be cleared whatever the outcome
        container::record_reader reader(file.get(), c.file.size());
        EXPECT_EQ(reader.read_header(header), c.code);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.extension_length, c.extension_length);
        EXPECT_EQ(header.data_length, c.data_length);
        if (c.position >= 0) {
            EXPECT_EQ(std::ftell(file.get()), c.position);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(headers, record_header_read, testing::ValuesIn(header_cases()),
                         case_name<header_case>);

} // namespace
} // namespace container_test
