// orlik-gang: flashes many Orlik boards at once, one vantrel run per port, with a live table on
// a terminal (one line per phase change otherwise) and a summary at the end.
//   exit 0: every board was programmed; 4: every board was programmed, some without its run
//   record; 3: some board was not; 2: a command-line error (or files that every run refused);
//   1: no port could be opened at all. A gang that a signal stopped ends by that signal.
// With --watch it is a station instead: it runs until a signal stops it (see watch()).
#include "board.h"
#include "display.h"
#include "options.h"
#include "runner.h"
#include "slot_name.h"
#include "vantrel_check.h"

#include "platform/children.h"
#include "platform/platform.h"
#include "platform/port_list.h"
#include "platform/port_name.h"
#include "platform/watch.h"
#include "ports/port_choice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The vantrel beside this program (as the build and the package put them), else the one on the
// PATH.
// (On Windows "vantrel.exe": the program's own extension.)
std::string default_vantrel() {
    const fs::path self = platform::own_program();
    if (!self.empty()) {
        const fs::path beside = self.parent_path() / ("vantrel" + self.extension().string());
        if (platform::can_run(beside.string())) {
            return beside.string();
        }
    }
    return "vantrel";
}

// Every USB serial port the lister finds that no process holds. On Windows, every COM port the
// system knows (it does not tell which process holds one).
std::vector<std::string> free_usb_ports(const std::string& root) {
    std::vector<std::string> ports;
    for (const auto& port : platform::list_ports({root})) {
        if ((port.usb || platform::ports_are_polled) && port.holders.empty()) {
            ports.push_back(port.name);
        }
    }
    return ports;
}

std::string start_time_folder() {
    const std::time_t now = std::time(nullptr);
    char name[64];
    std::strftime(name, sizeof name, "orlik-gang-%Y%m%d-%H%M%S", std::localtime(&now));
    return name;
}

// The boards with their short names (the table's first column; see short_label) and their
// console files: the last part of the port's name ("ttyUSB0"), made unique with "-2", "-3"...
// where two ports share it, so that every board has a console file of its own.
std::vector<gang::board> make_boards(const std::vector<std::string>& ports, const fs::path& dir) {
    std::vector<gang::board> boards;
    std::vector<std::string> names;
    std::set<std::string> used;
    for (const auto& port : ports) {
        // Shown and used as a file name with its control bytes escaped.
        std::string name = ports::printable(fs::path(port).filename().string());
        if (name.empty() || name == "." || name == "..") {
            name = "port";
        }
        names.push_back(name);
        std::string file = name;
        for (int n = 2; !used.insert(file).second; ++n) {
            file = name + "-" + std::to_string(n);
        }
        gang::board b;
        b.port = port;
        b.console_path = (dir / gang::console_file_name(file, platform::ports_are_polled)).string();
        b.phase = "starting";
        boards.push_back(std::move(b));
    }
    const std::vector<std::string> labels = gang::board_labels(names);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        boards[i].label = labels[i];
    }
    return boards;
}

// The watch mode from its first line to its summary.
//   exit 0: every slot's last board was programmed (or no board came); 4: so, some without
//   its run record; 3: some slot's last board failed or was stopped; 1: the ports cannot be
//   watched. A signal is the way it ends, and it ends by its exit code, not by that signal.
// The folder of the boards' consoles, made where it is missing; false (said) when it cannot be.
bool make_console_folder(const fs::path& dir) {
    std::error_code made;
    fs::create_directories(dir, made);
    if (made || !fs::is_directory(dir)) {
        std::fprintf(stderr, "orlik-gang: cannot make the console folder %s: %s\n",
                     dir.string().c_str(), made ? made.message().c_str() : "not a folder");
        return false;
    }
    return true;
}

// Where the consoles go has been said: the batch id is made and said, and the settings of
// every run follow from the command line. One id for all runs of this gang, in each run's
// record.
gang::runner_settings begin_batch(const gang::gang_options& options) {
    std::random_device chance;
    gang::runner_settings settings;
    settings.batch = gang::make_batch_id(std::time(nullptr), chance());
    std::printf("orlik-gang: batch %s\n", settings.batch.c_str());
    std::fflush(stdout);
    settings.vantrel = options.vantrel.empty() ? default_vantrel() : options.vantrel;
    settings.vantrel_args = options.vantrel_args;
    settings.retries = options.retries;
    settings.terminal = platform::output_takes_control_sequences();
    settings.colour = gang::use_colour(options.colour, std::getenv("NO_COLOR"), settings.terminal);
    settings.metrics = options.metrics;
    return settings;
}

