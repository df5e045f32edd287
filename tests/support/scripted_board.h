// A scripted board for whole runs of run_main over the scripted link: the monitor, the YMODEM
// receiver for a loader of two data blocks, and a loader that takes the given images.
#pragma once

#include "run/main_sequence.h"
#include "scripted_link.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace test {

// A board that answers a whole run: the monitor, the YMODEM receiver for a loader of two data
// blocks, and a loader that takes the given images. Each step's reply can be found by its name,
// so that a test can have the signal come with it.
struct scripted_board {
    std::vector<std::pair<std::string, reply>> steps;

    void add(const std::string& name, reply r) { steps.emplace_back(name, std::move(r)); }

    explicit scripted_board(const std::vector<int>& packets_per_image) {
        add("reset", answer_text("\r\nOrlik boot monitor\r\n:"));
        add("reset2", reply{});
        add("settle", answer_text(":"));
        add("dls", answer_text("Segment: 2000\r\n:"));
        add("yload", answer_text("C"));
        add("block0", answer({serial::ACK}));
        add("block1", answer({serial::ACK}));
        add("block2", answer({serial::ACK}));
        add("eot", answer({serial::ACK}));
        add("null_block", reply{}.data({serial::ACK}).text(":"));
        add("speed", reply{});
        add("g", answer({serial::ACK, serial::ENQ}));
        for (std::size_t image = 0; image < packets_per_image.size(); ++image) {
            const std::string n = std::to_string(image + 1);
            add("offset" + n, answer({serial::ACK, serial::ENQ}));
            add("size" + n, reply{}.data({serial::ACK}).silence(1).data({serial::ACK}));
            for (int p = 1; p <= packets_per_image[image]; ++p) {
                add("packet" + n + "." + std::to_string(p), answer({serial::ACK}));
            }
            const bool more = image + 1 < packets_per_image.size();
            add("end" + n, more ? answer({serial::ACK, serial::ENQ}) : answer({serial::ACK}));
            if (more) {
                // The loader asks for the next offset once the tool has drained the line.
                add("next" + n, reply{}.data({serial::ACK}).silence(1).data({serial::ENQ}));
            }
        }
        add("final_escape", reply{});
        add("closing", reply{});
    }

    // The number of the write whose reply is the named step's.
    std::size_t index_of(const std::string& name) const {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].first == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no step " << name;
        return 0;
    }

    // The step "key_wait" stands for the final key wait.
    void load(scripted_link& link, const std::string& interrupted_at, int signal_number,
              bool answered) {
        if (interrupted_at == "key_wait") {
            link.signal_at_key_wait = signal_number;
        }
        for (auto& [name, r] : steps) {
            if (name == interrupted_at) {
                if (!answered) {
                    r = reply{};
                }
                r.interrupt(signal_number);
            }
            link.replies.push_back(r);
        }
    }
};

// A whole run of the tool over the scripted link with these words, the program's name first;
// its exit code.
inline int run_words(std::vector<std::string> words, scripted_link& link) {
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return run::run_main(static_cast<int>(words.size()), argv.data(), link);
}

} // namespace test
