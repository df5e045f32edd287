// orlik-image: lists and packs ".bin" image containers with the tool's own container reader, so
// that an operator can check a data file before flashing it.
#include "container/container_name.h"
#include "container/image_container.h"
#include "container/text_format.h"
#include "container_listing.h"
#include "container_packing.h"
#include "platform/file.h"
#include "run/numbers.h"
#include "stamp/stamp_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef ORLIK_IMAGE_VERSION
// The version printed by --version when the build does not set one.
#define ORLIK_IMAGE_VERSION "0.0.0"
#endif

namespace {

constexpr int exit_ok = 0;
// A listed file with any verdict but flashable, a list of a file whose name vantrel would not take
// for a container, or a pack that is refused or does not read back.
constexpr int exit_rejected = 1; // list: not a container the tool flashes whole; pack: not written
// Bad arguments, and in stamp also a file or stamp that vantrel refuses.
constexpr int exit_usage = 2;

// Printed to standard output for --help, and to standard error after a usage error.
const char usage[] = "usage: orlik-image list FILE\n"
                     "       orlik-image pack -o OUT.bin OFFSET:FILE...\n"
                     "       orlik-image stamp FILE --serial-at ADDR --serial-format FMT\n"
                     "                   (--serial-value VALUE | --serial-start N)\n"
                     "       orlik-image --help | --version\n"
                     "list: the records of a .bin container and the images vantrel finds in it;\n"
                     "      exit status 1 when vantrel refuses the file.\n"
                     "pack: a container of raw image files, each at its flash OFFSET (numbers as\n"
                     "      for vantrel -o: 0x hex, leading 0 octal, k/m/g suffixes; an OFFSET\n"
                     "      whose suffix shifts bits out, such as 4g, is refused); an existing\n"
                     "      OUT.bin must be a regular file.\n"
                     "stamp: where vantrel --serial-at would put a serial number in a .bin\n"
                     "      container (the image, the offset within it, the bytes); exit status 2\n"
                     "      for what vantrel refuses. VALUE as a --serial-list line, N a number.\n";

// Only the three types of an image's sequence have names. Every other type is listed as "skipped".
const char* type_name(std::uint8_t type) {
    switch (type) {
    case container::record_image_start:
        return "image start";
    case container::record_flash_offset:
        return "flash offset";
    case container::record_image_data:
        return "image data";
    default:
        return "skipped";
    }
}

using container::ull;

// The last column is flash_end(), the first address past the image, not its last byte.
void print_images(const image::container_listing& listing) {
    std::printf("images:\n   #     data at  flash offset        size     flash end\n");
    for (std::size_t i = 0; i < listing.images.size(); ++i) {
        const image::listed_image& im = listing.images[i];
        std::printf("%4zu  %10llu    0x%08X  %10lu  0x%08llX\n", i + 1, ull(im.data_at),
                    im.flash_offset, static_cast<unsigned long>(im.size), ull(im.flash_end()));
    }
}

// The walk's records come first, then why the walk stopped early, if it did, then the images.
void print_listing(const char* path, const image::container_listing& listing) {
    std::printf("%s: %llu bytes, %zu record%s, %zu image%s\n", path, ull(listing.file_size),
                listing.records.size(), listing.records.size() == 1 ? "" : "s",
                listing.images.size(), listing.images.size() == 1 ? "" : "s");
    std::printf("records:\n          at  type  ext        data\n");
    for (const image::listed_record& r : listing.records) {
        std::printf("  %10llu  0x%02X  %3u  %10lu  %s\n", ull(r.at), r.type, r.extension_length,
                    static_cast<unsigned long>(r.data_length), type_name(r.type));
    }
    if (!listing.records_stop.empty()) {
        std::printf("  byte %llu: %s\n", ull(listing.records_stop_at),
                    listing.records_stop.c_str());
    }
    print_images(listing);
}

// Things that do not stop the tool but that an operator should know before a flash.
void print_warnings(const char* path, const image::container_listing& listing) {
    // A file the tool flashes can still have trailing bytes that no record walk reaches. They are
    // named here because vantrel ignores them without a word.
    if (listing.outcome == image::verdict::flashable && !listing.records_stop.empty()) {
        std::fprintf(stderr,
                     "orlik-image: %s: warning: byte %llu: %s; vantrel takes this for the end of "
                     "the container and ignores what follows\n",
                     path, ull(listing.records_stop_at), listing.records_stop.c_str());
    }
    const auto& images = listing.images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // An offset record shorter than 4 bytes leaves the high bytes of the offset to come from
        // elsewhere. For the first image that is -o, which the listing takes as 0, so its flash
        // offset may differ in a real run.
        if (images[i].offset_length < container::max_offset_length) {
            std::fprintf(stderr,
                         "orlik-image: %s: warning: image %zu: its flash offset record holds %u "
                         "byte%s; the high bytes come from %s\n",
                         path, i + 1, images[i].offset_length,
                         images[i].offset_length == 1 ? "" : "s",
                         i == 0 ? "vantrel's -o (0 in this listing)" : "the image before it");
        }
    }
}

