// orlik-sim from the outside: its decoders against known values, a scripted
// board dialogue by a small client of its own (not the tool), its faults, the
// speed-mismatch garbling, and its YMODEM receiver against lrzsz's sb.
#include "board_dialogue.h"
#include "checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace sim_test;

// 0x31C3 is the usual CRC-16/XMODEM check value for the nine digits "123456789".
TEST(Decoders, KnownValues) {
    const auto* digits = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(sim::crc16_xmodem(digits, 9), 0x31C3);
    EXPECT_EQ(sim::packet_check(digits, 9), 0xBEEF);
    // A packet as make_packet lays it out: start 0x01, sequence 1, its complement 0xFE, then 127
    // data bytes. The check runs over those first 130 bytes.
    std::uint8_t packet[132] = {0x01, 0x01, 0xFE};
    for (int i = 0; i < 127; ++i) {
        packet[3 + i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(sim::packet_check(packet, 130), 0x4C1F);
}

TEST(Decoders, BlockAndPacketChecks) {
    struct check_case {
        const char* name;
        // Positions count from 1. 1 is the start byte, 3 the complement, 50 a data byte and 131
        // the check value.
        std::size_t at; // byte to change, or 0 for none
        sim::block_outcome block, packet;
    };
    const bytes data(127, 0x5A);
    for (const auto& c :
         {check_case{"good", 0, sim::block_outcome::good, sim::block_outcome::good},
          check_case{"start", 1, sim::block_outcome::bad_start, sim::block_outcome::bad_start},
          check_case{"complement", 3, sim::block_outcome::bad_complement,
                     sim::block_outcome::bad_complement},
          check_case{"data", 50, sim::block_outcome::bad_check, sim::block_outcome::bad_check},
          check_case{"check", 131, sim::block_outcome::bad_check, sim::block_outcome::bad_check}}) {
        // The same position is flipped in a block and a packet, and each checker must then name
        // the same kind of fault.
        bytes block = make_block(7, data), packet = make_packet(7, data);
        if (c.at != 0) {
            block[c.at - 1] ^= 0x10;
            packet[c.at - 1] ^= 0x10;
        }
        EXPECT_EQ(sim::check_block(block.data(), 128), c.block) << c.name;
        EXPECT_EQ(sim::check_packet(packet.data()), c.packet) << c.name;
    }
}

TEST_F(Board, WholeDialogueProgramsTheFlash) {
    // No --answer-at-once here, so the board answers with its own timing.
    board_client c(dir_, {});
    load_program(c, 300);
    to_speed_and_go(c);
    // The longer wait allows for the speed change and the loader starting.
    ASSERT_EQ(c.control("\x06\x15", 5000ms), ACK) << "ready";
    bytes image(200);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 3);
    }
    start_image(c, 0x10000, 200);
    c.send(make_packet(1, bytes(image.begin(), image.begin() + 127)));
    // The first packet into a block brings BEL for the erase, then ACK for the erase, then ACK for
    // the packet.
    EXPECT_EQ(c.control("\x06\x07\x15\x1b"), BEL) << "the first write erases its block";
    EXPECT_EQ(c.control("\x06\x15"), ACK) << "erase done";
    EXPECT_EQ(c.control("\x06\x15\x1b"), ACK) << "packet 1";
    c.send(make_packet(1, bytes(image.begin(), image.begin() + 127)));
    // A repeated packet 1 is acknowledged again and shows up as "duplicates": 1 in the report.
    EXPECT_EQ(c.control("\x06\x15\x1b"), ACK) << "a repeat is acknowledged again";
    c.send(make_packet(2, bytes(image.begin() + 127, image.end())));
    EXPECT_EQ(c.control("\x06\x15\x1b"), ACK) << "packet 2 (with filler)";
    c.send(bytes{EOT, 0x01, 0xFE});
    EXPECT_EQ(c.control("\x06\x15"), ACK) << "end marker";
    // Another image follows.
    EXPECT_EQ(c.control("\x05"), ENQ);
    std::this_thread::sleep_for(100ms);
    c.send(bytes{ENQ});
    EXPECT_EQ(c.control("\x06"), ACK);
    // The second image is one byte at 0x100.
    start_image(c, 0x100, 1);
    c.send(make_packet(1, bytes{0x42}));
    EXPECT_EQ(c.control("\x06\x07\x15\x1b"), BEL);
    EXPECT_EQ(c.control("\x06\x15"), ACK);
    EXPECT_EQ(c.control("\x06\x15\x1b"), ACK);
    c.send(bytes{EOT, 0x01, 0xFE});
    EXPECT_EQ(c.control("\x06\x15"), ACK);
    c.send(bytes{ESC});
    EXPECT_TRUE(c.expect(":"));
    c.send("speed   96  0  \n\r\n\r");
    EXPECT_EQ(c.finish(), 0);

    const std::string flash = c.flash();
    // The flash file holds the whole 256 KiB flash.
    ASSERT_EQ(flash.size(), 256u * 1024);
    EXPECT_EQ(flash.substr(0x10000, 200), std::string(image.begin(), image.end()));
    // Packet 2 carries filler past the 200 bytes, but only 200 are written, so the next byte keeps
    // its erased value 0xFF.
    EXPECT_EQ(flash[0x10000 + 200], '\xFF') << "the filler is not written";
    EXPECT_EQ(flash[0x100], 0x42);
    const std::string report = c.report();
    for (const char* piece :
         {"\"program_name\": \"prog.com\"", "\"program_length\": 300", "\"ready\": \"ack\"",
          "{\"offset\": 65536, \"size\": 200, \"packets\": 2, \"written\": 200, \"ended\": true}",
          "\"duplicates\": 1", "\"erases\": 2", "\"end\": \"closing\"",
          "\"loader_end\": \"final-esc\"", "\"final_speed\": 9600"}) {
        EXPECT_NE(report.find(piece), std::string::npos) << piece << "\n" << report;
    }
}

