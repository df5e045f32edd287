/*
 * Lists a container in two passes over the same open file. walk_records steps through the records
 * from byte 0 by their declared data lengths, keeping each header it can read and, when the walk
 * stops early, the byte and the reason. The file is then rewound and container::judge_container
 * gives the verdict and the image locations with -o at 0. Each image is paired with the data
 * length of the record just before its data. For a refused file, the first unusable byte is chosen
 * by verdict. Several of these choices read the walk's records, so the walk must come first.
 */
#include "container_listing.h"

#include "container/image_container.h"
#include "container/text_format.h"
#include "platform/file.h"

#include <cstring>

namespace image {
namespace {

using container::format;
using container::ull;

// The walk over the records from the start of the file, each one stepped over by its data
// length and its two closing bytes, as the tool's search steps over them.
void walk_records(std::FILE* file, container_listing& out) {
    container::record_reader reader(file, out.file_size);
    std::uint64_t at = 0;
    // The walk ends once at reaches the file size. A last record whose data ends at the end of the
    // file, or whose closing bytes are cut off, moves at past the size and leaves records_stop
    // empty. Example: data ending at byte 100 of a 100-byte file gives at = 100 + closing_length.
    while (at < out.file_size) {
        if (!reader.seek(at)) {
            out.records_stop_at = at;
            out.records_stop = format("the file cannot be read at byte %llu", ull(at));
            return;
        }
        container::record_header header;
        const container::record_outcome code = reader.read_header(header);
        if (code == container::record_outcome::found) {
            listed_record r{at, header.type, header.extension_length, header.data_length,
                            reader.position()};
            out.records.push_back(r);
            // A declared length that runs past the end stops the walk at the file size. Example: a
            // 100-byte file with data at 40 declaring 80 bytes gives 120 > 100, so the stop is at
            // byte 100.
            if (r.data_at + r.data_length > out.file_size) {
                out.records_stop_at = out.file_size;
                out.records_stop = format(
                    "the file ends at byte %llu inside the data of the record at byte %llu "
                    "(type 0x%02X), which declares %lu bytes",
                    ull(out.file_size), ull(at), r.type, static_cast<unsigned long>(r.data_length));
                return;
            }
            // The next record starts after this one's data and its closing bytes.
            at = r.data_at + r.data_length + container::closing_length;
            continue;
        }
        if (code == container::record_outcome::read_error) {
            out.records_stop_at = at;
            out.records_stop = format("the record at byte %llu cannot be read", ull(at));
            return;
        }
        // The magic is compared as far as the file holds it: bytes that start no record are
        // named where they first differ, also in a header that the file cuts short.
        std::uint8_t magic[3] = {};
        // The header was not usable, so its first three raw bytes are read again. If the seek
        // fails, present stays 0 and no byte is compared.
        const std::size_t present =
            platform::seek_to(file, at) ? std::fread(magic, 1, sizeof magic, file) : 0;
        std::size_t differs = 0;
        while (differs < present && magic[differs] == container::record_magic[differs]) {
            ++differs;
        }
        // A byte that differs from the mark names the stop exactly. Example: at 50, bytes 7F F0 00
        // give differs = 2, so the stop is at byte 52.
        if (differs < present) {
            out.records_stop_at = at + differs;
            out.records_stop = format("no record starts at byte %llu: its bytes are not the "
                                      "record mark 7F F0 55",
                                      ull(at));
        } else if (code == container::record_outcome::not_found) {
            out.records_stop_at = out.file_size;
            out.records_stop =
                format("the file ends at byte %llu inside the header of the record at byte %llu",
                       ull(out.file_size), ull(at));
        } else {
            // Any other outcome with a matching mark is reported as an extension longer than the
            // reader reads, at the header's extension length field.
            out.records_stop_at = at + container::extension_length_index;
            out.records_stop =
                format("the record at byte %llu declares an extension of %u "
                       "bytes: at most %zu are read",
                       ull(at), header.extension_length, container::max_extension_length);
        }
        return;
    }
}

// Why the tool's lookup of an image that starts at byte from fails: the records from there on
// against the run image start, flash offset, image data. False when nothing explains it.
bool explain_failed_lookup(const container_listing& listing, std::uint64_t from,
                           std::uint64_t& at_out, std::string& error_out) {
    // A three-state scan that expects image start, then flash offset, then image data, starting at
    // from. Records before from are passed over, and so are any records read while a start is
    // still awaited. previous points at the record seen just before the current one. In
    // want_offset that is the start record; in want_data it is the offset record.
    enum { want_start, want_offset, want_data } state = want_start;
    const listed_record* previous = nullptr;
    for (const listed_record& r : listing.records) {
        if (r.at < from) {
            continue;
        }
        if (state == want_start) {
            if (r.type == container::image_sequence[0]) {
                state = want_offset;
            }
        } else if (state == want_offset) {
            if (r.type != container::image_sequence[1]) {
                at_out = r.at + container::type_index;
                error_out = format("the record at byte %llu has type 0x%02X where the flash "
                                   "offset record (0xFE) of the image started at byte %llu must "
                                   "follow",
                                   ull(r.at), r.type, ull(previous->at));
                return true;
            }
            // An offset record longer than max_offset_length is named at its data length field.
            if (r.data_length > container::max_offset_length) {
                at_out = r.at + container::data_length_index(r.extension_length);
                error_out = format("the flash offset record at byte %llu declares %lu data "
                                   "bytes: an offset has at most 4",
                                   ull(r.at), static_cast<unsigned long>(r.data_length));
                return true;
            }
            state = want_data;
        } else {
            if (r.type != container::image_sequence[2]) {
                at_out = r.at + container::type_index;
                error_out = format("the record at byte %llu has type 0x%02X where the image data "
                                   "record (0xFF) after the flash offset record at byte %llu "
                                   "must follow",
                                   ull(r.at), r.type, ull(previous->at));
                return true;
            }
            return false; // a whole image: the lookup would have found it
        }
        previous = &r;
    }
    // A walk that stopped early explains the failure ahead of the end-of-file messages below.
    if (!listing.records_stop.empty()) {
        at_out = listing.records_stop_at;
        error_out = listing.records_stop;
        return true;
    }
    // The records ran out part way through an image, so the state names the record that is
    // missing. It is reported at the file's length.
    at_out = listing.file_size;
    if (state == want_start) {
        error_out = format("the file ends at byte %llu without an image start record (0x01)",
                           ull(listing.file_size));
    } else if (state == want_offset) {
        error_out = format("the file ends at byte %llu where the flash offset record (0xFE) of "
                           "the image started at byte %llu must follow",
                           ull(listing.file_size), ull(previous->at));
    } else {
        error_out = format("the file ends at byte %llu where the image data record (0xFF) after "
                           "the flash offset record at byte %llu must follow",
                           ull(listing.file_size), ull(previous->at));
    }
    return true;
}

// explain_failed_lookup writes error_at and error directly. Only when it finds a whole image from
// from on does the plain message at stopped_at take their place.
void fail(container_listing& listing, std::uint64_t from, std::uint64_t stopped_at) {
    if (!explain_failed_lookup(listing, from, listing.error_at, listing.error)) {
        listing.error_at = stopped_at;
        listing.error = "the tool finds no further image here";
    }
}

// The data length of the flash offset record before the image data record whose data starts
// at data_at.
std::uint32_t offset_length_before(const container_listing& listing, std::uint64_t data_at) {
    // Finds the record whose data starts at data_at and returns the length of the record just
    // before it. i starts at 1 because record 0 has none before it. No match gives
    // max_offset_length, so no short-offset warning follows.
    for (std::size_t i = 1; i < listing.records.size(); ++i) {
        if (listing.records[i].data_at == data_at) {
            return listing.records[i - 1].data_length;
        }
    }
    return container::max_offset_length;
}

} // namespace

container_listing list_container(std::FILE* file, const char* path) {
    container_listing listing;
    const std::optional<std::uint64_t> size = platform::stream_size(file);
    // Without a size the walk cannot run. records stays empty, and refusal and error both carry
    // the reason.
    if (!size) {
        listing.outcome = verdict::read_failed;
        listing.refusal = format("%s: its size cannot be taken.", path);
        listing.error = "the file's size cannot be taken";
        return listing;
    }
    listing.file_size = *size;
    walk_records(file, listing);

    // The verdict and the images are vantrel's own, taken with its -o at 0 (its default).
    std::rewind(file);
    // walk_records moved the file position, so the rewind lets the check read from byte 0.
    const container::container_report judged = container::judge_container(file, path, 0);
    listing.outcome = judged.outcome;
    listing.refusal = judged.reason;
    for (const container::image_location& im : judged.images) {
        listing.images.push_back(
            {im.data_at, im.offset, im.size, offset_length_before(listing, im.data_at)});
    }
    // Where the refused file goes wrong, named by its byte.
    const std::size_t count = listing.images.size();
    // The byte after the last image's closing bytes, or 0 with no image. The explanation search
    // starts there, so images already found whole are not reported again.
    const std::uint64_t after_last = count == 0 ? 0
                                                : listing.images.back().data_at +
                                                      listing.images.back().size +
                                                      container::closing_length;
    switch (listing.outcome) {
    case verdict::flashable:
        break;
    // For a stop inside the file, one byte past the stop is the byte the check reads. Example:
    // stopped_at 100 in a 120-byte file gives 101, while stopped_at 120 gives 120.
    case verdict::no_image:
    case verdict::unreadable_rest:
        // The byte the check reads after the reader's stop to tell the end of the file from
        // records it cannot use.
        fail(listing, after_last,
             judged.stopped_at + (judged.stopped_at < listing.file_size ? 1 : 0));
        break;
    // The last image is the one cut short. Example: a 1000-byte file with its last data at 900 and
    // size 300 reads "after 100 of the 300 bytes".
    case verdict::image_cut_short:
        listing.error_at = listing.file_size;
        listing.error =
            format("the file ends at byte %llu after %llu of the %lu bytes of "
                   "image %zu",
                   ull(listing.file_size), ull(listing.file_size - listing.images.back().data_at),
                   static_cast<unsigned long>(listing.images.back().size), count);
        break;
    case verdict::past_address_space:
    case verdict::overlap: {
        // judged.image counts from 1. The range printed ends at the image's last byte, flash_end()
        // - 1.
        const listed_image& im = listing.images[judged.image - 1];
        listing.error_at = im.data_at;
        listing.error = format("the data of image %zu (flash 0x%08X to 0x%08llX) starts here",
                               judged.image, im.flash_offset, ull(im.flash_end() - 1));
        break;
    }
    // error equals the refusal here, so list in main.cpp prints no separate byte line for these
    // verdicts.
    case verdict::read_failed:
    case verdict::too_large:
        listing.error_at = 0;
        listing.error = judged.reason;
        break;
    }
    return listing;
}

std::string verdict_text(const container_listing& listing) {
    const std::size_t count = listing.images.size();
    // The plural follows the count: one image gives "image", any other count "images".
    if (listing.outcome == verdict::flashable) {
        return format("vantrel finds %zu image%s and reads each one whole", count,
                      count == 1 ? "" : "s");
    }
    return "vantrel refuses this file before it opens the port (exit status 2): " + listing.refusal;
}

} // namespace image