int watch(const gang::gang_options& options) {
    const fs::path dir = options.console_dir.empty() ? start_time_folder() : options.console_dir;
    if (!make_console_folder(dir)) {
        return record::exit_usage;
    }
    std::printf("orlik-gang: watching");
    if (options.ports.empty()) {
        std::printf(" every USB serial port");
    }
    for (const auto& pattern : options.ports) {
        std::printf(" %s", ports::printable(pattern).c_str());
    }
    std::printf("\norlik-gang: the consoles are kept in %s\n", dir.string().c_str());
    const gang::runner_settings settings = begin_batch(options);
    gang::watch_settings watching;
    watching.patterns = options.ports;
    watching.ports_root = options.ports_root;
    watching.settle_ms = options.settle_ms;
    watching.console_dir = dir.string();
    std::vector<gang::board> slots;
    gang::station_counts counts;
    const auto started = std::chrono::steady_clock::now();
    if (gang::watch_boards(slots, settings, watching, counts) < 0) {
        return record::exit_no_board;
    }
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n%s", gang::summary_table(slots).c_str());
    for (const auto& line : gang::reason_counts(slots)) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("%s.\n", gang::watch_counts(counts, uptime).c_str());
    std::fflush(stdout);
    bool unrecorded = false;
    for (const auto& slot : slots) {
        if (slot.runs > 0 && (slot.result == gang::board_outcome::failed ||
                              slot.result == gang::board_outcome::stopped)) {
            return record::exit_incomplete;
        }
        unrecorded = unrecorded || slot.result == gang::board_outcome::unrecorded;
    }
    return unrecorded ? record::exit_unrecorded : record::exit_success;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: no console file or pipe may take the number of a closed
    // standard descriptor.
    platform::open_standard_descriptors();
    gang::gang_options options;
    std::string error;
    switch (gang::parse_command_line(argc, argv, options, error)) {
    case gang::parse_outcome::go_on:
        break;
    case gang::parse_outcome::stop_success:
        return record::exit_success;
    case gang::parse_outcome::stop_error:
        std::fprintf(stderr, "orlik-gang: %s\n", error.c_str());
        return record::exit_usage;
    }

    if (options.watch) {
        return watch(options);
    }
    std::vector<std::string> ports = options.ports;
    if (options.all) {
        ports = free_usb_ports(options.ports_root);
        if (ports.empty()) {
            std::fprintf(stderr, "orlik-gang: no free USB serial port found (vantrel -l lists "
                                 "the ports)\n");
            return record::exit_no_board;
        }
    }
    const fs::path dir = options.console_dir.empty() ? start_time_folder() : options.console_dir;
    std::vector<gang::board> boards = make_boards(ports, dir);
    // Two names of one device (a by-id link and its tty) would make two runs fight for it.
    std::map<std::string, std::string> devices;
    for (const auto& b : boards) {
        // COMn is the device vantrel opens for it, /dev/ttyS(n-1).
        const std::string device_name = platform::port_device(b.port.c_str());
        std::error_code unresolved;
        const fs::path device = fs::weakly_canonical(device_name, unresolved);
        const std::string key = unresolved ? device_name : device.string();
        if (const auto [at, fresh] = devices.emplace(key, b.port); !fresh) {
            std::fprintf(stderr, "orlik-gang: %s and %s are the same port\n",
                         ports::printable(at->second).c_str(), ports::printable(b.port).c_str());
            return record::exit_usage;
        }
    }
    if (!make_console_folder(dir)) {
        return record::exit_usage;
    }

    std::printf("orlik-gang: %zu board%s:", boards.size(), boards.size() == 1 ? "" : "s");
    for (const auto& b : boards) {
        std::printf(" %s", ports::printable(b.port).c_str());
    }
    std::printf("\norlik-gang: the consoles are kept in %s\n", dir.string().c_str());
    const gang::runner_settings settings = begin_batch(options);
    const int stopped_by = gang::run_boards(boards, settings);

    int done = 0;
    int unrecorded = 0;
    bool any_opened = false;
    bool all_refused_files = true;
    for (const auto& b : boards) {
        done += b.result == gang::board_outcome::done ? 1 : 0;
        unrecorded += b.result == gang::board_outcome::unrecorded ? 1 : 0;
        any_opened = any_opened || b.port_opened;
        all_refused_files = all_refused_files && b.exit_code == record::exit_usage;
    }
    const int programmed = done + unrecorded;
    // The summary's rows in the colour of their result.
    const std::string summary = gang::summary_table(boards);
    std::printf("\n");
    std::size_t at = 0;
    for (std::size_t row = 0, end; (end = summary.find('\n', at)) != std::string::npos;
         at = end + 1, ++row) {
        const std::string line = summary.substr(at, end - at);
        const gang::tint colour =
            row > 0 && settings.colour ? gang::result_tint(boards[row - 1]) : gang::tint::none;
        std::printf("%s\n", colour == gang::tint::none
                                ? line.c_str()
                                : (gang::colour_start(colour) + line + gang::colour_end).c_str());
    }
    for (const auto& line : gang::reason_counts(boards)) {
        std::printf("%s\n", line.c_str());
    }
    std::printf(
        "%d of %zu board%s programmed%s%s.\n", programmed, boards.size(),
        boards.size() == 1 ? "" : "s",
        unrecorded > 0 ? (", " + std::to_string(unrecorded) + " without a run record").c_str() : "",
        stopped_by != 0 ? " (stopped by a signal)" : "");
    std::fflush(stdout);
    if (done == static_cast<int>(boards.size())) {
        return record::exit_success;
    }
    if (programmed == static_cast<int>(boards.size())) {
        return record::exit_unrecorded;
    }
    // A gang that a signal stopped ends by that signal once its runs are done and its summary
    // is out, as each run does: a shell then stops its chain.
    if (stopped_by != 0) {
        platform::end_by_signal(stopped_by);
    }
    if (all_refused_files) {
        return record::exit_usage;
    }
    return any_opened ? record::exit_incomplete : record::exit_no_board;
}
