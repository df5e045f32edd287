// POSIX implementation of the platform layer: termios serial ports (real UARTs,
// USB adapters, pseudo-terminals), the console, pauses and the key wait.
#include "platform/platform.h"
#include "platform/port_name.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace platform {

const long read_aborted_error = EINTR;

namespace {

using clock = std::chrono::steady_clock;

volatile std::sig_atomic_t pending_signal = 0;

// What has to be undone on every way out, signals included: the exclusive use of
// the port (TIOCEXCL outlives the process where another holder keeps the device
// open, as a pseudo-terminal's other end does) and the console's terminal mode
// during a key wait.
volatile int exclusive_fd = -1;
volatile std::sig_atomic_t console_mode_saved = 0;
struct termios console_mode;

void release_exclusive() {
    if (exclusive_fd >= 0) {
        ioctl(exclusive_fd, TIOCNXCL);
    }
}

// A USB serial adapter holds received bytes until its latency timer runs out (16 ms
// on many FTDI chips), and the loader's every answer is one byte the tool waits
// for. Where the driver knows low latency, the port asks for it while it is open;
// its own flags are put back on every way out, as the exclusive flag is.
volatile int low_latency_fd = -1;
#ifdef __linux__
struct serial_struct serial_saved;

void ask_low_latency(int fd) {
    struct serial_struct serial {};
    // Pseudo-terminals and some drivers have no such settings (ENOTTY, EINVAL).
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    serial_saved = serial;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0) {
        low_latency_fd = fd;
    }
}

void restore_serial_flags() {
    if (low_latency_fd >= 0) {
        ioctl(low_latency_fd, TIOCSSERIAL, &serial_saved);
    }
}
#else
void ask_low_latency(int) {}
void restore_serial_flags() {}
#endif

void restore_console() {
    if (console_mode_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &console_mode);
    }
}

void release_at_exit() {
    restore_console();
    restore_serial_flags();
    release_exclusive();
}

// The clean-up after a signal (the final ESC, the closing command, 9600 baud, the console, the
// record, the final event) takes a fraction of a second; where something in it hangs (a port
// that takes no bytes, a console nobody reads), the process ends by the signal once this time
// has passed since the first one.
constexpr int cleanup_bound_ms = 2000;

// Ends the process by the signal it got: the default action, raised again, so that the parent
// (a shell running a chain of commands) sees it ended by that signal.
void raise_default(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), signal_number);
    _exit(128 + signal_number);
}

void on_cleanup_overdue(int) {
    restore_console();
    restore_serial_flags();
    release_exclusive();
    raise_default(pending_signal != 0 ? pending_signal : SIGTERM);
}

void on_signal(int signal_number) {
    // A second signal while the run is winding down is noted and changes nothing: the
    // clean-up goes on, bounded by the timer the first one started.
    if (pending_signal != 0) {
        return;
    }
    pending_signal = signal_number;
    restore_console();
    struct itimerval bound {};
    bound.it_value.tv_sec = cleanup_bound_ms / 1000;
    bound.it_value.tv_usec = (cleanup_bound_ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &bound, nullptr);
}

void install_handlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    std::atexit(release_at_exit);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked poll or read returns with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    struct sigaction overdue {};
    overdue.sa_handler = on_cleanup_overdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, nullptr);
    // A write past the file size limit (ulimit -f) fails with EFBIG instead of ending the run,
    // so that a run log that cannot take the record is said.
    signal(SIGXFSZ, SIG_IGN);
    // A watcher that stops reading the events descriptor must not end the run: its writes
    // fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
}

struct speed_entry {
    std::uint32_t baud;
    speed_t code;
};

constexpr speed_entry speeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
};

