#pragma once
// Waiting in a test for what another thread does. A loaded machine (the
// sanitizers, two cores, a whole suite beside) runs late: the limit is
// generous, and the wait ends as soon as the condition holds, so a passing
// test is no slower.

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` until it holds (true) or `milliseconds` have passed (false).
inline bool eventually(const std::function<bool()>& done, int milliseconds = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
