// A small client of the simulated board's line, of its own (not the tool): raw termios, timed
// reads, and the steps of the board's dialogue as the tests drive it.
#pragma once

#include "checks.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sim_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t SOH = 0x01, EOT = 0x04, ENQ = 0x05, ACK = 0x06, BEL = 0x07,
                              NAK = 0x15, ESC = 0x1B;

// A 32-bit value as the loader takes it, least significant byte first.
inline bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline bytes make_packet(std::uint8_t number, const bytes& data) {
    bytes p(132, 0xFF);
    p[0] = SOH;
    p[1] = number;
    p[2] = static_cast<std::uint8_t>(255 - number);
    std::copy(data.begin(), data.end(), p.begin() + 3);
    const std::uint16_t check = sim::packet_check(p.data(), 130);
    p[130] = static_cast<std::uint8_t>(check & 0xFF);
    p[131] = static_cast<std::uint8_t>(check >> 8);
    return p;
}

inline bytes make_block(std::uint8_t number, const bytes& data) {
    bytes b(133, 0);
    b[0] = SOH;
    b[1] = number;
    b[2] = static_cast<std::uint8_t>(255 - number);
    std::copy(data.begin(), data.end(), b.begin() + 3);
    const std::uint16_t crc = sim::crc16_xmodem(b.data() + 3, 128);
    b[131] = static_cast<std::uint8_t>(crc >> 8);
    b[132] = static_cast<std::uint8_t>(crc & 0xFF);
    return b;
}

// A small client on the simulated board's line: raw termios, timed reads.
class board_client {
  public:
    board_client(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
        std::vector<std::string> all = {"--link",       (dir / "line").string(),
                                        "--flash",      (dir / "flash.bin").string(),
                                        "--report",     (dir / "report.json").string(),
                                        "--idle",       "3",
                                        "--timeout",    "60",
                                        "--flash-size", "256k"};
        all.insert(all.end(), args.begin(), args.end());
        board_ = std::make_unique<test::child>(ORLIK_SIM, all, (dir / "board.txt").string());
        EXPECT_TRUE(test::wait_for_path(dir / "line", 5s));
        fd_ = open((dir / "line").c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd_, 0);
        set_speed(B9600);
    }
    ~board_client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    void set_speed(speed_t speed) {
        struct termios tio {};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    void send(const bytes& b) {
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void send(const std::string& s) { send(bytes(s.begin(), s.end())); }

    // The next byte, or -1 after the time-out.
    int get(std::chrono::milliseconds limit = 3000ms) {
        struct pollfd pfd {
            fd_, POLLIN, 0
        };
        if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) {
            return -1;
        }
        std::uint8_t b;
        return ::read(fd_, &b, 1) == 1 ? b : -1;
    }
    // Reads until the text has come; everything read is kept in seen.
    bool expect(const std::string& text, std::chrono::milliseconds limit = 3000ms) {
        // Each expectation looks only at what came after the previous match.
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t at;
        while ((at = seen.find(text, matched_)) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            const int b = get(100ms);
            if (b >= 0) {
                seen.push_back(static_cast<char>(b));
            }
        }
        matched_ = at + text.size();
        return true;
    }
    // Skips text up to the next control byte among wanted.
    int control(const std::string& wanted, std::chrono::milliseconds limit = 3000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const int b = get(100ms);
            if (b >= 0 && wanted.find(static_cast<char>(b)) != std::string::npos) {
                return b;
            }
        }
        return -1;
    }
    void quiet(std::chrono::milliseconds gap = 150ms) {
        while (get(gap) >= 0) {
        }
    }
    // The protocol's control bytes (EOT ENQ ACK BEL NAK ESC) among everything that comes
    // until the line has been quiet for gap.
    std::string controls(std::chrono::milliseconds gap = 250ms) {
        std::string out;
        for (int b; (b = get(gap)) >= 0;) {
            seen.push_back(static_cast<char>(b));
            if (std::string("\x04\x05\x06\x07\x15\x1b").find(static_cast<char>(b)) !=
                std::string::npos) {
                out.push_back(static_cast<char>(b));
            }
        }
        return out;
    }
    // True when the line fails the way a vanished device does (a hang-up, or a read that
    // fails) within the time given, as a port's reader sees it.
    bool hung_up_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd pfd {
                fd_, POLLIN, 0
            };
            if (poll(&pfd, 1, 50) > 0) {
                if ((pfd.revents & (POLLHUP | POLLERR)) != 0) {
                    return true;
                }
                std::uint8_t b;
                if (::read(fd_, &b, 1) < 0) {
                    return true;
                }
            }
        }
        return false;
    }
    int fd() const { return fd_; }
    // The board's exit code, or -1 when it did not end in time; the line stays open.
    int board_exit(std::chrono::seconds limit) { return board_->wait(limit); }
    std::string board_output() const { return test::read_file(dir_ / "board.txt"); }
    int finish() {
        close(fd_);
        fd_ = -1;
        return board_->wait(30s);
    }
    std::string report() const { return test::read_file(dir_ / "report.json"); }
    std::string flash() const { return test::read_file(dir_ / "flash.bin"); }

    std::string seen;

  private:
    fs::path dir_;
    std::unique_ptr<test::child> board_;
    int fd_ = -1;
    std::size_t matched_ = 0;
};

