#pragma once
// What the assembler tests share: a live555 environment on simulated time,
// the class loggers swapped for capturing ones, a counting notification.

#include "CapturingLogger.h"
#include "FramePeers.h"
#include "Reception/RTPNotification.h"
#include "SimulatedScheduler.h"

#include <BasicUsageEnvironment.hh>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class CountingNotification : public Veltora::RTPNotification {
public:
    void notifyReadFrame(unsigned sourceIndex) override { indexes.push_back(sourceIndex); }
    std::vector<unsigned> indexes;
};

// Swaps a class's static logger for a capturing one while it lives.
class LoggerSwap {
public:
    explicit LoggerSwap(std::shared_ptr<Veltora::Logger>& slot,
                        std::set<Veltora::Logger::LogLevel> levels = {Veltora::Logger::DEBUG, Veltora::Logger::INFO,
                                                                      Veltora::Logger::WARN, Veltora::Logger::ERROR,
                                                                      Veltora::Logger::FATAL})
        : m_slot(slot), m_saved(slot), capture(std::make_shared<CapturingLogger>(levels)), m_levels(std::move(levels))
    {
        m_slot = capture;
    }
    ~LoggerSwap() { m_slot = m_saved; }

    // A fresh capture with the same levels.
    void renew()
    {
        capture = std::make_shared<CapturingLogger>(m_levels);
        m_slot = capture;
    }

private:
    std::shared_ptr<Veltora::Logger>& m_slot;
    std::shared_ptr<Veltora::Logger> m_saved;

public:
    std::shared_ptr<CapturingLogger> capture;

private:
    std::set<Veltora::Logger::LogLevel> m_levels;
};

class SimulatedLive555 : public ::testing::Test {
protected:
    SimulatedLive555() : env(BasicUsageEnvironment::createNew(scheduler)) {}
    ~SimulatedLive555() override
    {
        closeChain();
        env->reclaim();
    }

    // Ends the chain under test: its reader first, then its top.
    void closeChain()
    {
        collector.reset();
        if (top != nullptr)
            Medium::close(top);
        top = nullptr;
    }

    // Reads `source` (the chain's top, closed at the end) into `collector`.
    FrameCollector& collect(FramedSource* source)
    {
        top = source;
        collector = std::make_unique<FrameCollector>(*env, source, [this] { return scheduler.now(); });
        return *collector;
    }

    static timeval at(int64_t us) { return SimulatedScheduler::toTimeval(us); }
    static Unit unit(std::vector<uint8_t> bytes, int64_t sourceUs, int64_t delayUs = 0, unsigned truncated = 0)
    {
        Unit u;
        u.bytes = std::move(bytes);
        u.presentationTime = at(sourceUs);
        u.delayUs = delayUs;
        u.numTruncatedBytes = truncated;
        return u;
    }
    static int64_t us(const timeval& time) { return int64_t(time.tv_sec) * 1000000 + time.tv_usec; }

    SimulatedScheduler scheduler;
    UsageEnvironment* env;
    FramedSource* top = nullptr;
    std::unique_ptr<FrameCollector> collector;
    std::shared_ptr<CountingNotification> notification = std::make_shared<CountingNotification>();
};
