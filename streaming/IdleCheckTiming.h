#pragma once
// When an idle check of a relay's input judges. The check compares the
// frames read at one check with those at the check before; it judges only
// what the loop has read. When it falls due while input waits unread in its
// loop's sockets (the thread that reads it had no turn: a loaded machine,
// or a rest that ended on the check), it looks again every LOOK_AGAIN_US
// until the loop has read it -- at the latest after a period's worth of
// looks (turns of the loop, not time: a thread still without a turn has not
// read), so that a loop that cannot keep up with its input is judged too.
//
// Threads: one object per check, used on its loop's thread only.

#include <chrono>
#include <cstdint>

class TaskScheduler;

namespace Veltora {

class IdleCheckTiming {
public:
    // A check that finds input waiting unread looks again this much later
    // (unscaled, µs).
    static constexpr int64_t LOOK_AGAIN_US = 10000;

    // `periodUs`: the check's period, unscaled.
    explicit IdleCheckTiming(int64_t periodUs) : m_periodUs(periodUs) {}

    // The delay to schedule the check with for a period (scaled by the time
    // scale); notes when it falls due. Ends looks still pending.
    int64_t arm();
    // The check fell due on `scheduler`: 0 to judge now, else the delay
    // (scaled) to look again after. At the first look of a due check,
    // `lateMs` is how late it ran (ms); else -1.
    int64_t lookAgainIn(TaskScheduler& scheduler, int64_t& lateMs);
    // Whether a check `lateMs` late ran late enough to say so (more than
    // half its period).
    bool muchLate(int64_t lateMs) const;

private:
    int64_t m_periodUs;
    std::chrono::steady_clock::time_point m_due; // when the check armed last falls due
    int64_t m_looks = 0;                         // times the due check found input unread
};

} // namespace Veltora
