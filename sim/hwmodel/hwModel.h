#pragma once
// The card's hardware as the firmware sees it on its buses and GPIO lines:
// register images of the FPGA, the GS2960 and GS2986 SDI chips and the
// plug-in module (SPI), the SFP module's A0/A2 pages and the power sequencer
// (I2C), and the host board's GPIO lines. The model answers the bytes the
// firmware's framings put on the bus:
//
//   FPGA (/dev/spidev0.0)   header part of 4 bytes: bit 7 write, bit 6 repeat
//                           (keep the address), 24-bit address; then 16-bit
//                           words big-endian. Without a header part the
//                           access continues at the address the last one
//                           ended on.
//   module (/dev/spidev0.1) bytes as they are; reads return the module image
//                           from its start.
//   GS2960 (/dev/spidev0.2) command word: bit 15 read, bit 12 auto-increment,
//                           bits 11-0 address; then words big-endian. While
//                           GPIO 48 is low the chip is held in reset.
//   GS2986 (/dev/spidev0.3) 8-byte message: command word (bit 15 read, bit 12
//                           clear selects the second bank, bits 11-7
//                           register), then 6 bytes: a write's value in the
//                           first two; a read answers it in the last two.
//   I2C (/dev/i2c-0)        slaves 0x50 (SFP A0) and 0x51 (SFP A2) while the
//                           SFP is inserted, 0x60 (power sequencer): 256-byte
//                           images, a write's first byte sets the address,
//                           reads and writes auto-increment.
//   signal                  the input signal (hwModelSignals.cpp): each input's
//                           lock and format, the 3G mode, level and rate, the
//                           electrical carrier, audio groups and data types,
//                           aspect ratio, time code, teletext and Dolby
//                           metadata, in the FPGA's and the GS2960's registers;
//                           the link of the card's network peer interface.
//   GPIO                    "/sys/class/gpio/gpioN/value" and ".../edge" of
//                           lines 16, 17 (variant), 20, 21 (LED), 22
//                           (attention), 24-28 (rear), 43 (video input
//                           status), 45 (codec reset), 48 (GS2960 reset).
//   codec                   the codec processor watches its reset line (GPIO
//                           45) on a connection of its own; "codec hang" asks
//                           it, on that connection, to hang: the card's own
//                           codec, whatever else runs on the machine.
//
// Every transfer and every GPIO write the firmware makes is kept, time-
// stamped, in a log that the control interface shows. The state (images,
// lines, video lock, SFP) is kept in a state file across restarts.
//
// Threads: one at a time; the server (hwModelServer.h) holds its lock around
// every use.

#include <algorithm>
#include <array>
#include <ostream>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hwmodel {

enum class Bus { None, Fpga, Module, Gs2960, Gs2986, I2c };

struct SpiPart {
    uint32_t length = 0;
    bool tx = false;
    bool rx = false;
    std::vector<uint8_t> data; // transmitted bytes (tx), then what the device answered
};

struct I2cMessage {
    uint16_t address = 0;
    bool read = false;
    std::vector<uint8_t> data; // written bytes, or the bytes read
    uint16_t length = 0;
};

// A line of a log as it happened, put into words only when the log is read:
// the probes make some 240 transfers a second and the log is seldom read.
struct LoggedPart {
    bool tx = false;
    bool rx = false;
    uint32_t sent = 0;     // bytes sent (tx)
    uint32_t received = 0; // bytes received (rx)
};

struct LogEntry {
    uint64_t us = 0;               // the time of day (CLOCK_REALTIME), as every other log of the card has it
    Bus bus = Bus::None;           // an SPI transfer on this bus; None: the line is `text`
    std::string text;
    std::vector<LoggedPart> parts; // an SPI transfer's parts, their bytes in `bytes`
    std::vector<uint8_t> bytes;    // of each part, what it sent, then what it received
};

struct GpioLine {
    bool exists = false;
    bool output = false;
    int value = 0;
    std::string edge = "none";
};

// The FPGA's register image: the words written so far, by 24-bit word
// address; a word never written reads 0. The low 64 Ki addresses, where
// every register of the card sits, are also found through a table of their
// words, so that a read of many words (the Dolby metadata probe reads 512 of
// them 30 times a second) takes each at once instead of walking the map.
class FpgaImage {
public:
    FpgaImage() : m_direct(DIRECT, nullptr) {}
    FpgaImage(const FpgaImage&) = delete; // the table points into the map
    FpgaImage& operator=(const FpgaImage&) = delete;

    // The word at `address`, made (0) when it was never written.
    uint16_t& operator[](uint32_t address)
    {
        if (address >= DIRECT)
            return m_words[address];
        uint16_t*& slot = m_direct[address];
        if (slot == nullptr)
            slot = &m_words[address];
        return *slot;
    }
    uint16_t word(uint32_t address) const
    {
        if (address < DIRECT)
            return m_direct[address] != nullptr ? *m_direct[address] : 0;
        auto found = m_words.find(address);
        return found == m_words.end() ? 0 : found->second;
    }
    void clear()
    {
        m_words.clear();
        std::fill(m_direct.begin(), m_direct.end(), nullptr);
    }
    // The words made so far, by address.
    std::map<uint32_t, uint16_t>::const_iterator begin() const { return m_words.begin(); }
    std::map<uint32_t, uint16_t>::const_iterator end() const { return m_words.end(); }

private:
    static constexpr uint32_t DIRECT = 0x10000;
    std::map<uint32_t, uint16_t> m_words;
    std::vector<uint16_t*> m_direct; // the low addresses' words in m_words, null: none yet
};