// A directory, a FIFO (whose open would wait for a writer) or a device is refused unopened, as
// vantrel refuses it.
bool check_regular(const char* path) {
    // The status is taken before any open, so a FIFO is never opened and nothing waits for a
    // writer.
    const platform::file_status status = platform::status_of(path);
    if (status.kind == platform::file_kind::absent) {
        std::fprintf(stderr, "orlik-image: %s: %s\n", path, std::strerror(status.error));
        return false;
    }
    if (status.kind != platform::file_kind::regular) {
        std::fprintf(stderr,
                     "orlik-image: %s: not a regular file (a directory, a pipe, a device or "
                     "a socket); vantrel refuses it\n",
                     path);
        return false;
    }
    return true;
}

int list(const char* path) {
    // A missing or irregular file is reported as rejected (1), not as a usage error.
    if (!check_regular(path)) {
        return exit_rejected;
    }
    const platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        std::fprintf(stderr, "orlik-image: %s: %s\n", path, std::strerror(errno));
        return exit_rejected;
    }
    const image::container_listing listing = image::list_container(file.get(), path);
    print_listing(path, listing);
    print_warnings(path, listing);
    int code = exit_ok;
    if (listing.outcome != image::verdict::flashable) {
        // error is printed only when it adds to the refusal. For read_failed and too_large the two
        // are the same text.
        if (!listing.error.empty() && listing.error != listing.refusal) {
            std::fprintf(stderr, "orlik-image: %s: byte %llu: %s\n", path, ull(listing.error_at),
                         listing.error.c_str());
        }
        code = exit_rejected;
    }
    // The verdict line goes to standard output for a flashable file, and to standard error with
    // the program prefix otherwise.
    std::fprintf(code == exit_ok ? stdout : stderr, "%s%s: %s\n",
                 code == exit_ok ? "" : "orlik-image: ", path,
                 image::verdict_text(listing).c_str());
    // Even a flashable file gets status 1 when its name would make vantrel send it as one raw
    // image.
    if (!container::is_container_name(path)) {
        std::fprintf(stderr,
                     "orlik-image: %s: vantrel -d %s sends this file as one raw image: it takes a "
                     "data file for a container only when its file name from the first '.' is "
                     "\".bin\"\n",
                     path, path);
        code = exit_rejected;
    }
    return code;
}

// OFFSET:FILE with the tool's number syntax for OFFSET: the empty string, or what is wrong with
// the argument. An offset whose k, m or g suffix shifts bits out of the 32 is refused: 4g would
// silently be 0.
std::string parse_input(const char* argument, image::pack_input& out) {
    // The first colon ends OFFSET, so FILE may hold further colons but OFFSET may not. The
    // argument must start with a digit and FILE must not be empty. Example: "0x8000:app.img".
    const char* colon = std::strchr(argument, ':');
    if (colon == nullptr || colon == argument || colon[1] == '\0' || argument[0] < '0' ||
        argument[0] > '9') {
        return "not OFFSET:FILE";
    }
    const std::string number(argument, colon);
    const char* cursor = number.c_str();
    bool shifted_out = false;
    // cursor is left at the first character the number syntax did not take.
    out.flash_offset = run::parse_number_noting_shift(cursor, shifted_out);
    out.path = colon + 1;
    // Characters after the number are refused. Example: "12z:f" leaves cursor at 'z'.
    if (*cursor != '\0') {
        return "not OFFSET:FILE";
    }
    if (shifted_out) {
        return "the offset " + number + " does not fit in 32 bits (its suffix shifts bits out)";
    }
    return {};
}

