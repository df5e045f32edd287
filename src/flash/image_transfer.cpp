#include "flash/image_transfer.h"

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

// Where the exchange with the loader stands, as far as the tool can tell from the loader's
// words: which request or answer comes next.
enum class loader_step {
    offset_awaited,   // the image's offset request is awaited; nothing was written for it
    offset_requested, // the offset request has come: the offset goes without a wait
    offset_sent,      // the offset was written; its ACK, or the loader's next request, is awaited
    size_awaited,     // the offset was taken; the size request is awaited
    size_requested,   // the size request has come: the size goes without a wait
    size_taken,       // the size was taken; the start signal is awaited
    started,          // the start signal has come: the packets go
    next_awaited,     // the image is over; the loader's question for another image is awaited
    next_asked,       // the loader has asked whether another image follows
};

// The exchange with the loader around the images: the offset and size requests, the start
// signal, the end marker and the question whether another image follows.
class loader_exchange {
  public:
    // silence_limit_s: the longest silence of the loader in its requests (0: no limit).
    loader_exchange(serial::link& line, bool offset_requested, std::uint32_t silence_limit_s)
        : line_(line), silence_limit_s_(silence_limit_s),
          step_(offset_requested ? loader_step::offset_requested : loader_step::offset_awaited) {}

    exchange answer_header(std::uint32_t offset, std::uint32_t size);
    // The loader has asked for the image whose header was being answered.
    bool image_asked() const { return step_ != loader_step::offset_awaited; }
    exchange await_start_signal();
    bool send_end_marker();
    void image_over() { step_ = loader_step::next_awaited; }
    exchange answer_next_image();

  private:
    void write_value(std::uint32_t value);
    bool drain_before_start_signal();

    serial::link& line_;
    std::uint32_t silence_limit_s_;
    loader_step step_;
};

void loader_exchange::write_value(std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    line_.write_all(bytes, sizeof bytes);
}

// The offset and size requests of one image, kept in step with the loader. The loader asks
// with ENQ, takes four bytes (least significant first) and confirms them with ACK. After the
// size the loader's next word is its start signal, ACK.
exchange loader_exchange::answer_header(std::uint32_t offset, std::uint32_t size) {
    serial::silence_clock clock(silence_limit_s_, "the loader's offset and size requests",
                                line_.now());
    // 1. The offset. An ENQ in place of its ACK: the ACK was lost, the loader took the offset
    // and asks for the size. Another byte: the loader asks again with its next ENQ. (Were that
    // byte a damaged ACK, the loader would take the offset sent again for its size and give its
    // start signal next, which the size request below does not take.)
    while (step_ != loader_step::size_awaited && step_ != loader_step::size_requested) {
        if (step_ != loader_step::offset_requested) {
            if (const exchange e = wait_for_request(line_, clock, false); e != exchange::done) {
                return e;
            }
        }
        step_ = loader_step::offset_sent;
        write_value(offset);
        const serial::wait_report reply = line_.wait_control(serial::long_budget, clock);
        switch (reply.byte) {
        case serial::control::ack:
            step_ = loader_step::size_awaited;
            break;
        case serial::control::enq:
            step_ = loader_step::size_requested;
            break;
        default:
            if (why_silent(line_, reply) != exchange::done) {
                return why_silent(line_, reply);
            }
            break;
        }
    }
    // 2. The size. An ACK while the size request is awaited is a start signal: the loader took
    // something else for its size, and the image is not sent. An ENQ in place of the size's ACK
    // asks for it again (the loader did not get the four bytes); after a NAK or ESC the next
    // word tells: ACK is the start signal (the loader took the size), ENQ asks again.
    for (;;) {
        if (step_ != loader_step::size_requested) {
            if (const exchange e = wait_for_request(line_, clock, true); e != exchange::done) {
                return e;
            }
        }
        write_value(size);
        serial::wait_report reply = line_.wait_control(serial::long_budget, clock);
        if (reply.byte == serial::control::nak || reply.byte == serial::control::esc) {
            do {
                reply = line_.wait_control(serial::long_budget, clock);
            } while (reply.byte == serial::control::nak || reply.byte == serial::control::esc);
            if (reply.byte == serial::control::ack) {
                step_ = loader_step::started;
                return exchange::done;
            }
        }
        switch (reply.byte) {
        case serial::control::ack:
            step_ = loader_step::size_taken;
            return exchange::done;
        case serial::control::enq:
            step_ = loader_step::size_requested;
            break;
        default:
            if (why_silent(line_, reply) != exchange::done) {
                return why_silent(line_, reply);
            }
            step_ = loader_step::size_awaited;
            break;
        }
    }
}

