#include "flash/image_transfer.h"

#include "container/container_name.h"
#include "container/image_container.h"
#include "flash/packet.h"
#include "platform/file.h"

#include <cstdio>
#include <cstring>

namespace flash {

namespace {

constexpr int start_signal_waits = 101;
constexpr int end_tries = 10;
constexpr int end_polls = 10;
constexpr std::uint32_t next_image_pause_ms = 100;

// The loader asks with ENQ and confirms the answer with ACK; any other byte makes the tool
// wait for the next ENQ and answer again. The same exchange carries the offset and size values
// (four bytes, least significant first) and the next-image hand-shake (one ENQ, after a pause
// that lets the loader turn its line around).
void answer_requests(serial::link& line, const std::uint8_t* answer, std::uint32_t length,
                     std::uint32_t pause_ms) {
    serial::control last = serial::control::none;
    while (last != serial::control::ack && !line.interrupted()) {
        last = line.wait_control(serial::long_budget);
        if (last == serial::control::enq) {
            if (pause_ms > 0) {
                line.out().pause_ms(pause_ms);
            }
            line.write_all(answer, length);
            last = line.wait_control(serial::long_budget);
        }
    }
}

void answer_value(serial::link& line, std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    answer_requests(line, bytes, sizeof bytes, 0);
}

void show_progress(serial::console& out, std::uint32_t sent, std::uint32_t size) {
    out.print("\r                            ");
    out.print("\r%04uKb of %uKb", sent / 1024 + 1, size / 1024);
}

// Streams one image from the file's current position, 127 bytes a packet with 0xFF filler
// after the last image byte; an image whose size is a multiple of 127 ends with one packet of
// filler only. Fills in the image's packets, resends, erases, bytes and how its data ended
// (complete when every packet was acknowledged).
void send_image(serial::link& line, std::FILE* file, const char* path, image_report& image) {
    packet_sender sender(line);
    packet p;
    std::uint8_t* const data = p + 3;
    std::uint32_t sent = 0;
    std::uint32_t last_progress = 0;
    image.end = image_end::complete;
    for (bool more = true; more && !line.interrupted();) {
        const std::uint32_t left = image.size - sent;
        const std::uint32_t chunk = left < packet_data_size ? left : packet_data_size;
        if (chunk < packet_data_size) {
            std::memset(data + chunk, 0xFF, packet_data_size - chunk);
        }
        more = chunk == packet_data_size;
        // A file shorter than the size it declares has nothing sound to send for the missing
        // bytes: that is a read error, the image stops here.
        if (chunk > 0 && std::fread(data, 1, chunk, file) != chunk) {
            line.out().print("Error reading file %s\n", path);
            image.end = image_end::read_error;
            more = false;
        } else {
            ++image.packets;
            switch (sender.sp_send_packet(p)) {
            case packet_result::acknowledged:
                image.bytes += chunk;
                break;
            case packet_result::failed:
                image.end = image_end::packet_failed;
                more = false;
                break;
            case packet_result::aborted:
                image.end = image_end::aborted;
                more = false;
                break;
            case packet_result::erase_failed:
                image.end = image_end::erase_failed;
                more = false;
                break;
            }
        }
        sent += chunk;
        if (sent - last_progress >= 1024) {
            show_progress(line.out(), sent, image.size);
            last_progress = sent;
        }
    }
    image.resends = sender.resends();
    image.erases = sender.erases();
    if (line.interrupted()) {
        image.end = image_end::interrupted;
    }
}

} // namespace

int transfer_report::images_complete() const {
    int count = 0;
    for (const auto& image : images) {
        count += image.end == image_end::complete ? 1 : 0;
    }
    return count;
}

std::uint64_t transfer_report::bytes() const {
    std::uint64_t total = 0;
    for (const auto& image : images) {
        total += image.bytes;
    }
    return total;
}

bool transfer_report::complete() const {
    return end == transfer_end::finished && !images.empty() &&
           images_complete() == static_cast<int>(images.size());
}

bool sp_send_end(serial::link& line) {
    return line.send_until_acknowledged(end_marker, sizeof end_marker, end_tries, end_polls);
}

transfer_report sp_send_file(serial::link& line, const char* path, std::uint32_t raw_offset) {
    serial::console& out = line.out();
    transfer_report report;

    // 1. The data file, in byte mode.
    platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        out.print("Error opening file %s: process aborted\n", path != nullptr ? path : "(null)");
        report.end = transfer_end::data_file_unopened;
        return report;
    }

    // 2. The first image: the whole file, or the first one of the container.
    const bool container = container::is_container_name(path);
    std::uint32_t offset = raw_offset;
    std::uint32_t size = 0;
    long position = 0;
    bool have_image = true;
    if (container) {
        if (container::next_image(file.get(), offset, size, position) != container::image_found) {
            // Nothing to program: the loader is not asked to wait for an image that never
            // comes, it gets the final ESC at once.
            out.print("%s holds no flash image: nothing is programmed.\n", path);
            report.end = transfer_end::no_image;
            have_image = false;
        }
    } else {
        std::fseek(file.get(), 0, SEEK_END);
        size = static_cast<std::uint32_t>(std::ftell(file.get()));
        std::fseek(file.get(), 0, SEEK_SET);
    }

    // 3. Each image: its offset and size requests, the start signal, its packets, its end
    // marker, and in a container the hand-shake that announces the next one.
    while (have_image && !line.interrupted()) {
        image_report& image = report.images.emplace_back();
        image.offset = offset;
        image.size = size;
        answer_value(line, offset);
        answer_value(line, size);
        line.drain_echo(nullptr, 0);
        // The start signal is waited for a little over ten seconds, then the data goes anyway.
        for (int wait = 0; wait < start_signal_waits && !line.interrupted(); ++wait) {
            if (line.wait_control(serial::short_budget) == serial::control::ack) {
                break;
            }
        }
        out.print("\n");
        send_image(line, file.get(), path, image);
        // No end marker after the loader aborted or failed an erase: it has left the image.
        if (image.end != image_end::aborted && image.end != image_end::erase_failed &&
            image.end != image_end::interrupted) {
            const bool ended = sp_send_end(line);
            if (image.end == image_end::complete && !ended) {
                image.end = image_end::end_unconfirmed;
            }
        }
        if (!container) {
            break;
        }
        // After a data phase that stopped early the rest of the image's data is stepped over,
        // so that image bytes are never taken for records.
        if (image.end != image_end::complete && image.end != image_end::end_unconfirmed) {
            std::fseek(file.get(), position + static_cast<long>(size), SEEK_SET);
        }
        if (container::next_image(file.get(), offset, size, position) != container::image_found) {
            // A container ends cleanly at the end of its file; records that cannot be read may
            // hide images that are then never programmed.
            if (std::fgetc(file.get()) != EOF) {
                out.print("\n%s: the records after image %zu cannot be read.\n", path,
                          report.images.size());
                report.end = transfer_end::unreadable_records;
            }
            break;
        }
        const std::uint8_t enq = serial::ENQ;
        answer_requests(line, &enq, 1, next_image_pause_ms);
        line.drain_echo(nullptr, 0);
    }
    if (line.interrupted()) {
        report.end = transfer_end::interrupted;
    }

    // 4. The end of the whole transfer.
    line.drain_echo(nullptr, 0);
    const std::uint8_t esc = serial::ESC;
    line.write_all(&esc, 1);
    return report;
}

} // namespace flash
