#include "run/main_sequence.h"

#include "platform/latency.h"
#include "ports/hints.h"
#include "ports/listing.h"
#include "record/events.h"
#include "record/run_record.h"
#include "run/command_line.h"
#include "run/endings.h"
#include "run/flash_handoff.h"
#include "run/input_files.h"
#include "run/monitor.h"
#include "run/port_open.h"
#include "run/power.h"
#include "run/serial_numbers.h"
#include "serial/link.h"
#include "serial/progress_display.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

namespace {

using record::event_stream;
using record::log_file;
using record::note_port;
using record::run_record;

// What the run did with the monitor: the loader started, the flash phase's report, and the
// data file's image count that the closing line tells against.
struct loader_phase {
    bool loader_started = false;
    handoff_report flash;
    std::size_t file_images = 0; // the images of the data file, as its check counted them
};

// The closing line; failure: why the flash is not complete, or null.
void print_summary(serial::console& out, const loader_phase& phase, const char* failure,
                   std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto& transfer = phase.flash.transfer;
    // Every count is the file's own: a loader that declined, or a transfer that stopped early,
    // was still given a file that holds this many images.
    const int images = static_cast<int>(phase.file_images);
    const auto bytes = static_cast<unsigned long long>(transfer.bytes());
    if (failure == nullptr) {
        out.print_toned(serial::tone::good,
                        "\nFlash programmed: %d image%s, %llu bytes in %.1f s.\n", images,
                        images == 1 ? "" : "s", bytes, seconds);
    } else {
        out.print_toned(
            serial::tone::failure,
            "\nFlash NOT programmed completely: %s (%d of %d image%s confirmed, %llu bytes "
            "acknowledged, %.1f s).\n",
            failure, transfer.images_complete(), images, images == 1 ? "" : "s", bytes, seconds);
    }
}

// Every key wait says so first: the historical texts where a run has one ("\nPress any key..."
// at the end, "press any key..." after a busy port), the same words elsewhere. The line is ended
// when the run ends (console::end_line).
void wait_for_key(serial::console& out, const char* prompt = "\nPress any key...") {
    out.print("%s", prompt);
    out.wait_key();
}

// "X of Y bytes of image K", the image counted from 1.
std::string bytes_of_image(const flash::image_report& image, std::size_t index) {
    return std::to_string(image.bytes) + " of " + std::to_string(image.size) + " bytes of image " +
           std::to_string(index + 1);
}

// The first image of the transfer that did not go through, or null.
const flash::image_report* first_failed_image(const flash::transfer_report& transfer,
                                              std::size_t& index) {
    for (index = 0; index < transfer.images.size(); ++index) {
        if (transfer.images[index].outcome != flash::image_outcome::complete) {
            return &transfer.images[index];
        }
    }
    return nullptr;
}

// Why the flash is not complete, named by its cause; empty when it is complete.
std::string transfer_failure(const handoff_report& flash) {
    switch (flash.outcome) {
    case handoff_outcome::declined:
        return "the loader declined";
    case handoff_outcome::none:
        return "the loader did not answer";
    case handoff_outcome::silent:
        return "no ready byte from the loader";
    case handoff_outcome::ready:
        break;
    }
    // The first image that did not go through names the cause; the ways the whole transfer
    // ended follow.
    std::size_t k = 0;
    if (const flash::image_report* image = first_failed_image(flash.transfer, k)) {
        const std::string packet = std::to_string(image->packets);
        const std::string which = std::to_string(k + 1);
        switch (image->outcome) {
        case flash::image_outcome::erase_failed:
            return "the erase failed at packet " + packet + " of image " + which;
        case flash::image_outcome::aborted:
            return "the loader aborted image " + which + " at packet " + packet;
        case flash::image_outcome::packet_failed:
            if (image->loader_silent) {
                return "the loader fell silent with " + bytes_of_image(*image, k) + " sent";
            }
            return "packet " + packet + " of image " + which + " was not acknowledged";
        case flash::image_outcome::read_error:
            return "the data file could not be read";
        case flash::image_outcome::end_unconfirmed:
            return "the end marker of image " + which + " was not acknowledged";
        default:
            break;
        }
    }
    switch (flash.transfer.outcome) {
    case flash::transfer_outcome::data_file_unopened:
        return "the data file cannot be opened";
    case flash::transfer_outcome::silence_limit:
        return "the loader fell silent";
    case flash::transfer_outcome::out_of_step:
        return "the loader's answers were lost or damaged";
    case flash::transfer_outcome::no_image:
        return "the data file holds no image";
    default: // data_changed is an ending of its own
        break;
    }
    if (!flash.transfer.complete()) {
        return "not every packet and end marker was acknowledged";
    }
    return "";
}

// The silence after the final ESC: a loader that waits for a value tells the final ESC from a
// value's first byte (which may be 0x1B too) by the quiet line after it.
constexpr std::uint32_t final_escape_quiet_ms = 50;

// Once the loader may be running it waits for the final ESC: without it, it would take the
// closing command's text for an offset and a size. A loader that declined has left already.
// After a transfer that ended as usual the line has been drained since its ESC; otherwise the
// line is kept quiet here before the closing command.
void end_loader(serial::link& line, const loader_phase& phase) {
    if (!phase.loader_started || phase.flash.outcome == handoff_outcome::declined) {
        return;
    }
    const bool escape_sent = phase.flash.transfer.final_escape_sent;
    if (escape_sent && !line.interrupted()) {
        return;
    }
    if (!escape_sent) {
        const std::uint8_t esc = serial::ESC;
        line.write_all(&esc, 1);
    }
    line.wait_sent();
    line.out().hold_ms(final_escape_quiet_ms);
}

// Every image of the data file is confirmed by the loader: the flash is programmed, and a
// signal that comes after this point (during the closing steps, at the final key wait) ends
// the run as a key would, with its closing steps and its verdict.
bool flash_programmed(const handoff_report& flash, std::size_t file_images) {
    const flash::transfer_report& transfer = flash.transfer;
    return flash.outcome == handoff_outcome::ready && file_images > 0 &&
           transfer.images.size() == file_images &&
           transfer.images_complete() == static_cast<int>(file_images) &&
           (transfer.outcome == flash::transfer_outcome::finished ||
            transfer.outcome == flash::transfer_outcome::interrupted);
}

// What to check when the loader fell silent: a wait that only the board ends ran out of time,
// or the loader stopped answering in the middle of an image. Empty for none.
std::string silence_advice(const handoff_report& flash, std::uint32_t limit_s) {
    const std::string seconds = std::to_string(limit_s);
    const std::string check = "check the loader file, the line speed and the cable.\n";
    if (flash.outcome == handoff_outcome::silent) {
        return "No ready byte from the loader in " + seconds +
               " s: check the loader file (-p) and the line speed (-b).\n";
    }
    std::size_t k = 0;
    const flash::image_report* image = first_failed_image(flash.transfer, k);
    if (image != nullptr && image->outcome == flash::image_outcome::packet_failed &&
        image->loader_silent) {
        return "The loader fell silent with " + bytes_of_image(*image, k) + " sent" +
               (flash.transfer.awaited == flash::silent_wait::next_image
                    ? " and said nothing more in " + seconds + " s: "
                    : ": ") +
               check;
    }
    switch (flash.transfer.awaited) {
    case flash::silent_wait::requests:
        return "No offset or size request from the loader in " + seconds +
               " s: the loader has stopped; " + check;
    case flash::silent_wait::next_image:
        return "No request for the next image from the loader in " + seconds +
               " s: the loader has stopped; " + check;
    case flash::silent_wait::none:
        break;
    }
    return "";
}

// How long an interrupted run keeps the port at its speed after the closing command: the
// command's 19 bytes take 20 ms at 9600 baud, a USB adapter's latency timer 16 ms more.
constexpr std::uint32_t closing_command_hold_ms = 100;

// The port went away (an adapter pulled out, a board whose own USB serial chip lost power):
// nothing more can reach the board, so the closing steps are skipped and the run says so in
// one line, with the system's reason.
ending_facts gone_facts(serial::link& line, const run_settings& settings) {
    ending_facts facts;
    facts.port = settings.port_name();
    facts.error = line.out().host().error_text(line.last_error());
    return facts;
}

// The facts of a run that a signal stopped.
ending_facts signal_facts(const serial::link& line) {
    ending_facts facts;
    facts.signal = line.interrupted();
    return facts;
}

// The closing command after a signal, and the port back at 9600 baud. The bytes leave before
// the port switches.
serial::comms_outcome close_after_signal(serial::link& line) {
    line.wait_sent();
    send_command(line, closing_speed_command);
    line.wait_sent();
    // The port must keep its speed until the command is on the line: the closing steps of a
    // normal run read its echo first, but after a signal reads end at once, and wait_sent does
    // not cover what a USB adapter (or a pseudo-terminal's reader) still holds. A switch that
    // overtook the bytes would send the command garbled and leave the board at the fast speed.
    line.out().hold_ms(closing_command_hold_ms);
    return line.setup_comms(monitor_baud);
}

// Ctrl-C or SIGTERM: a running loader gets the final ESC, the board goes back to 9600 baud,
// and the run says whether the flash was touched: before the loader asked for an image it was
// never given one, and the flash is as it was.
int end_interrupted(serial::link& line, const loader_phase& phase, run_record& record) {
    end_loader(line, phase);
    close_after_signal(line);
    return end_run(line.out(), record,
                   phase.flash.transfer.images.empty() ? run_ending::interrupted_untouched
                                                       : run_ending::interrupted_incomplete,
                   signal_facts(line));
}

// A port lost in the closing steps is what the record says; the exit code stands.
int end_closed(serial::link& line, run_record& record, int code) {
    return line.gone() ? end_run(line.out(), record, run_ending::port_gone_at_close, {}, code)
                       : code;
}

// The loader and the data file go to the board once the monitor has been reached; every failure
// from here on ends with the closing steps, which end a running loader and return the board to
// 9600 baud.
int run_with_monitor(serial::link& line, const run_settings& settings, const loader_file& loader,
                     const flash::transfer_plan& plan, run_record& record, event_stream& events) {
    const std::size_t file_images = plan.images.size();
    serial::console& out = line.out();
    const auto started = std::chrono::steady_clock::now();
    const speed_entry speed = speed_table[settings.speed_index];
    loader_phase phase;
    phase.file_images = file_images;
    // A signal after every image was confirmed is no failure.
    bool programmed = false;
    // The exit code as the steps so far decide it; a step that fails says so and records it.
    int code = exit_success;
    const auto fail = [&](run_ending ending, const ending_facts& facts = {}) {
        code = end_run(out, record, ending, facts, code);
    };

    settle_prompt(line, settings.wait_limit_seconds);
    std::uint32_t segment = 0;
    const auto upload = [&] {
        events.loader_upload(static_cast<std::uint32_t>(loader.program.size()));
        record.ymodem = load_program(line, segment, loader.name, loader.program);
        return record.ymodem->outcome;
    };
    const auto start = [&](std::uint32_t at) {
        events.speed_switched(speed.baud);
        return start_program(line, at);
    };
    if (!query_download_address(line, settings.wait_limit_seconds, segment)) {
        // A port that went away, or a signal, ends the run below in its own words.
        if (!line.stopped()) {
            fail(run_ending::no_download_address);
        }
    } else if (upload() != ymodem::batch_outcome::sent) {
        fail(run_ending::loader_not_sent);
    } else if (const serial::comms_outcome switched =
                   switch_speed(line, settings.wait_limit_seconds, speed);
               switched != serial::comms_outcome::ok) {
        ending_facts facts;
        facts.code = serial::comms_code(switched);
        fail(run_ending::speed_unswitched, facts);
    } else if (!start(segment)) {
        fail(run_ending::loader_not_started);
    } else {
        phase.loader_started = true;
        phase.flash = run_flash_phase(line, plan, settings.wait_limit_seconds);
        record.images = phase.flash.transfer.images;
        programmed = flash_programmed(phase.flash, file_images);
        ending_facts facts;
        facts.reason = programmed ? std::string() : transfer_failure(phase.flash);
        if (phase.flash.transfer.outcome == flash::transfer_outcome::data_changed) {
            fail(run_ending::data_file_changed);
        } else if (!facts.reason.empty()) {
            fail(run_ending::flash_incomplete, facts);
        }
    }
    if (line.gone()) {
        return end_run(out, record, run_ending::port_gone, gone_facts(line, settings));
    }
    if (line.interrupted() && !programmed) {
        return end_closed(line, record, end_interrupted(line, phase, record));
    }
    if (const std::string advice = silence_advice(phase.flash, settings.wait_limit_seconds);
        !advice.empty()) {
        out.print("\n%s", advice.c_str());
    }

    // The closing steps: a running loader ended, the board back to 9600 baud, at whatever speed
    // the port has now.
    end_loader(line, phase);
    const serial::comms_outcome closing =
        line.interrupted() ? close_after_signal(line) : return_to_monitor_speed(line);
    if (closing != serial::comms_outcome::ok) {
        out.print_toned(serial::tone::failure, "\nError setup_comms %u",
                        static_cast<unsigned>(serial::comms_code(closing)));
    }
    out.pause_ms(1000);
    line.drain_echo(nullptr, 0);
    print_summary(out, phase, code == exit_success ? nullptr : record.failure.c_str(),
                  std::chrono::steady_clock::now() - started);
    out.print("\nPress any key...");
    // A signal here ends the wait as a key would: the flash is programmed.
    if (!line.interrupted()) {
        out.wait_key();
    }
    if (line.interrupted() && !programmed) {
        fail(run_ending::interrupted_at_close, signal_facts(line));
    }
    return end_closed(line, record, code);
}

int reach_monitor(serial::link& line, const run_settings& settings, const loader_file& loader,
                  const data_file& data, run_record& record, event_stream& events,
                  ending_facts& facts);

// A run with its command line read and its log open; the record is filled as it goes.
// taken: the serial number taken for the run (--serial-at), whose result the caller writes.
int run_checked(const run_settings& settings, serial::console& out, platform::host& host,
                run_record& record, event_stream& events,
                std::optional<stamp::taken_value>& taken) {
    // 2. The files, checked before the board is touched: a file that cannot be used is refused
    // before the port is opened.
    loader_file loader;
    data_file data;
    const bool usable = check_loader(out, settings.loader_file, loader) &&
                        check_data_file(out, settings.data_file, settings.flash_offset, data);
    record.loader = loader.facts;
    record.data = data.facts;
    record.container = data.container;
    ending_facts facts;
    facts.port = settings.port_name();
    if (!usable) {
        facts.reason = loader.facts.refusal.empty() ? data.facts.refusal : loader.facts.refusal;
        return end_run(out, record, run_ending::files_refused, facts);
    }
    record.images_in_file = data.plan.images.size();
    std::uint64_t image_bytes = 0;
    for (const flash::planned_image& image : data.plan.images) {
        image_bytes += image.size;
    }
    events.files_checked(data.plan.images.size(), image_bytes);
    // The serial number, taken once every check has passed and before the port is opened: from
    // here on the run's result is written against it.
    if (settings.serial.at) {
        taken = take_serial_number(settings.serial, out, record, data.plan, facts.reason);
        if (!taken) {
            return end_run(out, record, run_ending::files_refused, facts);
        }
        events.serial_taken(*record.stamp);
    }

    // 3. The port, held until the run ends.
    std::unique_ptr<platform::serial_port> port = open_port(host, out, settings.port_name());
    if (!port) {
        const int code = end_run(out, record, run_ending::port_busy, facts);
        wait_for_key(out, "press any key...");
        return code;
    }
    // The console's progress display watches the run first and passes each event on.
    serial::progress_display display(out, events);
    display.set_file(data.plan.images.size(), image_bytes);
    serial::link line(*port, out, display);
    events.port_open();

    // An FTDI adapter that holds received bytes for long slows every answer: said once, on
    // standard error, so that the console's own bytes stay as they are.
    const platform::latency_reading latency = platform::read_latency_timer(settings.port_name());
    record.latency_timer_ms = latency.milliseconds;
    if (latency.milliseconds) {
        const std::string hint =
            latency_hint(settings.port_name(), *latency.milliseconds, latency.key);
        if (!hint.empty()) {
            platform::write_standard_error(hint);
        }
    }

    // 4. The monitor is always first reached at 9600 baud; the message comes before the
    // configuration, as operators know it.
    out.print("Serial port %s successfully reconfigured.\nPower up the target with the A23 jumper "
              "installed now\n",
              settings.port_name());
    const serial::comms_outcome comms = line.setup_comms(monitor_baud);
    if (comms != serial::comms_outcome::ok) {
        facts.code = serial::comms_code(comms);
        const int code = end_run(out, record, run_ending::port_unconfigured, facts);
        wait_for_key(out);
        return code;
    }
    if (!settings.power.any()) {
        return reach_monitor(line, settings, loader, data, record, events, facts);
    }

    // 5. The board's power, where the tool switches it: on before any monitor byte, and off on
    // every way out from here on (a power-on that failed halfway included), after the closing
    // steps, so that the board is safe to remove when the run ends.
    int code = exit_success;
    facts.reason = switch_power(*port, out, settings.power, settings.port_name(), true);
    events.power(true, facts.reason.empty());
    if (!facts.reason.empty()) {
        code = end_run(out, record, run_ending::power_on_failed, facts);
    } else {
        code = reach_monitor(line, settings, loader, data, record, events, facts);
    }
    out.end_line();
    facts.reason = switch_power(*port, out, settings.power, settings.port_name(), false);
    events.power(false, facts.reason.empty());
    if (!facts.reason.empty()) {
        // A programmed board whose power may still be on is no success; a failed run keeps its
        // own failure and exit code, and says this one too.
        if (code == exit_success) {
            code = end_run(out, record, run_ending::power_off_failed, facts);
        } else {
            say_ending(out, run_ending::power_off_failed, facts);
        }
    }
    return code;
}

// The monitor reached on the configured port, then the loader and the flash phase.
int reach_monitor(serial::link& line, const run_settings& settings, const loader_file& loader,
                  const data_file& data, run_record& record, event_stream& events,
                  ending_facts& facts) {
    serial::console& out = line.out();
    // 6. The reset prompt.
    events.waiting_prompt();
    switch (reach_prompt(line, settings.wait_limit_seconds)) {
    case serial::prompt_outcome::seen:
        events.monitor_reached();
        break;
    case serial::prompt_outcome::stopped:
        if (line.gone()) {
            return end_run(out, record, run_ending::port_gone_at_prompt,
                           gone_facts(line, settings));
        }
        return end_run(out, record, run_ending::interrupted_at_prompt, signal_facts(line));
    case serial::prompt_outcome::silence_limit: {
        const int code = end_run(out, record, run_ending::prompt_silence_limit, facts);
        out.print("The monitor began to talk but sent no prompt for %u s: check the A23 jumper, "
                  "the power, the cable and the port.\n",
                  static_cast<unsigned>(settings.wait_limit_seconds));
        wait_for_key(out);
        return code;
    }
    case serial::prompt_outcome::budget_spent: {
        const int code = end_run(out, record, run_ending::no_prompt, facts);
        out.print("%s", ports::no_prompt_hint);
        wait_for_key(out);
        return code;
    }
    }

    // 7. The loader, the flash phase and the closing steps.
    return run_with_monitor(line, settings, loader, data.plan, record, events);
}

// The run from its command line on, its console given.
int run_console(int argc, char** argv, serial::console& out, platform::host& host) {
    // 1. The command line.
    run_settings settings;
    switch (parse_command_line(argc, argv, settings, out)) {
    case parse_outcome::go_on:
        // Colour follows --color and the NO_COLOR convention: NO_COLOR set and not empty.
        out.choose_colour(settings.colour, !host.environment("NO_COLOR").empty());
        break;
    case parse_outcome::stop_success:
        return end_run(out, run_ending::finished_early);
    case parse_outcome::stop_error:
        return end_run(out, run_ending::bad_command_line);
    case parse_outcome::set_latency:
        return set_port_latency(out, settings.port_name());
    case parse_outcome::list_ports: {
        const std::string ports = ports::format_port_list(platform::list_ports());
        out.write(ports.data(), ports.size());
        return end_run(out, run_ending::finished_early);
    }
    }

    // The events descriptor is the watcher's: one that is not open, or open for reading only,
    // is a command-line error. From here on every way out of the run ends the stream with its
    // final event.
    ending_facts events_facts;
    events_facts.fd = settings.events_fd;
    if (settings.events_fd >= 0 && !platform::descriptor_is_open(settings.events_fd)) {
        return end_run(out, run_ending::events_unopened, events_facts);
    }
    if (settings.events_fd >= 0 && !platform::descriptor_is_writable(settings.events_fd)) {
        return end_run(out, run_ending::events_read_only, events_facts);
    }
    event_stream events(settings.events_fd);
    run_record record;
    record.port = settings.port_name();
    record.baud = speed_table[settings.speed_index].baud;
    record.loader_path = settings.loader_file != nullptr ? settings.loader_file : "";
    record.data_path = settings.data_file != nullptr ? settings.data_file : "";
    record.host = platform::host_name();
    record.batch = settings.batch;
    record.label = settings.label;
    record.tags = settings.tags;
    events.start(record);

    // The run log is opened before anything is sent: a log that cannot take the record is a
    // command-line error. From here on every way out of the run appends its line.
    log_file log;
    if (settings.log_file != nullptr) {
        const log_file::open_outcome opened = log.open(settings.log_file);
        if (opened != log_file::open_outcome::opened) {
            ending_facts facts;
            facts.path = settings.log_file;
            facts.error = opened == log_file::open_outcome::no_reader
                              ? "it is a FIFO that no program reads"
                              : std::strerror(errno);
            const int code = end_run(out, record, run_ending::log_unopened, facts);
            events.finish(record, code);
            return code;
        }
    }
    if (log.is_open()) {
        note_port(record, platform::list_ports());
    }
    std::optional<stamp::taken_value> taken;
    int code = run_checked(settings, out, host, record, events, taken);
    record.key_wait = out.last_key_wait();
    if (taken) {
        note_serial_result(settings.serial, record, *taken, code, out);
    }
    // A run given no options at all is refused for its missing loader; a line of usage says
    // what it needs.
    if (argc == 1 && code == exit_usage) {
        print_usage(out);
    }
    // A record that could not be written is said, and a programmed board without its record
    // is no success: the production line would lose what was flashed where.
    if (!log.append(record, code)) {
        ending_facts facts;
        facts.error = std::strerror(errno);
        facts.path = settings.log_file;
        if (code == exit_success) {
            code = end_run(out, record, run_ending::unrecorded, facts);
        } else {
            say_ending(out, run_ending::unrecorded, facts);
        }
    }
    events.finish(record, code);
    return code;
}

} // namespace

int run_main(int argc, char** argv, platform::host& host) {
    serial::console out(host);
    const int code = run_console(argc, argv, out, host);
    // On every way out the console's last line is ended, a key wait's prompt included: the
    // shell's prompt starts on a line of its own.
    out.end_line();
    return code;
}

} // namespace run
