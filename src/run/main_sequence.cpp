#include "run/main_sequence.h"

#include "run/command_line.h"
#include "run/flash_handoff.h"
#include "run/input_files.h"
#include "run/monitor.h"
#include "serial/link.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace run {

namespace {

// How the run went after the monitor was reached; decides the closing line and the exit code.
struct run_outcome {
    bool loader_started = false;
    const char* failure = nullptr; // why the flash is not complete, or null
    flash_phase_report flash;
};

void print_summary(serial::console& out, const run_outcome& outcome,
                   std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto& transfer = outcome.flash.transfer;
    const int images = static_cast<int>(transfer.images.size());
    const auto bytes = static_cast<unsigned long long>(transfer.bytes());
    if (outcome.failure == nullptr) {
        out.print("\nFlash programmed: %d image%s, %llu bytes in %.1f s.\n", images,
                  images == 1 ? "" : "s", bytes, seconds);
    } else {
        out.print("\nFlash NOT programmed completely: %s (%d of %d image%s confirmed, %llu bytes "
                  "acknowledged, %.1f s).\n",
                  outcome.failure, transfer.images_complete(), images, images == 1 ? "" : "s",
                  bytes, seconds);
    }
}

const char* transfer_failure(const flash_phase_report& flash) {
    switch (flash.answer) {
    case loader_answer::declined:
        return "the loader declined";
    case loader_answer::none:
        return "the loader did not answer";
    case loader_answer::ready:
        break;
    }
    switch (flash.transfer.end) {
    case flash::transfer_end::no_image:
        return "the data file holds no image";
    case flash::transfer_end::unreadable_records:
        return "the data file has unreadable records";
    default:
        break;
    }
    if (!flash.transfer.complete()) {
        return "not every packet and end marker was acknowledged";
    }
    return nullptr;
}

// Ctrl-C or SIGTERM: a running loader gets the final ESC, the board goes back to 9600 baud,
// and the run says that the flash is incomplete.
int end_interrupted(serial::link& line, const run_outcome& outcome) {
    const bool escape_sent = outcome.flash.answer == loader_answer::ready;
    if (outcome.loader_started && !escape_sent) {
        const std::uint8_t esc = serial::ESC;
        line.write_all(&esc, 1);
    }
    line.wait_sent();
    send_command(line, "speed   96  0  \n\r\n\r");
    line.wait_sent();
    line.setup_comms(monitor_baud);
    line.out().print("\nInterrupted: the flash is incomplete.\n");
    return exit_signal_base + line.interrupted();
}

// The loader and the data file go to the board once the monitor has been reached; every failure
// from here on ends with the closing steps, which return the board to 9600 baud.
int run_with_monitor(serial::link& line, const run_settings& settings) {
    serial::console& out = line.out();
    const auto started = std::chrono::steady_clock::now();
    const speed_entry speed = speed_table[settings.speed_index];
    run_outcome outcome;

    settle_prompt(line);
    std::uint32_t segment = 0;
    std::vector<std::uint8_t> program;
    if (!query_download_address(line, segment)) {
        out.print("Error getting download address\n");
        outcome.failure = "no download address from the monitor";
    } else if (!read_loader(out, settings.loader_file, program)) {
        outcome.failure = "the loader was not sent";
    } else if (const ymodem::batch_report batch =
                   load_program(line, segment, settings.loader_file, program);
               batch.outcome != ymodem::batch_outcome::sent) {
        outcome.failure = "the loader was not sent";
    } else if (const serial::comms_result switched = switch_speed(line, speed);
               switched != serial::comms_result::ok) {
        out.print("Error configuring serial port: %d\n", serial::comms_code(switched));
        outcome.failure = "the port could not be switched to the working speed";
    } else if (!start_program(line, segment)) {
        outcome.failure = "the loader could not be started";
    } else {
        outcome.loader_started = !line.interrupted();
        outcome.flash = run_flash_phase(line, settings);
        if (line.interrupted()) {
            return end_interrupted(line, outcome);
        }
        if (outcome.flash.transfer.end == flash::transfer_end::data_file_unopened) {
            // The loader waits for images that will not come; the run ends here without the
            // closing steps.
            out.print("\nFlash NOT programmed: the data file cannot be opened.\n");
            out.wait_key();
            return exit_incomplete;
        }
        outcome.failure = transfer_failure(outcome.flash);
    }
    if (line.interrupted()) {
        return end_interrupted(line, outcome);
    }

    // The closing steps: the board back to 9600 baud, at whatever speed the port has now.
    const serial::comms_result closing = return_to_monitor_speed(line);
    if (closing != serial::comms_result::ok) {
        out.print("\nError setup_comms %u", static_cast<unsigned>(serial::comms_code(closing)));
    }
    out.pause_ms(1000);
    line.drain_echo(nullptr, 0);
    print_summary(out, outcome, std::chrono::steady_clock::now() - started);
    out.print("\nPress any key...");
    out.wait_key();
    if (line.interrupted()) {
        return exit_signal_base + line.interrupted();
    }
    return outcome.failure == nullptr ? exit_success : exit_incomplete;
}

} // namespace

int run_main(int argc, char** argv, platform::host& host) {
    serial::console out(host);

    // 1. The command line.
    run_settings settings;
    switch (parse_command_line(argc, argv, settings, out)) {
    case parse_result::go_on:
        break;
    case parse_result::stop_success:
        return exit_success;
    case parse_result::stop_error:
        return exit_usage;
    }

    // 2. The port, held until the run ends.
    std::unique_ptr<platform::serial_port> port = host.open_port(settings.port_name());
    if (!port) {
        out.print("Busy %s.\npress any key...", settings.port_name());
        out.wait_key();
        return exit_no_board;
    }
    serial::link line(*port, out);

    // 3. The monitor is always first reached at 9600 baud; the message comes before the
    // configuration, as operators know it.
    out.print("Serial port %s successfully reconfigured.\nPower up the target with the A23 jumper "
              "installed now\n",
              settings.port_name());
    const serial::comms_result comms = line.setup_comms(monitor_baud);
    if (comms != serial::comms_result::ok) {
        out.print("Error configuring serial port: %d\n", serial::comms_code(comms));
        out.wait_key();
        return exit_no_board;
    }

    // 4. The reset prompt.
    if (!reach_prompt(line)) {
        if (line.interrupted()) {
            out.print("\nInterrupted.\n");
            return exit_signal_base + line.interrupted();
        }
        out.print("Timeout waiting for target reset string. Please try again\n");
        out.wait_key();
        return exit_no_board;
    }

    // 5. The loader, the flash phase and the closing steps.
    return run_with_monitor(line, settings);
}

} // namespace run