int pack(int argc, char** argv) {
    const char* out_path = nullptr;
    std::vector<image::pack_input> inputs;
    // Arguments are read from argv[2] on, after the command. -o takes its value either attached,
    // as "-oout.bin", or in the next argument.
    for (int i = 2; i < argc; ++i) {
        const char* argument = argv[i];
        // Any argument that starts with -o is taken as the output option.
        if (std::strncmp(argument, "-o", 2) == 0) {
            const char* value =
                argument[2] != '\0' ? argument + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            // A -o with no value, or a second -o, is a usage error.
            if (value == nullptr || out_path != nullptr) {
                std::fprintf(stderr, "orlik-image: pack takes one -o OUT.bin\n%s", usage);
                return exit_usage;
            }
            out_path = value;
            continue;
        }
        image::pack_input input;
        if (const std::string error = parse_input(argument, input); !error.empty()) {
            std::fprintf(stderr, "orlik-image: %s: %s\n%s", argument, error.c_str(), usage);
            return exit_usage;
        }
        inputs.push_back(input);
    }
    // Checked only after every argument has been read, so the -o may come before or after the
    // inputs.
    if (out_path == nullptr || inputs.empty()) {
        std::fprintf(stderr, "orlik-image: pack needs -o OUT.bin and at least one OFFSET:FILE\n%s",
                     usage);
        return exit_usage;
    }
    // pack_container's message already names the file or the overlap, so it is printed as it is.
    if (const std::string error = image::pack_container(inputs, out_path); !error.empty()) {
        std::fprintf(stderr, "orlik-image: %s\n", error.c_str());
        return exit_rejected;
    }
    // The written file, read back as the tool reads it.
    const platform::file_ptr file = platform::open_for_reading(out_path);
    // A file that cannot be opened again leaves the default listing, whose outcome is no_image, so
    // the comparison below fails.
    const image::container_listing listing =
        file ? image::list_container(file.get(), out_path) : image::container_listing{};
    // The read-back must be flashable and hold as many images as were given, with each flash
    // offset in the order given. Sizes are not compared.
    bool same =
        listing.outcome == image::verdict::flashable && listing.images.size() == inputs.size();
    for (std::size_t i = 0; same && i < inputs.size(); ++i) {
        same = listing.images[i].flash_offset == inputs[i].flash_offset;
    }
    if (!same) {
        std::fprintf(stderr, "orlik-image: %s: the written file does not read back as packed\n",
                     out_path);
        return exit_rejected;
    }
    std::printf("%s: %llu bytes, %zu image%s\n", out_path, ull(listing.file_size),
                listing.images.size(), listing.images.size() == 1 ? "" : "s");
    print_images(listing);
    // A name without ".bin" is only warned about here: the file is still written and the exit
    // status stays 0.
    if (!container::is_container_name(out_path)) {
        std::fprintf(stderr,
                     "orlik-image: %s: warning: vantrel takes a data file for a container only "
                     "when its file name from the first '.' is \".bin\"\n",
                     out_path);
    }
    return exit_ok;
}