bool speed_code(std::uint32_t baud, speed_t& code) {
    for (const auto& entry : speeds) {
        if (entry.baud == baud) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

std::uint32_t speed_baud(speed_t code) {
    for (const auto& entry : speeds) {
        if (entry.code == code) {
            return entry.baud;
        }
    }
    return 0;
}

class posix_port final : public serial_port {
  public:
    explicit posix_port(int fd) : fd_(fd) {}
    ~posix_port() override {
        if (low_latency_fd == fd_) {
            restore_serial_flags();
            low_latency_fd = -1;
        }
        ioctl(fd_, TIOCNXCL);
        if (exclusive_fd == fd_) {
            exclusive_fd = -1;
        }
        close(fd_);
    }
    posix_port(const posix_port&) = delete;
    posix_port& operator=(const posix_port&) = delete;

    bool get_state(comm_state& state) override {
        if (tcgetattr(fd_, &tio_) != 0) {
            return fail();
        }
        have_tio_ = true;
        state.baud_rate = speed_baud(cfgetospeed(&tio_));
        switch (tio_.c_cflag & CSIZE) {
        case CS5:
            state.byte_size = 5;
            break;
        case CS6:
            state.byte_size = 6;
            break;
        case CS7:
            state.byte_size = 7;
            break;
        default:
            state.byte_size = 8;
            break;
        }
        state.parity = (tio_.c_cflag & PARENB) ? ((tio_.c_cflag & PARODD) ? 1 : 2) : no_parity;
        state.stop_bits = (tio_.c_cflag & CSTOPB) ? 2 : one_stop_bit;
        state.discard_null = false; // termios has no such filter; null bytes are always delivered
        return true;
    }

    bool set_state(const comm_state& state) override {
        if (!have_tio_ && tcgetattr(fd_, &tio_) != 0) {
            return fail();
        }
        speed_t code;
        if (!speed_code(state.baud_rate, code) || state.byte_size != 8 ||
            state.parity != no_parity || state.stop_bits != one_stop_bit || state.discard_null) {
            error_ = EINVAL;
            return false;
        }
        struct termios tio = tio_;
        // A fully transparent line: every byte value passes both ways unchanged.
        // No canonical input, echo, CR/LF translation, software flow control,
        // signals from received bytes, parity checking or marking.
        tio.c_iflag &=
            ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                   IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &=
            ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        // CLOCAL: the board's three-wire line has no modem lines to wait for.
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        // Reads never block in the driver; poll() gives the time-out.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        cfsetispeed(&tio, code);
        cfsetospeed(&tio, code);
        // TCSADRAIN: bytes still queued leave at the old speed before the switch.
        if (tcsetattr(fd_, TCSADRAIN, &tio) != 0) {
            return fail();
        }
        tio_ = tio;
        baud_ = state.baud_rate;
        return true;
    }

    bool get_timeouts(comm_timeouts& timeouts) override {
        timeouts = timeouts_;
        return true;
    }

    bool set_timeouts(const comm_timeouts& timeouts) override {
        timeouts_ = timeouts;
        return true;
    }

    bool read(std::uint8_t& byte, std::uint32_t& count) override {
        count = 0;
        if (pending_signal != 0) {
            error_ = EINTR;
            return false;
        }
        if (gone_) {
            return hung_up();
        }
        const int wait = read_wait_ms();
        struct pollfd pfd {
            fd_, POLLIN, 0
        };
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0) {
            return fail();
        }
        if (ready == 0) {
            return true;
        }
        if (!(pfd.revents & POLLIN)) {
            // Hang-up or error without data: the far end has gone.
            return hung_up();
        }
        const ssize_t got = ::read(fd_, &byte, 1);
        if (got == 1) {
            count = 1;
            return true;
        }
        if (got < 0 && errno == EAGAIN) {
            return true;
        }
        if (got == 0 && !(pfd.revents & (POLLHUP | POLLERR))) {
            return true;
        }
        // The other end has hung up (a pulled adapter, a pseudo-terminal whose master has
        // gone).
        if (got == 0) {
            return hung_up();
        }
        return fail();
    }

    bool write(const std::uint8_t* data, std::uint32_t length, std::uint32_t& written) override {
        written = 0;
        const auto start = clock::now();
        while (written < length) {
            const ssize_t put = ::write(fd_, data + written, length - written);
            if (put > 0) {
                written += static_cast<std::uint32_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR && pending_signal == 0) {
                continue;
            }
            if (put < 0 && errno == EAGAIN) {
                struct pollfd pfd {
                    fd_, POLLOUT, 0
                };
                poll(&pfd, 1, 100);
                continue;
            }
            return fail();
        }
        // The bytes leave the port one after another; remember when the last one will have gone.
        sent_by_ = std::max(sent_by_, start) + wire_time(length, baud_);
        return true;
    }

    void wait_sent() override {
        // A real UART's driver returns from tcdrain when the last bit has gone; a
        // pseudo-terminal or a USB adapter returns early, so the time on the wire
        // is also accounted from the speed.
        tcdrain(fd_);
        const auto now = clock::now();
        // Also after a signal: the final bytes of an interrupted run must have
        // left before the port changes speed.
        if (sent_by_ > now) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(sent_by_ - now);
            struct timespec ts {
                static_cast<std::time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)
            };
            nanosleep(&ts, nullptr);
        }
    }

    void purge() override {
        tcflush(fd_, TCIOFLUSH);
        sent_by_ = clock::now();
    }

    long last_error() const override { return error_; }
    bool gone() const override { return gone_; }

    std::uint32_t queued_input() override {
        int queued = 0;
        return ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::uint32_t>(queued)
                                                                : 0;
    }

    bool set_dtr(bool set) override { return modem_line(TIOCM_DTR, set); }
    bool set_rts(bool set) override { return modem_line(TIOCM_RTS, set); }
    bool set_break(bool on) override {
        return ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 ? true : fail();
    }

  private:
    // Sets or clears one modem control line, the others left as they are.
    bool modem_line(int line, bool set) {
        return ioctl(fd_, set ? TIOCMBIS : TIOCMBIC, &line) == 0 ? true : fail();
    }

    // A device that went away fails with these; a signal or a full buffer does not.
    static bool is_gone_error(int error) {
        return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
    }

    bool fail() {
        error_ = errno;
        if (is_gone_error(errno)) {
            gone_ = true;
        }
        return false;
    }

    // The line was hung up: the far end has gone.
    bool hung_up() {
        error_ = EIO;
        gone_ = true;
        return false;
    }

    // The one-byte read's time-out: with the Win32 meaning of the fields, no
    // time-out at all (all zero) waits for a byte without end.
    int read_wait_ms() const {
        const std::uint64_t total = static_cast<std::uint64_t>(timeouts_.read_total_multiplier) +
                                    timeouts_.read_total_constant;
        if (total == 0) {
            return timeouts_.read_interval == 0xFFFFFFFFu ? 0 : -1;
        }
        return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
    }

    int fd_;
    long error_ = 0;
    bool gone_ = false;
    struct termios tio_ {};
    bool have_tio_ = false;
    std::uint32_t baud_ = 0;
    comm_timeouts timeouts_{};
    clock::time_point sent_by_{};
};

