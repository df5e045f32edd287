/*
 * Decides on each empty poll whether a wait's silence has lasted its whole limit, and gives the
 * wait's one notice line.
 */
#include "serial/silence_clock.h"

namespace serial {

bool silence_clock::limit_reached(console& out) {
    using std::chrono::seconds;
    const auto silent = out.host().now() - last_heard_;
    constexpr auto notice_after = seconds(10);
    if (!noticed_ && silent >= notice_after && out.host().keyboard_is_terminal()) {
        noticed_ = true;
        // A limit of 1 to 10 s prints no notice; a limit of 30 says "20 s more at most"; a zero
        // limit never ends the wait.
        if (limit_s_ == 0) {
            out.print("\n(Waiting for %s, without a time limit; Ctrl-C ends the run.)\n", awaited_);
        } else if (limit_s_ > 10) {
            out.print("\n(Waiting for %s: %u s more at most; Ctrl-C ends the run.)\n", awaited_,
                      static_cast<unsigned>(limit_s_ - 10));
        }
    }
    return limit_s_ != 0 && silent >= seconds(limit_s_);
}

} // namespace serial
