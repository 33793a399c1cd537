#pragma once
// A hardware model inside a test process: served on a thread of its own at
// an abstract socket private to the process, with QRD_HWMODEL pointing the
// firmware code at it while the harness lives.
//
// Threads: the model runs on its own thread; control() may be called from
// any thread (each call is a connection of its own).

#include "hwModelServer.h"
#include "qrdHwModel.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class HwModelHarness {
public:
    explicit HwModelHarness(const std::string& stateFile = "")
    {
        static int serial = 0;
        m_address = "@qrd-hwmodel-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        if (pipe(m_stop) != 0)
            abort();
        std::mutex lock;
        std::condition_variable ready;
        bool listening = false;
        m_thread = std::thread([&, stateFile] {
            hwmodel::serve(m_address, stateFile, m_stop[0], [&] {
                std::lock_guard<std::mutex> guard(lock);
                listening = true;
                ready.notify_all();
            });
        });
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return listening; });
        setenv(HWM_ENVIRONMENT, m_address.c_str(), 1);
    }
    ~HwModelHarness()
    {
        unsetenv(HWM_ENVIRONMENT);
        char byte = 1;
        (void)!write(m_stop[1], &byte, 1);
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }
    // The model's answer to one command line ("sfp remove", "bus log fpga" ...).
    std::string control(const std::string& command) const
    {
        int fd = hwModelConnect(m_address.c_str());
        if (fd < 0)
            return "cannot connect";
        std::vector<char> answer(HWM_MAX_FRAME);
        uint32_t length = 0;
        int rc = hwModelRequest(fd, HWM_OP_CONTROL, command.data(), static_cast<uint32_t>(command.size()),
                                answer.data(), static_cast<uint32_t>(answer.size()), &length, 10000);
        close(fd);
        if (rc < 0 && rc != -EINVAL)
            return "no answer";
        return std::string(answer.data(), length < answer.size() ? length : answer.size());
    }
    // The lines of a log command's answer.
    std::vector<std::string> lines(const std::string& command) const
    {
        std::vector<std::string> out;
        std::string text = control(command);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};
