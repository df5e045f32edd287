// The events' queue for descriptors without a timed write (Windows): a reader that stops
// reading never holds up the caller, lines are written whole or left out whole, the last line
// waits a bounded time for the reader, and the queue ends its thread when closed, even with a
// write held up by the reader.
#include "platform/line_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::line_queue;
using platform::write_outcome;

// A reader behind the sink: it takes the lines while open, holds every write while closed, and
// a cancel ends a held write as failed, as a cancelled WriteFile does.
struct reader {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool cancelled = false;
    bool gone = false;
    std::string taken;
    int cancels = 0;

    line_queue::sink sink() {
        return [this](const char* text, std::size_t length) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return open || cancelled; });
            if (cancelled || gone) {
                return false;
            }
            taken.append(text, length);
            return true;
        };
    }
    line_queue::canceller canceller() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
            ++cancels;
            changed.notify_all();
        };
    }
    void set_open(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        open = value;
        changed.notify_all();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }
};

std::string line(int number) {
    return "{\"n\":" + std::to_string(number) + "}\n"; // 9 bytes for 10..99
}

TEST(EventsQueue, ReaderThatKeepsUpGetsEveryLineInOrder) {
    reader r;
    std::string expected;
    {
        line_queue queue(1024, r.sink(), r.canceller());
        for (int n = 10; n < 60; ++n) {
            expected += line(n);
            EXPECT_EQ(queue.push(line(n).data(), line(n).size(), 0), write_outcome::written);
        }
        // The last line waits until it, and every line before it, has been written.
        EXPECT_EQ(queue.push("last\n", 5, 2000), write_outcome::written);
        expected += "last\n";
        EXPECT_EQ(r.text(), expected);
    }
}

// A reader that stops: the caller goes on, the lines beyond the queue's room are left out whole,
// and what the reader gets later is whole lines in order.
TEST(EventsQueue, StoppedReaderLosesWholeLinesWithoutHoldingTheCaller) {
    reader r;
    r.set_open(false);
    line_queue queue(45, r.sink(), r.canceller()); // five lines of 9 bytes
    int skipped = 0;
    std::string queued;
    for (int n = 10; n < 30; ++n) {
        const write_outcome outcome = queue.push(line(n).data(), line(n).size(), 0);
        if (outcome == write_outcome::skipped) {
            ++skipped;
        } else {
            EXPECT_EQ(outcome, write_outcome::written);
            queued += line(n);
        }
    }
    EXPECT_EQ(skipped, 15);
    EXPECT_EQ(queued, line(10) + line(11) + line(12) + line(13) + line(14));
    // The reader reads again: the last line, waited for, comes after the queued ones.
    r.set_open(true);
    EXPECT_EQ(queue.push("last\n", 5, 5000), write_outcome::written);
    EXPECT_EQ(r.text(), queued + "last\n");
}

// The last line waits for a reader that reads again within its time.
TEST(EventsQueue, LastLineWaitsForAReaderThatReadsAgain) {
    reader r;
    r.set_open(false);
    line_queue queue(9, r.sink(), r.canceller());
    EXPECT_EQ(queue.push(line(10).data(), 9, 0), write_outcome::written);
    EXPECT_EQ(queue.push(line(11).data(), 9, 0), write_outcome::skipped) << "the queue is full";
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        r.set_open(true);
    });
    EXPECT_EQ(queue.push("last\n", 5, 10000), write_outcome::written);
    later.join();
    EXPECT_EQ(r.text(), line(10) + "last\n");
}

// A reader that never reads again: the last line gives up after its time, and closing the queue
// cancels the write the reader holds, so that the thread ends and the process goes on.
TEST(EventsQueue, LastLineGivesUpAndTheQueueClosesOverAHeldWrite) {
    reader r;
    r.set_open(false);
    {
        line_queue queue(64, r.sink(), r.canceller());
        EXPECT_EQ(queue.push(line(10).data(), 9, 0), write_outcome::written);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(queue.push("last\n", 5, 200), write_outcome::skipped);
        EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms) << "the line did not wait";
    }
    EXPECT_GE(r.cancels, 1);
    EXPECT_EQ(r.text(), "");
}

// A reader that has gone: the write fails, and every later line fails at once.
TEST(EventsQueue, GoneReaderFailsTheLinesAfter) {
    reader r;
    r.gone = true;
    line_queue queue(1024, r.sink(), r.canceller());
    EXPECT_EQ(queue.push("last\n", 5, 5000), write_outcome::failed);
    EXPECT_EQ(queue.push(line(10).data(), 9, 0), write_outcome::failed);
}

} // namespace
