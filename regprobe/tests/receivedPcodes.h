#pragma once
// The pcodes a test's pcode processor was handed (on the queue handler's or
// a peer's thread), in arrival order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct ReceivedPcodes {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> pcodes;

    // Waits up to 10 s for at least n pcodes: a copy of those received.
    std::vector<Bytes> waitFor(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [this, n] { return pcodes.size() >= n; });
        return pcodes;
    }
};

inline ReceivedPcodes received;

// The pvzPcodeProcessor_t of the tests.
inline void pcodeProcessor(int size, uint8_t* pcode)
{
    std::lock_guard<std::mutex> guard(received.lock);
    received.pcodes.emplace_back(pcode, pcode + size);
    received.changed.notify_all();
}
