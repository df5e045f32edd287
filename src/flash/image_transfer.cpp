#include "flash/image_transfer.h"

#include "container/container_name.h"
#include "container/image_container.h"
#include "flash/packet.h"
#include "platform/file.h"
#include "record/sha256.h"

#include <cstdio>
#include <cstring>

namespace flash {

namespace {

constexpr int start_signal_waits = 101;
constexpr int end_tries = 10;
constexpr int end_polls = 10;
constexpr std::uint32_t next_image_pause_ms = 100;

// How one exchange with the loader ended.
enum class exchange {
    done,          // in step with the loader
    stopped,       // a signal, or the port went away
    silence_limit, // the loader fell silent for the whole limit
    out_of_step,   // what came cannot be matched to one state of the loader
};

// A wait that came back without the awaited byte: whether the exchange can go on.
exchange why_silent(const serial::link& line, const serial::wait_report& wait) {
    return line.stopped()                                        ? exchange::stopped
           : wait.outcome == serial::wait_outcome::silence_limit ? exchange::silence_limit
                                                                 : exchange::done;
}

// Waits for the loader's ENQ. An ACK or NAK here answers nothing the tool sent (a stale or
// damaged byte): it is passed over, so that it is never taken for the answer to a value; with
// ack_out_of_step an ACK shows that the loader has gone past the request.
exchange wait_for_request(serial::link& line, serial::silence_clock& clock, bool ack_out_of_step) {
    for (;;) {
        const serial::wait_report wait = line.wait_control(serial::long_budget, clock);
        if (wait.byte == serial::control::enq) {
            return exchange::done;
        }
        if (wait.byte == serial::control::ack && ack_out_of_step) {
            return exchange::out_of_step;
        }
        if (wait.byte == serial::control::none && why_silent(line, wait) != exchange::done) {
            return why_silent(line, wait);
        }
    }
}

void write_value(serial::link& line, std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    line.write_all(bytes, sizeof bytes);
}

// The offset and size requests of one image, kept in step with the loader. The loader asks
// with ENQ, takes four bytes (least significant first) and confirms them with ACK. After the
// size the loader's next word is its start signal, ACK. requested: the offset request has come
// already. asked: the loader has asked for this image (its offset request came). started: the
// start signal has come already.
exchange answer_header(serial::link& line, std::uint32_t silence_limit_s, std::uint32_t offset,
                       std::uint32_t size, bool requested, bool& asked, bool& started) {
    serial::silence_clock clock(silence_limit_s, "the loader's offset and size requests",
                                line.now());
    started = false;
    asked = requested;
    // 1. The offset. An ENQ in place of its ACK: the ACK was lost, the loader took the offset
    // and asks for the size. Another byte: the loader asks again with its next ENQ. (Were that
    // byte a damaged ACK, the loader would take the offset sent again for its size and give its
    // start signal next, which the size request below does not take.)
    for (bool taken = false; !taken;) {
        if (!requested) {
            if (const exchange e = wait_for_request(line, clock, false); e != exchange::done) {
                return e;
            }
        }
        asked = true;
        write_value(line, offset);
        const serial::wait_report reply = line.wait_control(serial::long_budget, clock);
        switch (reply.byte) {
        case serial::control::ack:
            requested = false;
            taken = true;
            break;
        case serial::control::enq:
            requested = true;
            taken = true;
            break;
        default:
            if (why_silent(line, reply) != exchange::done) {
                return why_silent(line, reply);
            }
            requested = false;
            break;
        }
    }
    // 2. The size. An ACK while the size request is awaited is a start signal: the loader took
    // something else for its size, and the image is not sent. An ENQ in place of the size's ACK
    // asks for it again (the loader did not get the four bytes); after a NAK or ESC the next
    // word tells: ACK is the start signal (the loader took the size), ENQ asks again.
    for (;;) {
        if (!requested) {
            if (const exchange e = wait_for_request(line, clock, true); e != exchange::done) {
                return e;
            }
        }
        write_value(line, size);
        serial::wait_report reply = line.wait_control(serial::long_budget, clock);
        if (reply.byte == serial::control::nak || reply.byte == serial::control::esc) {
            do {
                reply = line.wait_control(serial::long_budget, clock);
            } while (reply.byte == serial::control::nak || reply.byte == serial::control::esc);
            if (reply.byte == serial::control::ack) {
                started = true;
                return exchange::done;
            }
        }
        switch (reply.byte) {
        case serial::control::ack:
            return exchange::done;
        case serial::control::enq:
            requested = true;
            break;
        default:
            if (why_silent(line, reply) != exchange::done) {
                return why_silent(line, reply);
            }
            requested = false;
            break;
        }
    }
}

// The loader's question whether another image follows: it sends ENQ, the tool answers with one
// ENQ after a pause that lets the loader turn its line around, and the loader confirms with
// ACK. An ENQ in place of that ACK: the ACK was lost and the loader already asks for the next
// offset (requested). asked: the loader's ENQ has come already.
exchange answer_next_image(serial::link& line, std::uint32_t silence_limit_s, bool asked,
                           bool& requested) {
    serial::silence_clock clock(silence_limit_s, "the loader's request for the next image",
                                line.now());
    requested = false;
    for (;;) {
        if (!asked) {
            if (const exchange e = wait_for_request(line, clock, false); e != exchange::done) {
                return e;
            }
        }
        asked = false;
        line.out().pause_ms(next_image_pause_ms);
        const std::uint8_t enq = serial::ENQ;
        line.write_all(&enq, 1);
        const serial::wait_report reply = line.wait_control(serial::long_budget, clock);
        switch (reply.byte) {
        case serial::control::ack:
            return exchange::done;
        case serial::control::enq:
            requested = true;
            return exchange::done;
        case serial::control::none:
            if (why_silent(line, reply) != exchange::done) {
                return why_silent(line, reply);
            }
            break;
        default:
            // A NAK or ESC: the question is asked again with the next ENQ; a careful loader
            // repeats its ACK to a lone ENQ if it had taken the first one.
            break;
        }
    }
}

// The end marker of an image, up to ten tries: ACK confirms it ("E"), any other byte shows
// "F". The loader's ENQ also confirms it: the loader asks whether another image follows only
// once it has taken the end marker (asked).
bool send_end_marker(serial::link& line, bool& asked) {
    const serial::control confirmed = line.send_until_acknowledged(
        end_marker, sizeof end_marker, end_tries, end_polls, serial::control::enq);
    asked = confirmed == serial::control::enq;
    return confirmed != serial::control::none;
}

// Empties the line before the start-signal wait, echoing what it holds as drain_echo does. A
// loader that answers at once gives its start signal right after the size's ACK, so it is already
// here: that ACK is taken as the start signal, not shown, and the wait is not needed. Returns
// whether the start signal has come (started: it came already).
bool drain_before_start_signal(serial::link& line, bool started) {
    std::uint8_t byte = 0;
    while (!line.stopped() && line.poll_byte(byte)) {
        if (!started && byte == serial::ACK) {
            started = true;
            continue;
        }
        serial::echo_display(line.out(), byte);
    }
    return started;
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
    std::uint32_t erases_told = 0;
    digest::sha256 hash; // of the bytes as they go into packets: what is hashed is what is sent
    image.end = image_end::complete;
    for (bool more = true; more && !line.stopped();) {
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
            hash.add(data, chunk);
            ++image.packets;
            switch (sender.sp_send_packet(p)) {
            case packet_outcome::acknowledged:
                image.bytes += chunk;
                line.watcher().image_bytes(image.bytes);
                break;
            case packet_outcome::failed:
                image.end = image_end::packet_failed;
                image.loader_silent = sender.unanswered();
                more = false;
                break;
            case packet_outcome::aborted:
                image.end = image_end::aborted;
                more = false;
                break;
            case packet_outcome::erase_failed:
                image.end = image_end::erase_failed;
                more = false;
                break;
            }
        }
        if (sender.erases() != erases_told) {
            erases_told = sender.erases();
            line.watcher().erase(erases_told);
        }
        sent += chunk;
        if (sent - last_progress >= 1024) {
            show_progress(line.out(), sent, image.size);
            last_progress = sent;
        }
    }
    image.resends = sender.resends();
    image.erases = sender.erases();
    if (image.packets > 0) {
        image.sha256 = hash.hex_digest();
    }
    if (line.stopped()) {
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
    bool asked = false;
    return send_end_marker(line, asked);
}

transfer_report sp_send_file(serial::link& line, const char* path, std::uint32_t raw_offset,
                             bool offset_requested, std::uint32_t silence_limit_s) {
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
    bool requested = offset_requested; // the loader's offset request has come already
    auto end_with = [&report](exchange e, silent_wait awaited) {
        report.end = e == exchange::silence_limit ? transfer_end::silence_limit
                     : e == exchange::out_of_step ? transfer_end::out_of_step
                                                  : transfer_end::interrupted;
        report.awaited = e == exchange::silence_limit ? awaited : silent_wait::none;
    };
    while (have_image && !line.stopped()) {
        image_report& image = report.images.emplace_back();
        image.offset = offset;
        image.size = size;
        bool started = false;
        bool offset_asked = false;
        if (const exchange e = answer_header(line, silence_limit_s, offset, size, requested,
                                             offset_asked, started);
            e != exchange::done) {
            image.end = e == exchange::silence_limit ? image_end::silence_limit
                        : e == exchange::out_of_step ? image_end::out_of_step
                                                     : image_end::interrupted;
            if (e == exchange::out_of_step) {
                out.print("\nThe loader gave its start signal before it asked for the size of "
                          "image %zu: it may have taken a wrong offset or size, so the image is "
                          "not sent.\n",
                          report.images.size());
            }
            end_with(e, silent_wait::requests);
            // The report holds only the images the loader asked for.
            if (!offset_asked) {
                report.images.pop_back();
            }
            break;
        }
        requested = false;
        started = drain_before_start_signal(line, started);
        // The start signal is waited for a little over ten seconds, then the data goes anyway.
        // An ENQ here asks for a value the tool has already given: the two ends are out of step.
        for (int wait = 0; !started && wait < start_signal_waits && !line.stopped(); ++wait) {
            const serial::control c = line.wait_control(serial::short_budget).byte;
            if (c == serial::control::ack) {
                started = true;
            } else if (c == serial::control::enq) {
                image.end = image_end::out_of_step;
                break;
            }
        }
        if (image.end == image_end::out_of_step) {
            out.print("\nThe loader asks for a value again after its size: the two ends are out "
                      "of step, so image %zu is not sent.\n",
                      report.images.size());
            end_with(exchange::out_of_step, silent_wait::none);
            break;
        }
        out.print("\n");
        line.watcher().image_begins(offset, size);
        send_image(line, file.get(), path, image);
        // No end marker after the loader aborted or failed an erase: it has left the image.
        bool asked = false;
        if (image.end != image_end::aborted && image.end != image_end::erase_failed &&
            image.end != image_end::interrupted) {
            const bool ended = send_end_marker(line, asked);
            line.watcher().end_marker(ended);
            if (image.end == image_end::complete && !ended) {
                image.end = image_end::end_unconfirmed;
            }
        }
        line.watcher().image_ends(image.end == image_end::complete);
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
        if (const exchange e = answer_next_image(line, silence_limit_s, asked, requested);
            e != exchange::done) {
            end_with(e, silent_wait::next_image);
            break;
        }
        line.drain_echo(nullptr, 0);
    }
    if (line.stopped()) {
        report.end = transfer_end::interrupted;
    }

    // 4. The end of the whole transfer.
    line.drain_echo(nullptr, 0);
    const std::uint8_t esc = serial::ESC;
    report.final_escape_sent = line.write_all(&esc, 1);
    return report;
}

} // namespace flash