class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder all the same.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("orlik-sim-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // The monitor dialogue up to a loaded program of program_size bytes.
    // ends_at: how far the batch goes (a receiver that stops hearing from the
    // sender gives up after about 10 s).
    enum class batch_end { closed, after_eot, before_eot };
    static void load_program(board_client& c, std::size_t program_size,
                             batch_end ends_at = batch_end::closed) {
        c.send("\n\r\n\r");
        ASSERT_TRUE(c.expect(":"));
        c.quiet();
        c.send("dls\n\r");
        ASSERT_TRUE(c.expect("Segment: 2000\r\n"));
        c.quiet();
        c.send("yload 2000:0\n\r");
        ASSERT_EQ(c.control("C"), 'C');
        bytes header(128, 0);
        const std::string fields = std::string("prog.com") + '\0' + std::to_string(program_size);
        std::copy(fields.begin(), fields.end(), header.begin());
        c.send(make_block(0, header));
        ASSERT_EQ(c.control("\x06\x15"), ACK);
        ASSERT_EQ(c.get(), 'C');
        for (std::size_t sent = 0, n = 1; sent < program_size; sent += 128, ++n) {
            bytes data(128, 0x1A);
            for (std::size_t i = 0; i < 128 && sent + i < program_size; ++i) {
                data[i] = static_cast<std::uint8_t>(sent + i);
            }
            c.send(make_block(static_cast<std::uint8_t>(n), data));
            ASSERT_EQ(c.control("\x06\x15"), ACK) << "block " << n;
        }
        if (ends_at == batch_end::before_eot) {
            return;
        }
        c.send(bytes{EOT});
        ASSERT_EQ(c.control("\x06\x15"), NAK) << "the first EOT is refused";
        c.send(bytes{EOT});
        ASSERT_EQ(c.control("\x06\x15"), ACK);
        ASSERT_EQ(c.get(), 'C');
        if (ends_at == batch_end::after_eot) {
            return;
        }
        c.send(make_block(0, bytes(128, 0)));
        ASSERT_EQ(c.control("\x06\x15"), ACK);
        ASSERT_TRUE(c.expect(":"));
    }

    static void to_speed_and_go(board_client& c) {
        c.send("speed 115 0\n\r\n\r");
        std::this_thread::sleep_for(100ms);
        c.set_speed(B115200);
        c.quiet();
        c.send("g 2000:0\n\r");
    }

    // The offset and size requests and the start signal.
    static void start_image(board_client& c, std::uint32_t offset, std::uint32_t size) {
        ASSERT_EQ(c.control("\x05"), ENQ);
        c.send(le32(offset));
        ASSERT_EQ(c.control("\x06"), ACK);
        ASSERT_EQ(c.control("\x05"), ENQ);
        c.send(le32(size));
        ASSERT_EQ(c.control("\x06"), ACK);
        ASSERT_EQ(c.control("\x06"), ACK) << "start signal";
    }

    fs::path dir_;
};

} // namespace sim_test