// A busy loader (--busy-ms) is late with its start signal and with a later image's offset
// request, and with nothing else: a tool waits there without a limit.
TEST_F(Board, BusyLoaderAnswersLate) {
    using clock = std::chrono::steady_clock;
    // 1500 ms of busy time; only the start signal and the second offset request are held back by
    // it.
    board_client c(dir_, {"--busy-ms", "1500"});
    load_program(c, 300);
    to_speed_and_go(c);
    ASSERT_EQ(c.control("\x06\x15", 5000ms), ACK) << "ready";
    // The first offset request is not delayed.
    ASSERT_EQ(c.control("\x05"), ENQ) << "the first offset request comes at once";
    c.send(le32(0x100));
    ASSERT_EQ(c.control("\x06"), ACK);
    ASSERT_EQ(c.control("\x05"), ENQ);
    c.send(le32(1));
    ASSERT_EQ(c.control("\x06"), ACK);
    auto asked = clock::now();
    ASSERT_EQ(c.control("\x06", 5000ms), ACK) << "start signal";
    // 1400 ms rather than 1500 leaves room for timer jitter.
    EXPECT_GE(clock::now() - asked, 1400ms) << "the start signal came early";
    c.send(make_packet(1, bytes{0x42}));
    EXPECT_EQ(c.control("\x06\x07\x15\x1b"), BEL);
    EXPECT_EQ(c.control("\x06\x15"), ACK);
    EXPECT_EQ(c.control("\x06\x15\x1b"), ACK);
    c.send(bytes{EOT, 0x01, 0xFE});
    EXPECT_EQ(c.control("\x06\x15"), ACK);
    EXPECT_EQ(c.control("\x05"), ENQ) << "does another image follow";
    c.send(bytes{ENQ});
    EXPECT_EQ(c.control("\x06"), ACK);
    asked = clock::now();
    EXPECT_EQ(c.control("\x05", 5000ms), ENQ) << "the second offset request";
    // After the next-image ENQ is answered, the second offset request is held back by the same
    // busy time.
    EXPECT_GE(clock::now() - asked, 1400ms) << "the second offset request came early";
}

TEST_F(Board, ReceiverThatGivesUpKeepsAProgramOnlyAfterItsEot) {
    // The file is whole once its EOT is confirmed; a closing block that never
    // comes through does not undo that, a missing EOT does.
    struct give_up_case {
        const char* name;
        batch_end ends_at;
        const char* shows;
    };
    for (const auto& g :
         {give_up_case{"after_eot", batch_end::after_eot, "Loaded prog.com, 300 bytes\r\n:"},
          give_up_case{"before_eot", batch_end::before_eot, "Load failed\r\n:"}}) {
        // Each case gets its own directory and board.
        const fs::path dir = dir_ / g.name;
        fs::create_directories(dir);
        // A short idle limit, so the receiver gives up within the test's wait.
        board_client c(dir, {"--idle", "20"});
        load_program(c, 300, g.ends_at);
        // "Loaded" must appear once the EOT is confirmed; without it the load fails.
        EXPECT_TRUE(c.expect(g.shows, 15s)) << g.name << ": " << c.seen;
    }
}