// stamp FILE --serial-at ADDR --serial-format FMT (--serial-value VALUE | --serial-start N):
// vantrel's own checks of a stamp, without a board.
int stamp_command(int argc, char** argv) {
    const char* path = nullptr;
    const char* at_text = nullptr;
    const char* format_text = nullptr;
    const char* value_text = nullptr;
    const char* start_text = nullptr;
    // The first word that is not an option and does not start with '-' is the file. Each of the
    // four options takes the next word as its value.
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const char** slot = word == "--serial-at"       ? &at_text
                            : word == "--serial-format" ? &format_text
                            : word == "--serial-value"  ? &value_text
                            : word == "--serial-start"  ? &start_text
                                                        : nullptr;
        // A word that starts with '-' but is not one of the four options, or a second file name,
        // falls through to "unexpected argument".
        if (slot == nullptr && word.rfind("-", 0) != 0 && path == nullptr) {
            path = argv[i];
            continue;
        }
        // An option given as the last word has no value, so it is a usage error.
        if (slot == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "orlik-image: stamp: %s %s\n",
                         slot == nullptr ? "unexpected argument" : "needs a value after",
                         word.c_str());
            return exit_usage;
        }
        *slot = argv[++i];
    }
    // Exactly one of --serial-value and --serial-start must be given. Giving both, or neither,
    // prints the usage.
    if (path == nullptr || at_text == nullptr || format_text == nullptr ||
        (value_text == nullptr) == (start_text == nullptr)) {
        std::fputs(usage, stderr);
        return exit_usage;
    }
    const run::checked_number at = run::read_whole_number(at_text, false);
    if (at.verdict != run::number_verdict::valid) {
        std::fprintf(stderr,
                     "orlik-image: --serial-at \"%s\" is not a flash address (a number of up to "
                     "32 bits, 0x for hexadecimal)\n",
                     at_text);
        return exit_usage;
    }
    const stamp::format_check check = stamp::read_format(format_text);
    if (!check.format) {
        std::fprintf(stderr, "orlik-image: --serial-format \"%s\": %s\n", format_text,
                     check.refusal.c_str());
        return exit_usage;
    }
    // --serial-start must read as a number. A --serial-value is kept as text, and its number is
    // whatever read_value makes of that text.
    stamp::serial_value value;
    if (start_text != nullptr) {
        value.number = stamp::read_value(start_text);
        if (!value.number) {
            std::fprintf(stderr,
                         "orlik-image: --serial-start \"%s\" is not a whole number of up to 64 "
                         "bits\n",
                         start_text);
            return exit_usage;
        }
    } else {
        value.text = value_text;
        value.number = stamp::read_value(value.text);
    }
    // A text %s format stamps the literal value, which --serial-start does not give.
    if (check.format->conversion == 's' && check.format->kind == stamp::format_kind::text &&
        value_text == nullptr) {
        std::fputs("orlik-image: --serial-format with %s needs --serial-value\n", stderr);
        return exit_usage;
    }
    // The bytes are rendered and checked before the file is opened, so a bad stamp is refused
    // without reading the container.
    const stamp::rendered_stamp bytes = stamp::render(*check.format, value);
    if (!bytes.refusal.empty()) {
        std::fputs(stamp::render_refusal_line(bytes.refusal).c_str(), stderr);
        return exit_usage;
    }
    const platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        std::fprintf(stderr, "orlik-image: %s: %s\n", path, std::strerror(errno));
        return exit_usage;
    }
    const image::container_listing listing = image::list_container(file.get(), path);
    // The refusal already names the file by its path and is printed unchanged. Here it gives
    // status 2, not list's 1.
    if (listing.outcome != image::verdict::flashable) {
        std::fprintf(stderr, "%s\n", listing.refusal.c_str());
        return exit_usage;
    }
    // The transfer plan is rebuilt from the listed images' offsets, sizes and file positions, so
    // locate judges the same images that vantrel would send.
    flash::transfer_plan plan;
    for (const image::listed_image& im : listing.images) {
        plan.images.push_back({im.flash_offset, im.size, im.data_at, ""});
    }
    // The stamp must lie wholly inside one image. Any other placement is refused with locate's own
    // message.
    const stamp::stamp_place place = stamp::locate(plan, at.value, bytes.bytes.size());
    if (place.outcome != stamp::place_outcome::inside) {
        std::fputs(stamp::place_refusal(plan, place, at.value, bytes.bytes.size()).c_str(), stderr);
        return exit_usage;
    }
    // place.image counts from 0 and is shown as place.image + 1.
    const image::listed_image& im = listing.images[place.image];
    std::printf("stamp of %s: %zu bytes %s\n", stamp::value_text(value).c_str(), bytes.bytes.size(),
                stamp::hex_bytes(bytes.bytes).c_str());
    // The file offset of the stamp is the image's data_at plus its offset within the image.
    // Example: data at 57 and within 0x10 give file offset 73.
    std::printf("at 0x%08X: image %zu (flash offset 0x%08X, %lu bytes), offset 0x%X within it, "
                "file offset %llu\n",
                static_cast<unsigned>(at.value), place.image + 1, im.flash_offset,
                static_cast<unsigned long>(im.size), static_cast<unsigned>(place.within),
                ull(im.data_at + place.within));
    return exit_ok;
}

} // namespace

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        std::fputs(usage, stdout);
        return exit_ok;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("orlik-image %s\n", ORLIK_IMAGE_VERSION);
        return exit_ok;
    }
    // list takes exactly one file. Any other number of arguments falls through to the usage on
    // standard error with status 2.
    if (std::strcmp(command, "list") == 0 && argc == 3) {
        return list(argv[2]);
    }
    if (std::strcmp(command, "stamp") == 0) {
        return stamp_command(argc, argv);
    }
    if (std::strcmp(command, "pack") == 0) {
        return pack(argc, argv);
    }
    // An empty or unknown command prints the usage and gives status 2.
    std::fputs(usage, stderr);
    return exit_usage;
}