// The loader's question whether another image follows: it sends ENQ, the tool answers with one
// ENQ after a pause that lets the loader turn its line around, and the loader confirms with
// ACK. An ENQ in place of that ACK: the ACK was lost and the loader already asks for the next
// offset.
exchange loader_exchange::answer_next_image() {
    serial::silence_clock clock(silence_limit_s_, "the loader's request for the next image",
                                line_.now());
    for (;;) {
        if (step_ != loader_step::next_asked) {
            if (const exchange e = wait_for_request(line_, clock, false); e != exchange::done) {
                return e;
            }
        }
        step_ = loader_step::next_awaited;
        line_.out().pause_ms(next_image_pause_ms);
        const std::uint8_t enq = serial::ENQ;
        line_.write_all(&enq, 1);
        const serial::wait_report reply = line_.wait_control(serial::long_budget, clock);
        switch (reply.byte) {
        case serial::control::ack:
            step_ = loader_step::offset_awaited;
            return exchange::done;
        case serial::control::enq:
            step_ = loader_step::offset_requested;
            return exchange::done;
        case serial::control::none:
            if (why_silent(line_, reply) != exchange::done) {
                return why_silent(line_, reply);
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
// once it has taken the end marker.
bool loader_exchange::send_end_marker() {
    const serial::control confirmed = line_.send_until_acknowledged(
        end_marker, sizeof end_marker, end_tries, end_polls, serial::control::enq);
    step_ = confirmed == serial::control::enq ? loader_step::next_asked : loader_step::next_awaited;
    return confirmed != serial::control::none;
}

// Empties the line before the start-signal wait, echoing what it holds as drain_echo does. A
// loader that answers at once gives its start signal right after the size's ACK, so it is already
// here: that ACK is taken as the start signal, not shown, and the wait is not needed. Returns
// whether the start signal has come.
bool loader_exchange::drain_before_start_signal() {
    std::uint8_t byte = 0;
    while (!line_.stopped() && line_.poll_byte(byte)) {
        if (step_ != loader_step::started && byte == serial::ACK) {
            step_ = loader_step::started;
            continue;
        }
        serial::echo_display(line_.out(), byte);
    }
    return step_ == loader_step::started;
}

// The start signal is waited for a little over ten seconds, then the data goes anyway. An ENQ
// here asks for a value the tool has already given: the two ends are out of step.
exchange loader_exchange::await_start_signal() {
    drain_before_start_signal();
    for (int wait = 0;
         step_ != loader_step::started && wait < start_signal_waits && !line_.stopped(); ++wait) {
        const serial::control c = line_.wait_control(serial::short_budget).byte;
        if (c == serial::control::ack) {
            step_ = loader_step::started;
        } else if (c == serial::control::enq) {
            return exchange::out_of_step;
        }
    }
    step_ = loader_step::started;
    return exchange::done;
}

void show_progress(serial::console& out, std::uint32_t sent, std::uint32_t size) {
    out.print("\r                            ");
    out.print("\r%04uKb of %uKb", sent / 1024 + 1, size / 1024);
}

// The stamp's bytes that fall in the packet of image bytes [sent, sent + chunk).
void stamp_packet(const planned_stamp& stamp, std::uint32_t sent, std::uint32_t chunk,
                  std::uint8_t* data) {
    for (std::size_t k = 0; k < stamp.bytes.size(); ++k) {
        const std::uint64_t at = static_cast<std::uint64_t>(stamp.at) + k;
        if (at >= sent && at < static_cast<std::uint64_t>(sent) + chunk) {
            data[at - sent] = stamp.bytes[k];
        }
    }
}

// Streams one image from the file's current position, 127 bytes a packet with 0xFF filler
// after the last image byte; an image whose size is a multiple of 127 ends with one packet of
// filler only. The bytes are hashed as they are read: when the file ends early, or when the
// last packet's bytes have been read and the image's hash is not the plan's, the file has
// changed since it was checked, and the image stops before that packet goes. Fills in the
// image's packets, resends, erases, bytes, the hash of the bytes sent and how its data ended
// (complete when every packet was acknowledged).
// A stamp (or null) puts its bytes in the place of the file's own as they go into packets;
// the file's bytes are still the ones held to the plan's hash.
void send_image(serial::link& line, std::FILE* file, const planned_image& planned, const char* path,
                const planned_stamp* stamp, image_report& image) {
    packet_sender sender(line);
    packet p;
    std::uint8_t* const data = p + 3;
    std::uint32_t sent = 0;
    std::uint32_t last_progress = 0;
    std::uint32_t erases_told = 0;
    digest::sha256 sent_hash; // of the bytes in the packets sent
    digest::sha256 read_hash; // of the bytes read, held to the plan's hash
    image.outcome = image_outcome::complete;
    for (bool more = true; more && !line.stopped();) {
        const std::uint32_t left = image.size - sent;
        const std::uint32_t chunk = left < packet_data_size ? left : packet_data_size;
        if (chunk < packet_data_size) {
            std::memset(data + chunk, 0xFF, packet_data_size - chunk);
        }
        more = chunk == packet_data_size;
        const std::size_t got = chunk > 0 ? std::fread(data, 1, chunk, file) : 0;
        read_hash.add(data, got);
        if (got != chunk && std::ferror(file)) {
            line.out().print("Error reading file %s\n", path);
            image.outcome = image_outcome::read_error;
            more = false;
        } else if (got != chunk || (!more && read_hash.hex_digest() != planned.sha256)) {
            image.outcome = image_outcome::data_changed;
            more = false;
        } else {
            if (stamp != nullptr) {
                stamp_packet(*stamp, sent, chunk, data);
            }
            sent_hash.add(data, chunk);
            ++image.packets;
            switch (sender.sp_send_packet(p)) {
            case packet_outcome::acknowledged:
                image.bytes += chunk;
                line.watcher().image_bytes(image.bytes);
                break;
            case packet_outcome::failed:
                image.outcome = image_outcome::packet_failed;
                image.loader_silent = sender.unanswered();
                more = false;
                break;
            case packet_outcome::aborted:
                image.outcome = image_outcome::aborted;
                more = false;
                break;
            case packet_outcome::erase_failed:
                image.outcome = image_outcome::erase_failed;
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
        image.sha256 = sent_hash.hex_digest();
    }
    if (line.stopped()) {
        image.outcome = image_outcome::interrupted;
    }
}

// The image outcome of an exchange that did not end in step.
image_outcome outcome_of(exchange e) {
    return e == exchange::silence_limit ? image_outcome::silence_limit
           : e == exchange::out_of_step ? image_outcome::out_of_step
                                        : image_outcome::interrupted;
}

// The end marker, unless the loader has left the image (it aborted, or failed an erase) or the
// run was stopped.
void end_image(serial::link& line, loader_exchange& loader, image_report& image) {
    if (image.outcome == image_outcome::aborted || image.outcome == image_outcome::erase_failed ||
        image.outcome == image_outcome::interrupted) {
        loader.image_over();
    } else {
        const bool ended = loader.send_end_marker();
        line.watcher().end_marker(ended);
        if (image.outcome == image_outcome::complete && !ended) {
            image.outcome = image_outcome::end_unconfirmed;
        }
    }
    line.watcher().image_ends(image.outcome == image_outcome::complete);
}

// The transfer ends with an exchange that did not end in step.
void end_with(transfer_report& report, exchange e, silent_wait awaited) {
    report.outcome = e == exchange::silence_limit ? transfer_outcome::silence_limit
                     : e == exchange::out_of_step ? transfer_outcome::out_of_step
                                                  : transfer_outcome::interrupted;
    report.awaited = e == exchange::silence_limit ? awaited : silent_wait::none;
}

// Image k of the plan (counted from 0): its offset and size requests, the start signal, its
// packets and its end marker; its report is added to the transfer's when the loader asked for
// it. False when the transfer ends with this image (the report says why).
bool send_planned_image(serial::link& line, loader_exchange& loader, const transfer_plan& plan,
                        std::size_t k, std::FILE* data, transfer_report& report) {
    serial::console& out = line.out();
    const planned_image& planned = plan.images[k];
    image_report& image = report.images.emplace_back();
    image.offset = planned.offset;
    image.size = planned.size;
    if (const exchange e = loader.answer_header(planned.offset, planned.size);
        e != exchange::done) {
        image.outcome = outcome_of(e);
        if (e == exchange::out_of_step) {
            out.print("\nThe loader gave its start signal before it asked for the size of "
                      "image %zu: it may have taken a wrong offset or size, so the image is "
                      "not sent.\n",
                      k + 1);
        }
        end_with(report, e, silent_wait::requests);
        // The report holds only the images the loader asked for.
        if (!loader.image_asked()) {
            report.images.pop_back();
        }
        return false;
    }
    if (loader.await_start_signal() == exchange::out_of_step) {
        image.outcome = image_outcome::out_of_step;
        out.print("\nThe loader asks for a value again after its size: the two ends are out "
                  "of step, so image %zu is not sent.\n",
                  k + 1);
        end_with(report, exchange::out_of_step, silent_wait::none);
        return false;
    }
    out.print("\n");
    line.watcher().image_begins(planned.offset, planned.size);
    if (platform::seek_to(data, planned.data_at)) {
        const planned_stamp* stamp = plan.stamp && plan.stamp->image == k ? &*plan.stamp : nullptr;
        send_image(line, data, planned, plan.data_path.c_str(), stamp, image);
    } else {
        out.print("Error reading file %s\n", plan.data_path.c_str());
        image.outcome = image_outcome::read_error;
    }
    end_image(line, loader, image);
    // The bytes in the file are no longer the ones checked: no further image is sent.
    if (image.outcome == image_outcome::data_changed) {
        report.outcome = transfer_outcome::data_changed;
        return false;
    }
    return true;
}

} // namespace

int transfer_report::images_complete() const {
    int count = 0;
    for (const auto& image : images) {
        count += image.outcome == image_outcome::complete ? 1 : 0;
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
    return outcome == transfer_outcome::finished && !images.empty() &&
           images_complete() == static_cast<int>(images.size());
}

transfer_report sp_send_file(serial::link& line, const transfer_plan& plan, std::FILE* data,
                             bool offset_requested, std::uint32_t silence_limit_s) {
    serial::console& out = line.out();
    transfer_report report;
    const char* const path = plan.data_path.c_str();

    // 1. Nothing to program: the loader is not asked to wait for an image that never comes, it
    // gets the final ESC at once.
    if (plan.images.empty()) {
        out.print("%s holds no flash image: nothing is programmed.\n", path);
        report.outcome = transfer_outcome::no_image;
    }

    // 2. Each image, and before the next one the hand-shake that announces it.
    loader_exchange loader(line, offset_requested, silence_limit_s);
    for (std::size_t k = 0; k < plan.images.size() && !line.stopped(); ++k) {
        if (!send_planned_image(line, loader, plan, k, data, report) ||
            k + 1 == plan.images.size()) {
            break;
        }
        if (const exchange e = loader.answer_next_image(); e != exchange::done) {
            end_with(report, e, silent_wait::next_image);
            break;
        }
        line.drain_echo(nullptr, 0);
    }
    if (line.stopped()) {
        report.outcome = transfer_outcome::interrupted;
    }

    // 3. The end of the whole transfer.
    line.drain_echo(nullptr, 0);
    const std::uint8_t esc = serial::ESC;
    report.final_escape_sent = line.write_all(&esc, 1);
    return report;
}

} // namespace flash