TEST_F(Board, BadPacketsAreRefusedAndGapsAbort) {
    board_client c(dir_, {});
    load_program(c, 10);
    to_speed_and_go(c);
    ASSERT_EQ(c.control("\x06\x15", 5000ms), ACK);
    start_image(c, 0, 300);
    // A correct packet 1 of a 300-byte image, with one data bit flipped at index 60.
    bytes bad = make_packet(1, bytes(127, 1));
    bad[60] ^= 1;
    c.send(bad);
    EXPECT_EQ(c.control("\x06\x15\x1b\x07"), NAK) << "bad check value";
    // A packet cut short is refused only after the line stays quiet, so the wait is longer.
    c.send(bytes(100, 0x01)); // a packet cut short: refused after the gap
    EXPECT_EQ(c.control("\x06\x15\x1b\x07", 1000ms), NAK);
    // Packet 3 after packet 1 was refused leaves a gap in the sequence; the loader answers ESC,
    // not NAK.
    c.send(make_packet(3, bytes(127, 1)));
    EXPECT_EQ(c.control("\x06\x15\x1b\x07"), ESC) << "a sequence gap aborts";
}

struct fault_case {
    const char* name;
    std::vector<std::string> args;
    int ready;        // the loader's first control byte
    int first_answer; // to the first packet: first control byte (BEL for erase)
};

void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

class BoardFault : public Board, public ::testing::WithParamInterface<fault_case> {};

TEST_P(BoardFault, LoaderReaction) {
    const auto& f = GetParam();
    board_client c(dir_, f.args);
    load_program(c, 10);
    to_speed_and_go(c);
    // Any case that does not begin with ACK ends here, as the decline case does.
    ASSERT_EQ(c.control("\x06\x15", 5000ms), f.ready);
    if (f.ready != ACK) {
        return;
    }
    start_image(c, 0, 127);
    c.send(make_packet(1, bytes(127, 7)));
    // The answer is the first of these bytes to arrive. The silent_after case expects -1 when none
    // arrives within a second.
    int answer = c.control("\x06\x07\x15\x1b", 1000ms);
    if (answer == BEL && f.first_answer != BEL) {
        // A BEL not expected by the case is the normal erase. The erase ACK is read, then the
        // packet's answer. -2 marks a missing erase ACK and matches no case.
        answer = c.control("\x06\x15") == ACK ? c.control("\x06\x15\x1b", 1000ms) : -2;
    }
    EXPECT_EQ(answer, f.first_answer);
    // With a failing erase the BEL is followed by NAK, not ACK.
    if (f.first_answer == BEL) {
        EXPECT_EQ(c.control("\x06\x15"), NAK) << "failed erase";
    }
}

