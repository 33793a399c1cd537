#pragma once
// What the tests of the data queues and the reception side hang on a queue
// or a reception thread: a listener that keeps a copy of every delivered
// frame with its record (and may hold the frames themselves, as a slow
// client would), one that collects errors, and a notification receiver.

#include "DataQueues/EventData.h"
#include "EventError.h"
#include "EventListener.h"
#include "DataQueues/InfoData.h"
#include "Reception/RTPNotification.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One delivered frame as a listener saw it.
struct DeliveredFrame {
    std::vector<uint8_t> bytes;
    timeval time{0, 0};
    uint64_t frameNumber = 0;
    uint32_t duration = 0;
    uint32_t samplingFrequency = 0; // audio
    uint32_t channels = 0;          // audio
    uint64_t nalNumber = 0;         // H.264
    uint32_t nalType = 0;           // H.264
    unsigned attached = 0;          // objects attached to the frame
};

// Keeps a copy of every EventData it receives (thread-safe: the reception
// thread delivers, the test reads); with `hold`, also the frames themselves.
class FrameCollector : public Veltora::EventListener {
public:
    explicit FrameCollector(bool hold = false) : m_hold(hold) {}

    void receive(std::shared_ptr<Veltora::Event> event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (event->isBye()) {
            ++m_byes;
            return;
        }
        auto data = std::dynamic_pointer_cast<Veltora::EventData>(event);
        if (!data)
            return;
        DeliveredFrame frame;
        frame.bytes.assign(data->m_data->getData(), data->m_data->getData() + data->m_data->getSize());
        frame.attached = data->m_data->getAttachedCount();
        if (frame.attached > 0) {
            auto object = data->m_data->getAttachedObject(0);
            if (auto info = std::dynamic_pointer_cast<Veltora::InfoData>(object)) {
                frame.time = info->m_presentationTime;
                frame.frameNumber = info->m_frameNumber;
                frame.duration = info->m_duration;
            }
            if (auto audio = std::dynamic_pointer_cast<Veltora::InfoDataAudio>(object)) {
                frame.samplingFrequency = audio->m_samplingFrequency;
                frame.channels = audio->m_channels;
            }
            if (auto h264 = std::dynamic_pointer_cast<Veltora::InfoDataH264>(object)) {
                frame.nalNumber = h264->m_nalNumber;
                frame.nalType = h264->m_nalType;
            }
        }
        m_frames.push_back(std::move(frame));
        if (m_hold)
            m_held.push_back(data->m_data);
    }

    std::vector<DeliveredFrame> frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }
    unsigned byes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_byes;
    }
    // The delivered bytes, concatenated.
    std::vector<uint8_t> concatenated()
    {
        std::vector<uint8_t> all;
        for (const auto& frame : frames())
            all.insert(all.end(), frame.bytes.begin(), frame.bytes.end());
        return all;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.clear();
    }

private:
    bool m_hold;
    std::mutex m_mutex;
    std::vector<DeliveredFrame> m_frames;
    std::vector<std::shared_ptr<Veltora::MemoryContainer>> m_held;
    unsigned m_byes = 0;
};

// Collects EventErrors (text, code) and counts the other events by text.
class ErrorCollector : public Veltora::EventListener {
public:
    void receive(std::shared_ptr<Veltora::Event> event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto error = std::dynamic_pointer_cast<Veltora::EventError>(event))
            m_errors.emplace_back(error->m_message, error->m_code);
        else
            ++m_others[event->getDescription()];
    }
    std::vector<std::pair<std::string, uint32_t>> errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    unsigned others(const std::string& description)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_others[description];
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, uint32_t>> m_errors;
    std::map<std::string, unsigned> m_others;
};

// Counts notifyReadFrame calls per source index.
class NotificationCounter : public Veltora::RTPNotification {
public:
    void notifyReadFrame(unsigned sourceIndex) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[sourceIndex];
    }
    std::map<unsigned, unsigned> counts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    std::mutex m_mutex;
    std::map<unsigned, unsigned> m_counts;
};