#define HWMODEL_GPIO_LINES 64
#define HWMODEL_LOG_LIMIT 20000
// The most a log answer holds, so that it fits one reply frame (HWM_MAX_FRAME).
#define HWMODEL_LOG_REPLY_BYTES 60000

class Model {
public:
    explicit Model(std::string stateFile);

    // ---- The firmware's side ----
    // The bus behind a device path; Bus::None for an unknown path.
    static Bus busOf(const std::string& path);
    // SPI_IOC_MESSAGE on one of the SPI buses: fills the rx parts. 0 or -errno.
    int spiMessage(Bus bus, std::vector<SpiPart>& parts);
    // I2C_RDWR: fills the read messages. 0 or -ENXIO when a slave does not answer.
    int i2cTransfer(std::vector<I2cMessage>& messages);
    // Plain read/write of a device file (spidev: one part; i2c: the selected slave).
    int plainRead(Bus bus, uint16_t slave, uint32_t length, std::vector<uint8_t>& out);
    int plainWrite(Bus bus, uint16_t slave, const std::vector<uint8_t>& bytes);
    int gpioRead(const std::string& path, std::string& content);
    int gpioWrite(const std::string& path, const std::vector<uint8_t>& bytes);
    // The line number of a value file, or -1.
    int gpioValueLine(const std::string& path) const;
    int lineValue(unsigned line) const { return m_lines[line].value; }
    const std::string& lineEdge(unsigned line) const { return m_lines[line].edge; }

    // ---- Control interface (one command line, text answer) ----
    std::string control(const std::string& line, bool& ok);

    // Answers nothing on the buses and GPIO lines while stalled.
    bool stalled() const { return m_stalled; }

    // Called for every change of a line's value: (line, old, new).
    std::function<void(unsigned, int, int)> onLineChange;
    // Asks the codec processors that watch the codec's reset line (GPIO 45)
    // to hang ("codec hang"): how many were asked.
    std::function<unsigned()> onCodecHang;

    // Timed actions (the attention pulse's rising edge).
    int64_t nextTimerUs() const; // -1: none
    void runTimers();

    // Persistence: the state file is rewritten when dirty.
    bool dirty() const { return m_dirty; }
    void save();
    uint64_t nowUs() const;

private:
    void powerOn();
    void loadState();
    void setLine(unsigned line, int value);
    void applyVideo();
    void resetGs2960();
    void sfpDefaults(uint8_t identifier);
    void log(std::deque<LogEntry>& log, const std::string& text);
    // The log's new last entry, time-stamped; the oldest one's storage when the log is full.
    LogEntry& logEntry(std::deque<LogEntry>& log);
    uint16_t fpgaWord(uint32_t address) const;
    // The 256-byte image named "module", "powseq", "sfpa0" or "sfpa2"; null for any other name.
    std::array<uint8_t, 256>* byteImage(const std::string& name);

    // The input signal and what the chips report of it (hwModelSignals.cpp).
    std::string cmdVideo(std::vector<std::string>& args, bool& ok);
    std::string cmdAudio(std::vector<std::string>& args, bool& ok);
    std::string cmdAncillary(const std::string& command, std::vector<std::string>& args, bool& ok);
    std::string cmdDolby(std::vector<std::string>& args, bool& ok);
    std::string cmdLink(std::vector<std::string>& args, bool& ok);
    std::string signalStatus() const;
    void saveSignal(std::ostream& out) const;
    bool loadSignal(const std::vector<std::string>& words);
    void signalDefaults();
    std::string cmdSfp(std::vector<std::string>& args, bool& ok);
    std::string cmdReg(std::vector<std::string>& args, bool& ok);
    std::string cmdGpio(std::vector<std::string>& args, bool& ok);
    std::string cmdLog(std::deque<LogEntry>& log, std::vector<std::string>& args, bool& ok);
    std::string status() const;

    std::string m_stateFile;
    uint64_t m_startUs;
    bool m_dirty = false;
    bool m_stalled = false;

    FpgaImage m_fpga;
    uint32_t m_fpgaPointer = 0;
    std::array<uint16_t, 4096> m_gs2960{};
    std::array<uint16_t, 64> m_gs2986{}; // bank x 32 + register
    std::array<uint8_t, 256> m_module{};
    std::vector<uint8_t> m_moduleLastWrite;
    std::array<uint8_t, 256> m_powseq{};
    std::array<uint8_t, 256> m_sfpA0{};
    std::array<uint8_t, 256> m_sfpA2{};
    bool m_sfpPresent = true;
    std::map<uint16_t, uint8_t> m_i2cPointer; // per slave
    std::array<GpioLine, HWMODEL_GPIO_LINES> m_lines{};

    // The input signal: the electrical (0) and the optical (1) input; the
    // FPGA reports the one FIBER_SEL (0x3013 bit 0) selects.
    struct Input {
        bool locked = true;
        unsigned format = 4;
    };
    std::array<Input, 2> m_inputs{};
    bool m_carrier = true;       // the electrical input's carrier
    unsigned m_mode = 0;         // MODE, bits 6-7 of the video status (2: 3G)
    bool m_levelB = false;       // a 3G signal of level B (GS2960 0x22 bits 15-14)
    bool m_rate1001 = false;     // the 1/1.001 frame rate (GS2960 0x22 bit 13)
    unsigned m_groups = 0x0F;    // audio groups present, bit 0 group 1
    std::string m_linkPeer;      // the network peer whose link "link up|down" changes

    // Scratch of spiMessage, kept so that a transfer allocates nothing.
    std::vector<uint8_t> m_header, m_answer, m_sent;

    std::deque<LogEntry> m_busLog;
    std::deque<LogEntry> m_gpioLog;
    std::vector<std::pair<uint64_t, std::function<void()>>> m_timers;
};

} // namespace hwmodel
