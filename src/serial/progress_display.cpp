/*
 * Turns the protocol's progress events into console output: each event goes to the next watcher
 * first, then a fixed line is printed before and after every image, and a tail redrawn in place
 * shows the percentage, the rate and the time left. Times come from the console's host clock. The
 * per-image counters reset at each image_begins, while transfer_started_ and done_before_ span the
 * whole file so the total estimate covers every image and the pauses between them; done_before_
 * grows only in image_ends, so each image_begins needs its image_ends for the totals to add up.
 */
#include "serial/progress_display.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace serial {

namespace {

constexpr double kibibyte = 1024.0;

// printf-style text, checked as the console's own messages are.
std::string format(const char* pattern, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 1, 2)));

// Formats into a 160-byte buffer; vsnprintf returns the length the whole text would need, so a
// longer text is cut to its first 159 characters, and an encoding error or an empty result gives
// an empty string.
std::string format(const char* pattern, ...) {
    char text[160];
    va_list args;
    va_start(args, pattern);
    const int length = std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    if (length <= 0) {
        return std::string();
    }
    return std::string(text, static_cast<std::size_t>(length) < sizeof text
                                 ? static_cast<std::size_t>(length)
                                 : sizeof text - 1);
}

} // namespace

std::string format_time_left(double seconds) {
    // Zero or negative seconds show as 0:00, and fractions round up: 59.1 s becomes 60 and shows
    // 1:00, and 3725.2 s becomes 3726 and shows 1:02:06.
    const auto whole = static_cast<unsigned long>(std::ceil(seconds > 0 ? seconds : 0));
    if (whole >= 3600) {
        return format("%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return format("%lu:%02lu", whole / 60, whole % 60);
}

double progress_display::seconds_since(clock::time_point from) const {
    return std::chrono::duration<double>(out_.host().now() - from).count();
}

std::string progress_display::image_name() const {
    return file_images_ > 0 ? format("Image %zu of %zu", image_, file_images_)
                            : format("Image %zu", image_);
}

void progress_display::start_line() {
    // The tail is cleared before a fixed line so the two never share a line; a line end is added
    // only when the console is in the middle of one.
    out_.set_tail("");
    if (!out_.at_line_start()) {
        out_.print("\n");
    }
}

void progress_display::loader_begins(std::uint32_t total) {
    loader_started_ = out_.host().now();
    next_.loader_begins(total);
}

void progress_display::loader_block(std::uint32_t acknowledged, std::uint32_t total) {
    next_.loader_block(acknowledged, total);
    // The time left extrapolates the mean time per acknowledged block: 10 s for 20 of 100 blocks
    // gives 10 / 20 × 80 = 40 s, shown as 0:40, and no block yet gives 0.
    const double elapsed = seconds_since(loader_started_);
    const double left = acknowledged > 0 ? elapsed / acknowledged *
                                               (total > acknowledged ? total - acknowledged : 0)
                                         : 0;
    out_.set_tail(
        format("  %u of %u blocks  %s left", acknowledged, total, format_time_left(left).c_str()));
}

void progress_display::loader_ready() {
    out_.set_tail("");
    next_.loader_ready();
}

void progress_display::image_begins(std::uint32_t offset, std::uint32_t size) {
    next_.image_begins(offset, size);
    ++image_;
    offset_ = offset;
    size_ = size;
    acknowledged_ = 0;
    drawn_ = false;
    image_started_ = out_.host().now();
    // The transfer's start is the first image's start only, so the whole file's rate includes the
    // gaps between images.
    if (!transfer_begun_) {
        transfer_begun_ = true;
        transfer_started_ = image_started_;
    }
    start_line();
    out_.print("%s: %u bytes at 0x%06X\n", image_name().c_str(), size, offset);
}

void progress_display::image_bytes(std::uint64_t acknowledged) {
    next_.image_bytes(acknowledged);
    acknowledged_ = acknowledged;
    const clock::time_point now = out_.host().now();
    // The tail is redrawn at most once per redraw_interval, except for an image's first draw and
    // the draw at its last byte, so a finished image always shows its final figures.
    if (drawn_ && now - last_drawn_ < redraw_interval && acknowledged < size_) {
        return;
    }
    drawn_ = true;
    last_drawn_ = now;
    const double elapsed = seconds_since(image_started_);
    const double rate = elapsed > 0 ? static_cast<double>(acknowledged) / elapsed : 0; // bytes/s
    // 5000 of 20000 bytes gives 25; an image of size 0 shows 100.
    const unsigned percent = size_ > 0 ? static_cast<unsigned>(acknowledged * 100 / size_) : 100;
    if (rate <= 0) {
        out_.set_tail(format("  %3u%%", percent));
        return;
    }
    const double image_left = static_cast<double>(size_ - acknowledged) / rate;
    std::string text = format("  %3u%%  %.1f KiB/s  %s left", percent, rate / kibibyte,
                              format_time_left(image_left).c_str());
    // The whole file's time left at the rate of the transfer so far, its pauses included.
    const std::uint64_t done = done_before_ + acknowledged;
    const double overall = seconds_since(transfer_started_);
    // Example: 250000 of 1000000 file bytes done 50 s after the first image began is 5000 bytes/s,
    // leaving 750000 / 5000 = 150 s, shown as "(total 2:30)".
    if (file_bytes_ >= done && overall > 0 && done > 0) {
        const double file_left =
            static_cast<double>(file_bytes_ - done) / (static_cast<double>(done) / overall);
        text += " (total " + format_time_left(file_left) + ")";
    }
    out_.set_tail(text);
}

void progress_display::image_ends(bool complete) {
    next_.image_ends(complete);
    const double elapsed = seconds_since(image_started_);
    const std::string rate =
        elapsed > 0
            ? format(" (%.1f KiB/s)", static_cast<double>(acknowledged_) / kibibyte / elapsed)
            : std::string();
    // Under a second the time keeps two decimals: a small image is not "written in 0.0 s".
    const std::string time = format(elapsed < 1 ? "%.2f s" : "%.1f s", elapsed);
    start_line();
    if (complete) {
        out_.print("%s: %u bytes at 0x%06X written in %s%s\n", image_name().c_str(), size_, offset_,
                   time.c_str(), rate.c_str());
    } else {
        out_.print("%s: %llu of %u bytes at 0x%06X acknowledged in %s%s, not complete\n",
                   image_name().c_str(), static_cast<unsigned long long>(acknowledged_), size_,
                   offset_, time.c_str(), rate.c_str());
    }
    // The image's acknowledged bytes join those of the earlier images, so the next image's total
    // estimate counts them as done.
    done_before_ += acknowledged_;
}

} // namespace serial