// The kind of failure an error number of the open stands for.
open_outcome failure_kind(int error) {
    switch (error) {
    case EACCES:
        return open_outcome::permission;
    case EBUSY:
        return open_outcome::busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return open_outcome::missing;
    default:
        return open_outcome::other;
    }
}

open_report refused(std::string device, int error) {
    open_report report;
    report.outcome = failure_kind(error);
    report.device = std::move(device);
    report.error = error;
    report.message = std::strerror(error);
    return report;
}

class posix_host final : public host {
  public:
    posix_host() {
        install_handlers();
#ifdef __linux__
        // Pauses end close to their time: the reply window of a packet opens
        // when its last byte has left, and 50 us of default slack per sleep is
        // 0.4 % of a packet at 115200 baud.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
    }

    open_report open_port(const char* name) override {
        std::string path = port_device(name);
        // Non-blocking, so that the open does not wait for modem lines; CLOCAL is
        // set before the descriptor becomes blocking again.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            return refused(std::move(path), error);
        }
        int error = 0;
        bool exclusive = false;
        struct termios tio;
        if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
            error = ENOTTY;
        } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? EBUSY : errno;
        } else if (ioctl(fd, TIOCEXCL) != 0) {
            error = errno;
        } else {
            exclusive = true;
            tio.c_cflag |= CLOCAL;
            if (tcsetattr(fd, TCSANOW, &tio) != 0 ||
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            // The exclusive flag belongs to the terminal, not to this
            // descriptor: clear it only where this open set it, never a
            // holder's that refused us.
            if (exclusive) {
                ioctl(fd, TIOCNXCL);
            }
            close(fd);
            return refused(std::move(path), error);
        }
        exclusive_fd = fd;
        ask_low_latency(fd);
        open_report report = opened(std::make_unique<posix_port>(fd));
        report.device = std::move(path);
        return report;
    }

    void console_write(const char* text, std::size_t length) override {
        while (length > 0) {
            const ssize_t put = ::write(STDOUT_FILENO, text, length);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return;
            }
            text += put;
            length -= static_cast<std::size_t>(put);
        }
    }

    bool console_is_terminal() const override {
        return isatty(STDOUT_FILENO) == 1;
    }

    // A terminal that does not tell its size (a new pseudo-terminal says 0) is taken as 80 wide.
    int console_columns() const override {
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            return size.ws_col;
        }
        return 80;
    }

    void pause_ms(std::uint32_t milliseconds) override {
        struct timespec ts {
            static_cast<std::time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1'000'000
        };
        while (pending_signal == 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }

    void hold_ms(std::uint32_t milliseconds) override {
        const auto until = clock::now() + std::chrono::milliseconds(milliseconds);
        for (auto now = clock::now(); now < until; now = clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
            struct timespec ts {
                static_cast<std::time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)
            };
            nanosleep(&ts, nullptr);
        }
    }

    void wait_key() override {
        if (pending_signal != 0) {
            return;
        }
        std::fflush(stdout);
        unsigned char key;
        if (!isatty(STDIN_FILENO)) {
            // No keyboard: one byte of the input, or its end, stands for the key.
            while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR && pending_signal == 0) {
            }
            return;
        }
        if (tcgetattr(STDIN_FILENO, &console_mode) != 0) {
            return;
        }
        struct termios raw = console_mode;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        console_mode_saved = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR && pending_signal == 0) {
        }
        restore_console();
        console_mode_saved = 0;
    }

    int interrupted() const override {
        return pending_signal;
    }

    bool keyboard_is_terminal() const override {
        return isatty(STDIN_FILENO) == 1;
    }

    std::string environment(const char* name) const override {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }
};

} // namespace