// The decline case ends at its NAK, so its first_answer of 0 is never compared.
INSTANTIATE_TEST_SUITE_P(
    Faults, BoardFault,
    ::testing::Values(fault_case{"none", {}, ACK, ACK},
                      fault_case{"decline", {"--decline"}, NAK, 0},
                      fault_case{"nak_packets", {"--nak-packets", "1"}, ACK, NAK},
                      fault_case{"esc_at", {"--esc-at", "1"}, ACK, ESC},
                      fault_case{"fail_erase", {"--fail-erase", "0"}, ACK, BEL},
                      fault_case{"silent_after", {"--silent-after", "0"}, ACK, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Board, MonitorFaults) {
    struct monitor_case {
        const char* name;
        std::vector<std::string> args;
        std::string shows;   // text after the first Enter
        std::string no_text; // text that must not come
    };
    for (const auto& m :
         {monitor_case{"no_prompt", {"--no-prompt"}, "", "Orlik"},
          monitor_case{"no_colon", {"--no-colon"}, "starting\r\n", ":"},
          monitor_case{"dls_no_number", {"--dls-no-number"}, "Segment: ----", "2000"}}) {
        const fs::path dir = dir_ / m.name;
        fs::create_directories(dir);
        // Each case runs its own board in its own directory.
        board_client c(dir, m.args);
        c.send("\n\r");
        // Only this case needs the prompt before it can send dls.
        if (m.name == std::string("dls_no_number")) {
            ASSERT_TRUE(c.expect(":"));
            c.send("dls\n\r");
        }
        if (!m.shows.empty()) {
            EXPECT_TRUE(c.expect(m.shows)) << m.name << ": " << c.seen;
        }
        // Waiting for quiet first gives any text that must not come time to arrive.
        c.quiet(500ms);
        // The text is searched only after the expected part. With no_prompt the expected part is
        // empty, so find gives 0 and "Orlik" must not appear anywhere.
        EXPECT_EQ(c.seen.find(m.no_text, c.seen.find(m.shows) + m.shows.size()), std::string::npos)
            << m.name << ": " << c.seen;
    }
}

TEST_F(Board, SpeedMismatchGarblesBothWays) {
    board_client c(dir_, {});
    c.send("\n\r");
    ASSERT_TRUE(c.expect(":"));
    // Quiet after the prompt, so the garbage that follows is not mixed with earlier text.
    c.quiet();
    // The board is at 9600; a command sent at 19200 arrives as garbage.
    c.set_speed(B19200);
    c.send("dls\n\r");
    c.quiet(500ms);
    // Back at 9600, the prompt must still come, and no command may have been taken.
    c.set_speed(B9600);
    c.send("\n\r");
    ASSERT_TRUE(c.expect(":"));
    EXPECT_EQ(c.seen.find("Segment"), std::string::npos) << "no command was understood";
    // The board at 115200 answers a 9600 client with garbage, never a control byte.
    c.send("speed 115 0\n\r");
    std::this_thread::sleep_for(100ms);
    c.send("\n\r\n\r"); // arrives garbled at the board: ignored
    c.quiet(300ms);
    // The client now matches the board, and the prompt must come again.
    c.set_speed(B115200);
    c.send("\n\r");
    EXPECT_TRUE(c.expect(":"));
    c.send("speed   96  0  \n\r");
    EXPECT_EQ(c.finish(), 0);
    // The report must count garbled bytes, so "garbled": 0 must not appear.
    EXPECT_EQ(c.report().find("\"garbled\": 0"), std::string::npos);
}

TEST_F(Board, YmodemReceiverTakesAFileFromSb) {
    const char* sb = "/usr/bin/sb";
    if (!fs::exists(sb)) {
        GTEST_SKIP() << "lrzsz's sb is not installed";
    }
    // 41000 bytes, well past a single YMODEM block, filled with a pattern that is not periodic
    // over a block.
    std::string program(41000, '\0');
    for (std::size_t i = 0; i < program.size(); ++i) {
        program[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    }
    test::write_file(dir_ / "loader.com", program);
    board_client c(dir_, {"--save-program", (dir_ / "received.bin").string()});
    c.send("\n\r");
    ASSERT_TRUE(c.expect(":"));
    c.send("yload 2000:0\n\r");
    // The echoed command must be seen before sb starts, so the echo does not reach sb as protocol
    // data.
    ASSERT_TRUE(c.expect("yload 2000:0\r\n"));
    // sb talks on its standard input and output; the test relays them to the
    // board's line so that sb's own terminal settings never touch the line.
    int to_sb[2], from_sb[2];
    // to_sb feeds sb's standard input, and from_sb carries its standard output.
    ASSERT_EQ(pipe(to_sb), 0);
    ASSERT_EQ(pipe(from_sb), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, sb gets the pipes as stdin and stdout, with stderr sent to /dev/null. It
        // runs from dir_ so it finds loader.com there.
        dup2(to_sb[0], 0);
        dup2(from_sb[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        chdir(dir_.c_str());
        execl(sb, "sb", "loader.com", static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit leaves the test's own state in the child untouched.
        _exit(127);
    }
    // The parent closes the ends it does not use, so sb's closed output reads as end of file.
    close(to_sb[0]);
    close(from_sb[1]);
    // sb may end while the board's last bytes are still being relayed to it: that
    // write must fail with EPIPE, not end the test program by SIGPIPE.
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    bool ended = false;
    // Two minutes at most for the whole transfer.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        // Only the first entry is polled; the count passed to poll is 1.
        struct pollfd fds[2] = {{from_sb[0], POLLIN, 0}, {-1, POLLIN, 0}};
        // The line is read through the client: one byte at a time keeps it simple.
        if (poll(fds, 1, 5) > 0) {
            char buf[512];
            const ssize_t n = ::read(from_sb[0], buf, sizeof buf);
            // End of file or an error on sb's output means sb has finished.
            if (n <= 0) {
                ended = true;
                break;
            }
            c.send(std::string(buf, static_cast<std::size_t>(n)));
        }
        // Every byte waiting on the line goes to sb and is also kept in seen, so the load message
        // can be found later.
        for (int b; (b = c.get(0ms)) >= 0;) {
            const char ch = static_cast<char>(b);
            c.seen.push_back(ch);
            // A write fails with EPIPE once sb has gone, and relaying stops.
            if (::write(to_sb[1], &ch, 1) != 1) {
                break;
            }
        }
    }
    int status = 0;
    // sb is killed in case it is still running, then reaped. All four pipe ends are closed and
    // SIGPIPE handling is restored.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(to_sb[1]);
    close(from_sb[0]);
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_TRUE(ended) << "sb did not finish";
    EXPECT_TRUE(c.expect("Loaded loader.com, 41000 bytes"));
    c.send("speed   96  0  \n\r");
    EXPECT_EQ(c.finish(), 0);
    // --save-program wrote what the board received; it must match the file sb sent, byte for byte.
    EXPECT_TRUE(test::read_file(dir_ / "received.bin") == program) << "the program differs";
}

} // namespace
