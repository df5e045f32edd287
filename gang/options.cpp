#include "options.h"

#include "ports/port_choice.h"
#include "vantrel_check.h"

#include <cstdio>
#include <cstring>
#include <set>

#ifndef ORLIK_GANG_VERSION
#define ORLIK_GANG_VERSION "0.0.0"
#endif

namespace gang {

const char usage_text[] =
    "usage: orlik-gang [vantrel options] PORT...\n"
    "       orlik-gang [vantrel options] --all\n"
    "Flashes many Orlik boards at once, one vantrel run per port.\n"
    "Each PORT is named as vantrel -c names it: n or COMn, or a path that begins with\n"
    "/, ./ or ../ (/dev/ttyUSB0, ./b0); what vantrel would refuse stops the gang first.\n"
    "vantrel options, the same for every board:\n"
    "  -p LOADER  -d DATA  -o OFFSET  -b BAUD  -t SECONDS  --log FILE\n"
    "  --tag KEY=VALUE     (repeatable) given to every run for its record; each run's\n"
    "                      record also gets the gang's batch id and the board's label\n"
    "orlik-gang options:\n"
    "  --all               every USB serial port that vantrel -l lists and no process holds\n"
    "  --console-dir DIR   keep each board's console in DIR/<port name>.txt\n"
    "                      (default: a new folder named after the start time)\n"
    "  --retry N           run a board again, up to N times, when its run failed before\n"
    "                      the loader was given any image (default 0)\n"
    "  --vantrel PATH      the vantrel to run (default: the one beside orlik-gang)\n"
    "  --color WHEN        colour per result: auto (on a terminal, unless NO_COLOR is\n"
    "                      set), always or never (default auto)\n"
    "  --ports-root DIR    --all looks for ports in a tree under DIR instead of / (tests)\n"
    "  --help, --version\n";

namespace {

// "--name=value" or "--name value", and "-xVALUE" or "-x VALUE": the value, or null when the
// argument list ends.
const char* value_of(int argc, char** argv, int& i, const char* attached) {
    if (attached != nullptr && *attached != '\0') {
        return attached;
    }
    return i + 1 < argc ? argv[++i] : nullptr;
}

bool whole_number(const char* text, int& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 1000) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    out = static_cast<int>(value);
    return true;
}

} // namespace

bool use_colour(colour_choice choice, const char* no_colour, bool terminal) {
    switch (choice) {
    case colour_choice::always:
        return true;
    case colour_choice::never:
        return false;
    case colour_choice::automatic:
        break;
    }
    return terminal && (no_colour == nullptr || *no_colour == '\0');
}

std::string make_batch_id(std::time_t when, unsigned chance) {
    const std::tm* utc = std::gmtime(&when); // the gang has one thread
    char id[40];
    const std::size_t n = std::strftime(id, sizeof id, "%Y%m%dT%H%M%SZ", utc);
    std::snprintf(id + n, sizeof id - n, "-%04x", chance & 0xFFFFu);
    return id;
}

parse_result parse_command_line(int argc, char** argv, gang_options& options, std::string& error) {
    options = gang_options{};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) == 0 && argument.size() > 2) {
            const std::size_t equals = argument.find('=');
            const std::string name =
                argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const char* attached = equals == std::string::npos ? nullptr : argv[i] + equals + 1;
            if (name == "help" && attached == nullptr) {
                std::fputs(usage_text, stdout);
                return parse_result::stop_success;
            }
            if (name == "version" && attached == nullptr) {
                std::printf("orlik-gang %s\n", ORLIK_GANG_VERSION);
                return parse_result::stop_success;
            }
            if (name == "all" && attached == nullptr) {
                options.all = true;
                continue;
            }
            if (name != "log" && name != "console-dir" && name != "retry" && name != "vantrel" &&
                name != "ports-root" && name != "tag" && name != "color") {
                error = "unknown option " + argument;
                return parse_result::stop_error;
            }
            const char* value = value_of(argc, argv, i, attached);
            if (value == nullptr || *value == '\0') {
                error = "option --" + name + " needs a value";
                return parse_result::stop_error;
            }
            if (name == "log" || name == "tag") {
                // vantrel's own parser judges a tag below, with the rest of each run's words.
                options.vantrel_args.insert(options.vantrel_args.end(), {"--" + name, value});
            } else if (name == "color") {
                const std::string when = value;
                if (when == "auto") {
                    options.colour = colour_choice::automatic;
                } else if (when == "always") {
                    options.colour = colour_choice::always;
                } else if (when == "never") {
                    options.colour = colour_choice::never;
                } else {
                    error = "--color needs auto, always or never, not " + ports::printable(when);
                    return parse_result::stop_error;
                }
            } else if (name == "console-dir") {
                options.console_dir = value;
            } else if (name == "retry") {
                if (!whole_number(value, options.retries)) {
                    error = std::string("--retry needs a number of runs, not ") + value;
                    return parse_result::stop_error;
                }
            } else if (name == "vantrel") {
                options.vantrel = value;
            } else {
                options.ports_root = value;
            }
            continue;
        }
        if (argument.size() >= 2 && argument[0] == '-') {
            const char letter = argument[1];
            if (std::strchr("pdobt", letter) == nullptr) {
                error = letter == 'c' ? "the ports are named without -c: orlik-gang [options] "
                                        "PORT..."
                                      : "unknown option " + argument;
                return parse_result::stop_error;
            }
            const char* value = value_of(argc, argv, i, argv[i] + 2);
            if (value == nullptr) {
                error = std::string("option -") + letter + " needs a value";
                return parse_result::stop_error;
            }
            options.vantrel_args.insert(options.vantrel_args.end(),
                                        {std::string("-") + letter, value});
            continue;
        }
        options.ports.push_back(argument);
    }
    // Each port is named as vantrel -c names it ("4" is COM4), and that name is what its run is
    // given: the gang and vantrel never read one word as two ports.
    for (auto& port : options.ports) {
        const ports::port_choice choice = ports::choose_port(port.c_str(), "");
        if (!choice.refusal.empty()) {
            error = choice.refusal;
            return parse_result::stop_error;
        }
        port = choice.name;
    }
    std::set<std::string> seen;
    for (const auto& port : options.ports) {
        if (!seen.insert(port).second) {
            error = "the port " + ports::printable(port) + " is named twice";
            return parse_result::stop_error;
        }
    }
    if (options.all && !options.ports.empty()) {
        error = "name the ports or give --all, not both";
        return parse_result::stop_error;
    }
    if (!options.all && options.ports.empty()) {
        error = "no port named (orlik-gang --help)";
        return parse_result::stop_error;
    }
    // vantrel's own parser judges the words every run would get, so that a value it refuses
    // (-b 77, -t abc) stops the gang before any run starts. The ports --all finds are device
    // paths, which vantrel takes; COM1 stands in for them.
    const std::vector<std::string> ports =
        options.all ? std::vector<std::string>{"COM1"} : options.ports;
    for (const auto& port : ports) {
        std::vector<std::string> words{"vantrel", "-c", port};
        words.insert(words.end(), options.vantrel_args.begin(), options.vantrel_args.end());
        words.insert(words.end(), {"--batch", make_batch_id(0, 0), "--label", "board"});
        words.insert(words.end(), {"--events", "3"});
        if (const std::string refusal = vantrel_refusal(words); !refusal.empty()) {
            error = "vantrel would refuse every run: " + refusal;
            return parse_result::stop_error;
        }
    }
    return parse_result::go_on;
}

} // namespace gang