// "COMn" (also written "\\\\.\\COMn", in any case) names the n-th serial port, /dev/ttyS(n-1);
// any other name is a path used as given.
std::string port_device(const char* name) {
    const unsigned long number = com_number(name);
    return number != 0 ? "/dev/ttyS" + std::to_string(number - 1) : std::string(name);
}

std::string host::error_text(long error) const {
    return std::strerror(static_cast<int>(error));
}

bool descriptor_is_open(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

bool descriptor_is_writable(int fd) {
    if (fd < 0) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so the lowest free number is this one.
        const int null_device = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            dup2(null_device, fd);
            close(null_device);
        }
    }
}

bool path_exists(const char* path) {
    return access(path, F_OK) == 0;
}

std::string host_name() {
    // POSIX leaves the name unterminated when it fills the buffer: the last byte stays 0.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

void end_by_signal(int signal_number) {
    if (signal_number <= 0) {
        return;
    }
    std::fflush(nullptr);
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    release_at_exit();
    raise_default(signal_number);
}

log_open_outcome open_log(const char* path, int& fd) {
    // Non-blocking, so that a FIFO with no reader is refused at once instead of holding the
    // open for ever; the descriptor then blocks again, so that the record goes whole.
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno == ENXIO ? log_open_outcome::no_reader : log_open_outcome::failed;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        errno = error;
        return log_open_outcome::failed;
    }
    return log_open_outcome::opened;
}

bool log_ends_torn(int fd, const char* path) {
    struct stat facts {};
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size == 0) {
        return false;
    }
    // The log is open for writing only; its last byte is read through a descriptor of its own.
    const int reader = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) {
        return false;
    }
    char last = '\n';
    const bool torn = ::pread(reader, &last, 1, facts.st_size - 1) == 1 && last != '\n';
    ::close(reader);
    return torn;
}

bool write_whole(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_descriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

host& native_host() {
    static posix_host instance;
    return instance;
}

} // namespace platform
