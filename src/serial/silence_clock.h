// The silence clock of a wait that only the board ends (the prompt once the monitor talks, the
// loader's ready byte, its requests): such a wait has no budget of its own, it ends when the
// board answers or has been silent for the whole limit.
#pragma once

#include "serial/console.h"

#include <chrono>
#include <cstdint>

namespace serial {

// The silence limit of a wait that the board alone ends, however long it takes.
inline constexpr std::uint32_t no_silence_limit = 0;

// The limit, what is awaited (the words of the notice line), when the board was last heard,
// and whether the notice was given. The caller makes one for each such wait and passes it to
// every poll of that wait; each byte from the board restarts it. It lives with its wait, not in
// the link, so two waits never change each other's clock.
class silence_clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    // limit_s: the longest silence in seconds, or no_silence_limit. awaited: what is waited for, as
    // the notice line names it ("the loader's ready byte"). started: the host's time now.
    silence_clock(std::uint32_t limit_s, const char* awaited, time_point started)
        : limit_s_(limit_s), awaited_(awaited), last_heard_(started) {}

    // A byte came from the board at this time.
    void heard(time_point at) { last_heard_ = at; }

    // An empty poll: true when the board has been silent for the whole limit. After ten seconds
    // of silence, with a keyboard there, one line (once for the clock) says what is awaited and
    // for how long.
    bool limit_reached(console& out);

  private:
    std::uint32_t limit_s_;
    const char* awaited_;
    time_point last_heard_;
    bool noticed_ = false;
};

} // namespace serial
