#pragma once
// Test support of the device layer: a card whose devices are the hardware
// model (run in-process), with the device table opened on it, and the small
// synchronisation helpers the handler tests need to hold a worker still.

#include "deviceManager/deviceManager.h"
#include "firmwareTestRoot.h"
#include "hwModelHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ModelCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_model = std::make_unique<HwModelHarness>();
        deviceManagerInit(nullptr);
        control("bus log clear");
    }
    void TearDown() override
    {
        deviceManagerStop(nullptr);
        m_model.reset();
    }
    std::string control(const std::string& command) { return m_model->control(command); }
    // The bus log of one device ("fpga", "sfpa0" ...), without the time stamps.
    std::vector<std::string> busLog(const std::string& device = "")
    {
        std::vector<std::string> out;
        for (const std::string& entry : m_model->lines("bus log " + device))
            out.push_back(entry.substr(entry.find(' ') + 1));
        return out;
    }
    // Time stamps (seconds of the day: the log has "12:00:03.250123") and
    // entries of one device's bus log.
    std::vector<std::pair<double, std::string>> timedBusLog(const std::string& device)
    {
        std::vector<std::pair<double, std::string>> out;
        for (const std::string& entry : m_model->lines("bus log " + device)) {
            size_t space = entry.find(' ');
            double seconds = std::stoi(entry.substr(0, 2)) * 3600 + std::stoi(entry.substr(3, 2)) * 60 +
                             std::stod(entry.substr(6, space - 6));
            out.emplace_back(seconds, entry.substr(space + 1));
        }
        return out;
    }

    FirmwareTestRoot m_root;
    std::unique_ptr<HwModelHarness> m_model;
};

// Holds a device's worker inside a listener until the test lets it go.
class Latch {
public:
    void enterAndWait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_released; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Completions of asynchronous requests: (context, status), in order.
class Completions {
public:
    void add(uintptr_t context, status result)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_list.emplace_back(context, result);
        m_changed.notify_all();
    }
    bool waitCount(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(15), [&] { return m_list.size() >= count; });
    }
    std::vector<std::pair<uintptr_t, status>> list()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_list;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<uintptr_t, status>> m_list;
};

// The completions of one test process and the latch that holds a worker:
// `recordCompletion` is the listener the handler tests give their
// asynchronous requests; the completion of HOLDING_CONTEXT holds
// the worker inside it until the test releases the latch.
constexpr uintptr_t HOLDING_CONTEXT = 100000u;
inline Completions completions;
inline Latch latch;

inline void recordCompletion(device_t*, uintptr_t context, status result)
{
    completions.add(context, result);
    if (context == HOLDING_CONTEXT)
        latch.enterAndWait();
}
