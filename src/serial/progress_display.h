// What the operator sees of the progress beyond the protocol's own marks and counter: a line
// before and after each image (size, offset, time, effective rate), on a terminal and in files
// alike; and on a terminal, after the counter, the image's percentage, the rate and the time
// left for the image and the whole file, and during the loader upload the blocks sent and the
// time left. It watches the protocol steps as any progress watcher does and passes every event
// on to the next watcher (the events stream), so the protocol code never formats a rate.
#pragma once

#include "serial/console.h"
#include "serial/progress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace serial {

class progress_display final : public progress {
  public:
    progress_display(console& out, progress& next) : out_(out), next_(next) {}
    ~progress_display() override { out_.set_tail(""); }
    progress_display(const progress_display&) = delete;
    progress_display& operator=(const progress_display&) = delete;

    // The data file's images and their bytes, as its checks counted them.
    void set_file(std::size_t images, std::uint64_t bytes) {
        file_images_ = images;
        file_bytes_ = bytes;
    }

    void loader_begins(std::uint32_t total) override;
    void loader_block(std::uint32_t acknowledged, std::uint32_t total) override;
    void loader_ready() override;
    void image_begins(std::uint32_t offset, std::uint32_t size) override;
    void image_bytes(std::uint64_t acknowledged) override;
    void erase(std::uint32_t erases) override { next_.erase(erases); }
    void end_marker(bool acknowledged) override { next_.end_marker(acknowledged); }
    void image_ends(bool complete) override;

    // The tail's shortest time between two redraws: often enough to be updated every second.
    static constexpr std::chrono::milliseconds redraw_interval{200};

  private:
    using clock = std::chrono::steady_clock;
    double seconds_since(clock::time_point from) const;
    // "Image K of N" (the data file's own count), the image counted from 1.
    std::string image_name() const;
    void start_line();

    console& out_;
    progress& next_;
    std::size_t file_images_ = 0;
    std::uint64_t file_bytes_ = 0;

    clock::time_point loader_started_{};
    clock::time_point transfer_started_{};
    clock::time_point image_started_{};
    clock::time_point last_drawn_{};
    bool transfer_begun_ = false;
    bool drawn_ = false;
    std::size_t image_ = 0; // the image under way, from 1
    std::uint32_t offset_ = 0;
    std::uint32_t size_ = 0;
    std::uint64_t acknowledged_ = 0; // of the image under way
    std::uint64_t done_before_ = 0;  // bytes acknowledged in the images before it
};

// "m:ss" (or "h:mm:ss") for whole seconds, rounded up.
std::string format_time_left(double seconds);

} // namespace serial
