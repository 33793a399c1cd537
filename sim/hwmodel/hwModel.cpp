/*
 * Simulates in memory the chips a card's firmware reaches over SPI, I2C and GPIO files, together
 * with a text interface to look at and change them. spiMessage, i2cTransfer and the gpio functions
 * act on register images and line states, and control() works on those same images, so a "reg set"
 * shows up in the next transfer. Line changes made at run time pass through setLine, which tells
 * onLineChange. Code that alters what the video status depends on calls applyVideo afterwards.
 * Changes to saved state set m_dirty, which save() clears, and the constructor runs powerOn before
 * loadState lays the saved values over it.
 */
#include "hwModel.h"
#include "hwModelInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace hwmodel {

namespace {

// These names are also the words a "bus log" filter is compared with, through logDevice, so a
// changed spelling changes what that command matches.
const char* busName(Bus bus)
{
    switch (bus) {
    case Bus::Fpga: return "fpga";
    case Bus::Module: return "module";
    case Bus::Gs2960: return "gs2960";
    case Bus::Gs2986: return "gs2986";
    case Bus::I2c: return "i2c";
    default: return "none";
    }
}

// The name becomes the first word of an I2C log text, which logDevice cuts at the first space, so
// it must not contain one. An address without a name, say 0x1a, gives "i2c@1a".
std::string slaveName(uint16_t address)
{
    switch (address) {
    case SFP_A0: return "sfpa0";
    case SFP_A2: return "sfpa2";
    case POWSEQ: return "powseq";
    default: {
        char text[16];
        snprintf(text, sizeof text, "i2c@%02x", address);
        return text;
    }
    }
}

// A log entry's line: its time of day to the microsecond, then the device and
// what it did (an SPI transfer's parts: w: sent, r: received, x:
// sent/received (duplex); a part that moved no byte, such as the empty header
// of the module's transfers, is left out).
std::string logLine(const LogEntry& entry)
{
    // The stamp is built in two steps because strftime has no microseconds: the whole seconds
    // first, then the remainder padded to six digits. A remainder of 1234 us is written as
    // ".001234 ".
    char stamp[40];
    time_t seconds = static_cast<time_t>(entry.us / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    size_t length = strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    snprintf(stamp + length, sizeof stamp - length, ".%06llu ", static_cast<unsigned long long>(entry.us % 1000000));
    std::string line(stamp);
    // Entries without a bus (I2C and GPIO) already hold their finished text. SPI entries hold raw
    // bytes and are turned into hex only here, when somebody asks for the log, which keeps the
    // transfer itself cheap.
    if (entry.bus == Bus::None)
        return line + entry.text;
    line += busName(entry.bus);
    // The bytes of all parts lie in one run, in the order spiMessage appended them: sent, then
    // received, part after part. This pointer must move on by exactly what was printed, or the
    // later parts would show wrong bytes. A skipped part has no bytes, so it needs no step.
    const uint8_t* bytes = entry.bytes.data();
    for (const LoggedPart& part : entry.parts) {
        // A count is looked at only when its direction flag is set, because spiMessage fills in
        // sent and received only for the directions a part has.
        if ((!part.tx || part.sent == 0) && (!part.rx || part.received == 0))
            continue;
        line += part.tx && part.rx ? " x:" : part.rx ? " r:" : " w:";
        if (part.tx) {
            appendHex(line, bytes, part.sent);
            bytes += part.sent;
        }
        if (part.rx) {
            if (part.tx)
                line += '/';
            appendHex(line, bytes, part.received);
            bytes += part.received;
        }
    }
    return line;
}

// The device a log entry names first (its line's word after the time stamp).
std::string logDevice(const LogEntry& entry)
{
    if (entry.bus != Bus::None)
        return busName(entry.bus);
    // An I2C transfer of several messages is one entry, so it is filed under the device of its
    // first message. When the text has no space, find returns npos and the whole text is the name.
    return entry.text.substr(0, entry.text.find(' '));
}

// This text is only shown, by control() for "help" and for an empty line. Nothing is parsed from
// it, so a new command or a changed range has to be entered here by hand.
const char* HELP =
    "video [lock [FORMAT] | unlock]     the source: both inputs locked (FORMAT 0-63) with carrier,\n"
    "                                   or lost without; \"video electrical unlock\", \"video\n"
    "                                   optical lock 17\": one input's lock only (the FPGA shows\n"
    "                                   the input FIBER_SEL selects)\n"
    "video mode N | level a|b           MODE bits 6-7 of the video status (2: 3G); 3G level\n"
    "video rate 1000|1001               the 1/1.001 frame rate (GS2960 0x22 bit 13)\n"
    "video carrier on|off               the electrical input's carrier (FPGA 0x3011 bit 2)\n"
    "audio groups MASK                  audio groups present, bit 0 group 1 (0-15)\n"
    "audio type CHANNEL WORD            audio data-type word of a channel (0-31, 0x2C00)\n"
    "ar afd|vli|wss VALUE|none          aspect-ratio value with its presence (0x0004-0x0006)\n"
    "timecode none|vitc|ltc|both        time code present (0x0011 bits 0-1)\n"
    "teletext WORD                      caption/teletext status (0x0025)\n"
    "dolby frame HEX | example [DN]     Dolby metadata frame bytes at 0x0400 (example: 5.1,\n"
    "                                   dialnorm DN, default 24); dolby valid none|vid|dec|both\n"
    "                                   (0x0600 bits 2-3); dolby clear\n"
    "link [up|down] | link peer NAME    the link of the card's network peer (wan-peer)\n"
    "sfp [insert [ID] | remove]         SFP module present (identifier, default 0x80)\n"
    "sfp set FIELD VALUE...             id, temp, vcc, bias, txpower, rxpower (raw 16-bit),\n"
    "                                   status (byte 110), los 0|1, txfault 0|1,\n"
    "                                   alarm B112 B113, warning B116 B117 (diagnostic flags:\n"
    "                                   112/116 bits 7-6 temperature, 1-0 transmitter power;\n"
    "                                   113/117 bits 7-6 receiver power)\n"
    "rear [ID]                          rear-module identity on GPIO 24-28 (31: none)\n"
    "variant [N]                        board variant on GPIO 16/17 (3: QRD-6394)\n"
    "attention [MS]                     pulse the attention line (GPIO 22) low for MS\n"
    "gpio get N | gpio set N VALUE      a GPIO line\n"
    "gpio log [N] [clear]               time-stamped GPIO writes of the firmware\n"
    "bus log [DEVICE] [clear]           time-stamped transfers (fpga, module, gs2960,\n"
    "                                   gs2986, sfpa0, sfpa2, powseq)\n"
    "reg get DEVICE ADDRESS [COUNT]     register image (fpga, gs2960, gs2986: words;\n"
    "reg set DEVICE ADDRESS VALUE...    module, powseq, sfpa0, sfpa2: bytes)\n"
    "stall on|off                       stop / resume answering the firmware\n"
    "codec hang                         the codec processor hangs: it answers nothing, not\n"
    "                                   even ping, until a reset (GPIO 45)\n"
    "reset                              power-on state\n"
    "save                               write the state file now\n"
    "status                             summary\n";

} // namespace

Model::Model(std::string stateFile) : m_stateFile(std::move(stateFile)), m_startUs(0)
{
    // m_startUs is still 0 at this point, so this call returns the plain monotonic clock, and that
    // becomes the zero point for the calls after it.
    m_startUs = nowUs(); // the timers count from the model's start
    // This must come before loadState, which accepts GPIO lines only if powerOn has made them
    // exist and leaves what the file does not mention at its power-on value.
    powerOn();
    loadState();
    // powerOn has set the flag, but nothing has changed yet that would need to be written to the
    // state file.
    m_dirty = false;
}

uint64_t Model::nowUs() const
{
    // The monotonic clock keeps timers right when the system time is set. The log stamps use the
    // real-time clock instead, so the two kinds of time must not be compared.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000 - m_startUs;
}

// Appends an entry with its time set and its bus set to None, and returns it for the caller to
// fill. A reused entry still carries its old text, parts and bytes: log() overwrites the text, and
// spiMessage clears parts and bytes. Old text left in an SPI entry does no harm, since logLine and
// logDevice read the text only when the bus is None.
LogEntry& Model::logEntry(std::deque<LogEntry>& log)
{
    // A full log's oldest entry gives its storage to the new one.
    LogEntry entry;
    if (log.size() >= HWMODEL_LOG_LIMIT) {
        entry = std::move(log.front());
        log.pop_front();
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    entry.us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    entry.bus = Bus::None;
    log.push_back(std::move(entry));
    return log.back();
}

void Model::log(std::deque<LogEntry>& log, const std::string& text)
{
    logEntry(log).text.assign(text);
}

// ---------------------------------------------------------------------------
// Power-on state

void Model::powerOn()
{
    m_fpga.clear();
    // The three numbers are packed from bit 10, bit 5 and bit 0: 1024 + 64 + 3 = 1091, or 0x0443.
    m_fpga[FPGA_VERSION] = static_cast<uint16_t>(1u << 10 | 2u << 5 | 3u); // 1.2.3
    m_fpga[FPGA_VERSION + 1] = 0x0017;                                   // build
    m_fpga[FPGA_VERSION + 2] = 0x0001;                                   // interface
    m_fpgaPointer = 0;
    m_gs2986.fill(0);
    m_module.fill(0);
    m_moduleLastWrite.clear();
    m_powseq.fill(0);
    m_powseq[0] = 0x5A; // device identity
    m_i2cPointer.clear();
    signalDefaults();
    sfpDefaults(0x80);
    m_sfpPresent = true;
    // This also clears the exists flags, so afterwards just the lines named below are there. Other
    // numbers get -ENOENT from gpioRead and gpioWrite, and cmdGpio and loadState refuse them.
    m_lines = {};
    for (unsigned line : {GPIO_VARIANT_LOW, GPIO_VARIANT_HIGH, GPIO_ATTENTION, 24u, 25u, 26u, 27u, 28u})
        m_lines[line].exists = true;
    for (unsigned line : {GPIO_LED_A, GPIO_LED_B, GPIO_VIDEO_STATUS, GPIO_CODEC_RESET, GPIO_GS2960_RESET}) {
        m_lines[line].exists = true;
        m_lines[line].output = true;
    }
    // Variant 0 (QRD-6294): both variant lines high. Rear 16 (3SRP-F, with
    // the optical input). Attention line idle high. Codec and GS2960 out of reset.
    m_lines[GPIO_VARIANT_LOW].value = 1;
    // The start values go straight into m_lines and not through setLine, so a power-on, including
    // the "reset" command, does not report line changes to onLineChange.
    m_lines[GPIO_VARIANT_HIGH].value = 1;
    // 16 is binary 10000, so the first four rear lines get 0 and the fifth gets 1. control() reads
    // the identity back with the same bit order.
    for (unsigned bit = 0; bit < 5; bit++)
        m_lines[GPIO_REAR_FIRST + bit].value = (16u >> bit) & 1u;
    m_lines[GPIO_ATTENTION].value = 1;
    m_lines[GPIO_CODEC_RESET].value = 1;
    m_lines[GPIO_GS2960_RESET].value = 1;
    // The video state is worked out last, when the signal, the SFP module and the lines have their
    // start values.
    resetGs2960();
    applyVideo();
    m_dirty = true;
}

// Runs at power-on and when setLine sees the chip's reset line fall. The clear has to come before
// applyVideo, or it would wipe anything that call puts into the registers.
void Model::resetGs2960()
{
    m_gs2960.fill(0);
    applyVideo();
}

// Rewrites both SFP pages from scratch, so values given earlier with "sfp set" are lost. It does
// not touch m_sfpPresent: powerOn and "sfp insert" set that themselves.
void Model::sfpDefaults(uint8_t identifier)
{
    m_sfpA0.fill(0);
    m_sfpA0[0] = identifier;
    m_sfpA0[1] = 0x04; // extended identifier
    m_sfpA0[2] = 0x07; // LC connector
    // The text fields have a fixed width, are padded with spaces and carry no terminating zero. A
    // replacement must keep its exact length, as memcpy copies the stated count whatever the
    // literal holds.
    memcpy(&m_sfpA0[20], "QRD MODEL       ", 16);
    memcpy(&m_sfpA0[37], "\x00\x1B\x21", 3);  // vendor OUI
    memcpy(&m_sfpA0[40], "SFP-VIDEO-RXTX  ", 16);
    memcpy(&m_sfpA0[56], "1.0 ", 4);
    memcpy(&m_sfpA0[68], "HWM0000001      ", 16);
    memcpy(&m_sfpA0[84], "26010100", 8);
    m_sfpA0[92] = 0x68; // diagnostics implemented, internally calibrated
    // The checksums are the low 8 bits of a byte sum: byte 63 covers bytes 0-62 and byte 95 covers
    // bytes 64-94. They must be computed after the fields are filled in. With identifier 0x80 the
    // first three bytes add up to 0x8B.
    uint8_t sum = 0;
    for (int i = 0; i < 63; i++)
        sum = static_cast<uint8_t>(sum + m_sfpA0[i]);
    m_sfpA0[63] = sum;
    sum = 0;
    for (int i = 64; i < 95; i++)
        sum = static_cast<uint8_t>(sum + m_sfpA0[i]);
    m_sfpA0[95] = sum;

    m_sfpA2.fill(0);
    // Entry i lands big-endian at bytes 2i and 2i+1 of the page. The fifth entry, 0x8CA0, goes to
    // bytes 8 and 9 and is 36000 x 100 uV = 3.6 V. Temperatures are signed: 0xFB00 is -1280/256 =
    // -5 C.
    const uint16_t thresholds[20] = {
        0x5500, 0xFB00, 0x5000, 0x0000, // temperature: alarm high/low, warning high/low (1/256 C)
        0x8CA0, 0x7530, 0x88B8, 0x7918, // supply voltage (100 uV)
        0xC350, 0x0000, 0xAFC8, 0x07D0, // transmitter bias (2 uA)
        0x7B86, 0x0064, 0x61A8, 0x00C8, // transmitter power (0.1 uW)
        0x7B86, 0x0010, 0x61A8, 0x0020, // receiver power (0.1 uW)
    };
    for (int i = 0; i < 20; i++)
        putBe16(&m_sfpA2[2 * i], thresholds[i]);
    // The five measured values lie inside the warning limits above, and the status and flag bytes
    // from 110 on stay 0 from the fill, so a fresh module reports no fault and no alarm. "sfp set"
    // rewrites these same offsets.
    putBe16(&m_sfpA2[96], 0x1E00);  // 30.0 C
    putBe16(&m_sfpA2[98], 0x8098);  // 3.29 V
    putBe16(&m_sfpA2[100], 0x1770); // 12 mA
    putBe16(&m_sfpA2[102], 0x1F40); // 0.8 mW
    putBe16(&m_sfpA2[104], 0x1388); // 0.5 mW
}

// ---------------------------------------------------------------------------
// Persistence

void Model::save()
{
    // Without a state file there is nothing to write, so the state simply counts as saved.
    if (m_stateFile.empty()) {
        m_dirty = false;
        return;
    }
    std::ostringstream out;
    out << "qrd6294-hwmodel-state 1\n";
    saveSignal(out);
    out << "sfp " << (m_sfpPresent ? 1 : 0) << "\n";
    for (unsigned line = 0; line < HWMODEL_GPIO_LINES; line++)
        if (m_lines[line].exists)
            out << "gpio " << line << " " << m_lines[line].value << " " << m_lines[line].edge << "\n";
    // Words of value 0 are written too, because loadState empties the whole FPGA map at the first
    // "fpga" line and a word left out would not come back.
    for (const auto& word : m_fpga)
        out << "fpga " << word.first << " " << word.second << "\n";
    for (unsigned i = 0; i < m_gs2960.size(); i++)
        if (m_gs2960[i] != 0)
            out << "gs2960 " << i << " " << m_gs2960[i] << "\n";
    // Zero words can be left out here: powerOn has filled this image with 0 before loadState reads
    // the file, so a missing word comes back as 0.
    for (unsigned i = 0; i < m_gs2986.size(); i++)
        if (m_gs2986[i] != 0)
            out << "gs2986 " << i << " " << m_gs2986[i] << "\n";
    out << "module " << hex(m_module.data(), m_module.size()) << "\n";
    out << "powseq " << hex(m_powseq.data(), m_powseq.size()) << "\n";
    out << "sfpa0 " << hex(m_sfpA0.data(), m_sfpA0.size()) << "\n";
    out << "sfpa2 " << hex(m_sfpA2.data(), m_sfpA2.size()) << "\n";
    // The new file lies beside the old one so that rename stays within one file system and
    // replaces it in one step. A reader, or a restart after a crash halfway, finds the old state
    // or the new one and not a half-written file.
    std::string temporary = m_stateFile + ".new";
    {
        // The inner block closes the stream, which writes out its buffer, before the rename below.
        // When the write fails, the early return leaves the old file in place and m_dirty set, so
        // the state still counts as unsaved.
        std::ofstream file(temporary, std::ios::trunc);
        file << out.str();
        if (!file) {
            fprintf(stderr, "hwmodel: cannot write the state file %s\n", temporary.c_str());
            return;
        }
    }
    if (rename(temporary.c_str(), m_stateFile.c_str()) != 0)
        fprintf(stderr, "hwmodel: cannot replace the state file %s: %s\n", m_stateFile.c_str(), strerror(errno));
    m_dirty = false;
}

void Model::loadState()
{
    if (m_stateFile.empty())
        return;
    std::ifstream file(m_stateFile);
    if (!file)
        return;
    std::string line;
    // The first line has to match what save() writes, character for character. If the format
    // changes, the text must be changed in both places.
    if (!std::getline(file, line) || line != "qrd6294-hwmodel-state 1") {
        fprintf(stderr, "hwmodel: %s is not a state file; starting from power-on\n", m_stateFile.c_str());
        return;
    }
    bool fpgaSeen = false;
    while (std::getline(file, line)) {
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        unsigned long a = 0, b = 0;
        // loadSignal sees each line first, and a line it takes needs nothing more, hence the empty
        // branch. A line that fits no branch, or has a wrong word count or a number out of range,
        // is skipped without a message and the rest is still read.
        if (loadSignal(w)) {
        } else if (w[0] == "sfp" && w.size() == 2 && number(w[1], a)) {
            m_sfpPresent = a != 0;
        } else if (w[0] == "gpio" && w.size() == 4 && number(w[1], a) && number(w[2], b) &&
                   a < HWMODEL_GPIO_LINES && m_lines[a].exists) {
            // Value and edge come from the file, but the direction does not: it stays as powerOn
            // set it. The value is stored directly, so restoring a state does not call
            // onLineChange.
            m_lines[a].value = b != 0;
            m_lines[a].edge = w[3];
        } else if (w[0] == "fpga" && w.size() == 3 && number(w[1], a) && number(w[2], b)) {
            // The first "fpga" line drops the power-on words, so the saved set replaces them as a
            // whole. A file without such a line keeps them.
            if (!fpgaSeen)
                m_fpga.clear();
            fpgaSeen = true;
            m_fpga[static_cast<uint32_t>(a & 0xFFFFFF)] = static_cast<uint16_t>(b);
        } else if (w[0] == "gs2960" && w.size() == 3 && number(w[1], a) && number(w[2], b) && a < m_gs2960.size()) {
            m_gs2960[a] = static_cast<uint16_t>(b);
        } else if (w[0] == "gs2986" && w.size() == 3 && number(w[1], a) && number(w[2], b) && a < m_gs2986.size()) {
            m_gs2986[a] = static_cast<uint16_t>(b);
        } else if (w.size() == 2 && byteImage(w[0]) != nullptr) {
            // The bytes are decoded into a local array first, so a line that unhex refuses leaves
            // the image as it was.
            std::array<uint8_t, 256> bytes;
            if (unhex(w[1], bytes.data(), bytes.size()))
                *byteImage(w[0]) = bytes;
        }
    }
    printf("hwmodel: state restored from %s\n", m_stateFile.c_str());
}

// ---------------------------------------------------------------------------
// SPI

Bus Model::busOf(const std::string& path)
{
    // The path must match exactly. Any other gives Bus::None, which spiMessage answers with
    // -EINVAL.
    if (path == "/dev/spidev0.0")
        return Bus::Fpga;
    if (path == "/dev/spidev0.1")
        return Bus::Module;
    if (path == "/dev/spidev0.2")
        return Bus::Gs2960;
    if (path == "/dev/spidev0.3")
        return Bus::Gs2986;
    if (path == "/dev/i2c-0")
        return Bus::I2c;
    return Bus::None;
}

// The names serve both as keywords of the state file and as DEVICE words of "reg". Whether the SFP
// module is present is not checked here, so "reg" reaches its pages even after "sfp remove", while
// i2cTransfer does not.
std::array<uint8_t, 256>* Model::byteImage(const std::string& name)
{
    if (name == "module")
        return &m_module;
    if (name == "powseq")
        return &m_powseq;
    if (name == "sfpa0")
        return &m_sfpA0;
    if (name == "sfpa2")
        return &m_sfpA2;
    return nullptr;
}

uint16_t Model::fpgaWord(uint32_t address) const
{
    return m_fpga.word(address & 0xFFFFFF);
}

// Runs one SPI message and puts received bytes into the parts themselves. It returns 0, or -EINVAL
// for an empty message or a bus that is not SPI, and those two cases are not logged. A header the
// chip cannot use is no error: the master still clocks in bytes, and the transfer is logged like
// any other.
int Model::spiMessage(Bus bus, std::vector<SpiPart>& parts)
{
    if (parts.empty())
        return -EINVAL;
    // The header is every part before the last; the data part is the last.
    // (The model's scratch buffers: a transfer allocates nothing once they
    // have grown.)
    std::vector<uint8_t>& header = m_header;
    header.clear();
    for (size_t i = 0; i + 1 < parts.size(); i++)
        if (parts[i].tx)
            header.insert(header.end(), parts[i].data.begin(), parts[i].data.end());
    SpiPart& data = parts.back();
    std::vector<uint8_t>& answer = m_answer;
    // The answer starts as zeros of the full length, so whatever a branch below does not fill is
    // read as 0.
    answer.assign(data.length, 0);
    // A last part that only receives counts as sending zeros. The write branches index the sent
    // bytes up to data.length, so the buffer must be that long even then; for a sending part the
    // caller has to supply length bytes of data.
    if (data.tx)
        m_sent = data.data;
    else
        m_sent.assign(data.length, 0);
    const std::vector<uint8_t>& sent = m_sent;
    bool changed = false;

    switch (bus) {
    case Bus::Fpga: {
        bool write, repeat;
        uint32_t address;
        // With a four-byte header, bit 7 of the first byte means write, bit 6 means stay on one
        // address, and the other three bytes are the address: 80 00 30 11 writes from word 0x3011.
        // Without one, the part's direction decides and the transfer goes on at the address the
        // last one left; a duplex part then reads.
        if (header.size() == 4) {
            write = header[0] & 0x80;
            repeat = header[0] & 0x40;
            address = static_cast<uint32_t>(header[1]) << 16 | static_cast<uint32_t>(header[2]) << 8 | header[3];
        } else {
            write = data.tx && !data.rx;
            repeat = false;
            address = m_fpgaPointer;
        }
        // Registers are 16 bits wide, so an odd last byte is ignored when written and reads as 0.
        uint32_t words = data.length / 2;
        bool selection = false;
        for (uint32_t i = 0; i < words; i++) {
            uint32_t at = (repeat ? address : address + i) & 0xFFFFFF;
            if (write) {
                m_fpga[at] = getBe16(&sent[2 * i]);
                // Only noted here, so that applyVideo runs once, after the last word of the
                // transfer is stored.
                selection = selection || at == FPGA_POT_SEL;
                changed = true;
            } else {
                putBe16(&answer[2 * i], m_fpga.word(at));
            }
        }
        // Leaves the address for a following transfer without header: after reading two words from
        // 0x3010 it is 0x3012, while a repeated access stays where it was. The mask wraps 0xFFFFFF
        // to 0.
        m_fpgaPointer = (repeat ? address : address + words) & 0xFFFFFF;
        if (selection)
            applyVideo(); // FIBER_SEL chooses the input the status shows
        break;
    }
    case Bus::Gs2960: {
        if (header.size() != 2 || m_lines[GPIO_GS2960_RESET].value == 0)
            break; // a chip in reset answers nothing (zeros) and takes nothing
        // Bit 15 set means read, the opposite sense to the FPGA's top bit. Bit 12 steps the
        // address and the low 12 bits are the register: 0x9022 reads upwards from 0x022, wrapping
        // after 0xFFF.
        uint16_t command = getBe16(header.data());
        bool read = command & 0x8000;
        bool increment = command & 0x1000;
        uint32_t address = command & 0x0FFF;
        for (uint32_t i = 0; i < data.length / 2; i++) {
            uint32_t at = (increment ? address + i : address) & 0x0FFF;
            if (read) {
                putBe16(&answer[2 * i], m_gs2960[at]);
            } else {
                m_gs2960[at] = getBe16(&sent[2 * i]);
                changed = true;
            }
        }
        break;
    }
    case Bus::Gs2986: {
        if (header.size() != 2 || data.length != 6)
            break;
        uint16_t command = getBe16(header.data());
        // Bit 12 set selects the first bank, clear the second, and bits 7-11 give the register. So
        // 0x9080 reads index 1 and 0x8080 reads index 33.
        unsigned index = ((command & 0x1000) ? 0u : 32u) + ((command >> 7) & 0x1F);
        // The data part is a fixed six bytes. A read answers in the last two and a write takes its
        // value from the first two; the remaining answer bytes are 0xFF.
        answer.assign(6, 0xFF);
        if (command & 0x8000) {
            putBe16(&answer[4], m_gs2986[index]);
        } else {
            m_gs2986[index] = getBe16(&sent[0]);
            changed = true;
        }
        break;
    }
    case Bus::Module:
        if (data.tx && data.length > 0) {
            // What the firmware sends is kept apart from m_module, so it does not alter what the
            // module answers. It is shown by status() but not written by save(), which is why
            // changed stays false.
            m_moduleLastWrite = sent;
        }
        if (data.rx)
            for (uint32_t i = 0; i < data.length; i++)
                answer[i] = m_module[i % m_module.size()];
        break;
    default:
        return -EINVAL;
    }

    // The log keeps each part as the bus saw it: what it sent, then what it
    // received.
    LogEntry& entry = logEntry(m_busLog);
    entry.bus = bus;
    entry.parts.clear();
    entry.bytes.clear();
    for (size_t i = 0; i < parts.size(); i++) {
        SpiPart& part = parts[i];
        bool last = i + 1 == parts.size();
        const std::vector<uint8_t>& tx = last ? sent : part.data; // before the part receives
        LoggedPart logged;
        logged.tx = part.tx;
        logged.rx = part.rx;
        if (part.tx) {
            logged.sent = static_cast<uint32_t>(tx.size());
            entry.bytes.insert(entry.bytes.end(), tx.begin(), tx.end());
        }
        if (part.rx) {
            // Only the last part carries the answer; an earlier part that receives gets zeros. Its
            // sent bytes have to be logged before this point, because the received ones replace
            // them in the same vector.
            if (last)
                part.data.swap(answer); // the scratch takes the part's old storage
            else
                part.data.assign(part.length, 0);
            logged.received = static_cast<uint32_t>(part.data.size());
            entry.bytes.insert(entry.bytes.end(), part.data.begin(), part.data.end());
        }
        entry.parts.push_back(logged);
    }
    if (changed)
        m_dirty = true;
    return 0;
}

// ---------------------------------------------------------------------------
// I2C

int Model::i2cTransfer(std::vector<I2cMessage>& messages)
{
    // The messages run in order on shared pointers, as in the usual "write the register number,
    // then read" pair: writing 0x60 to SFP_A2 and reading two bytes gives 1E 00, the default
    // temperature at byte 96. A nak ends the transfer with -ENXIO; earlier messages keep their
    // effect, but only the nak is logged.
    std::string text;
    for (I2cMessage& message : messages) {
        uint16_t address = message.address;
        std::array<uint8_t, 256>* image = nullptr;
        if (address == POWSEQ)
            image = &m_powseq;
        else if (address == SFP_A0 && m_sfpPresent)
            image = &m_sfpA0;
        else if (address == SFP_A2 && m_sfpPresent)
            image = &m_sfpA2;
        if (image == nullptr) {
            log(m_busLog, slaveName(address) + " nak");
            return -ENXIO;
        }
        // Each address has its own pointer, which outlives the transfer, so a later read without a
        // write goes on where the last access ended. It is 8 bits wide and wraps from 255 to 0,
        // which keeps it inside the 256-byte image.
        uint8_t& pointer = m_i2cPointer[address];
        if (message.read) {
            message.data.resize(message.length);
            for (uint16_t i = 0; i < message.length; i++)
                message.data[i] = (*image)[pointer++];
            text += " " + slaveName(address) + " r:" + hex(message.data);
        } else {
            for (size_t i = 0; i < message.data.size(); i++) {
                // The first byte written sets the pointer and the rest are data from there on. A
                // one-byte write therefore changes no register and does not mark the state as
                // changed.
                if (i == 0) {
                    pointer = message.data[0];
                } else {
                    (*image)[pointer++] = message.data[i];
                    m_dirty = true;
                }
            }
            text += " " + slaveName(address) + " w:" + hex(message.data);
        }
    }
    // Each message's text begins with a space, and substr(1) drops the first one so that the
    // device name leads the line, as logDevice expects. A transfer without messages is logged as
    // "i2c".
    log(m_busLog, text.empty() ? "i2c" : text.substr(1));
    return 0;
}

int Model::plainRead(Bus bus, uint16_t slave, uint32_t length, std::vector<uint8_t>& out)
{
    // A plain read is a transfer of one message without a register number, so it starts at the
    // pointer kept for the slave. It returns the byte count or a negative error, and on an error
    // out is left alone.
    if (bus == Bus::I2c) {
        std::vector<I2cMessage> messages(1);
        messages[0].address = slave;
        messages[0].read = true;
        messages[0].length = static_cast<uint16_t>(length);
        int rc = i2cTransfer(messages);
        if (rc == 0)
            out = messages[0].data;
        return rc < 0 ? rc : static_cast<int>(out.size());
    }
    // A single part leaves the header empty: the FPGA goes on at its kept address, while the
    // GS2960 and GS2986, which need a two-byte header, give zeros. The slave address plays no part
    // on SPI.
    std::vector<SpiPart> parts(1);
    parts[0].length = length;
    parts[0].rx = true;
    int rc = spiMessage(bus, parts);
    if (rc == 0)
        out = parts[0].data;
    return rc < 0 ? rc : static_cast<int>(out.size());
}

int Model::plainWrite(Bus bus, uint16_t slave, const std::vector<uint8_t>& bytes)
{
    if (bus == Bus::I2c) {
        std::vector<I2cMessage> messages(1);
        messages[0].address = slave;
        messages[0].data = bytes;
        messages[0].length = static_cast<uint16_t>(bytes.size());
        int rc = i2cTransfer(messages);
        return rc < 0 ? rc : static_cast<int>(bytes.size());
    }
    // A send-only part without header makes the FPGA write at its kept address. The GS2960 and
    // GS2986 take nothing from it, yet the full count is returned, since SPI has no
    // acknowledgement.
    std::vector<SpiPart> parts(1);
    parts[0].length = static_cast<uint32_t>(bytes.size());
    parts[0].tx = true;
    parts[0].data = bytes;
    int rc = spiMessage(bus, parts);
    return rc < 0 ? rc : static_cast<int>(bytes.size());
}

// ---------------------------------------------------------------------------
// GPIO

namespace {

// "/sys/class/gpio/gpio<N>/<file>": N and file, or -1.
int parseGpioPath(const std::string& path, std::string& file)
{
    const std::string prefix = "/sys/class/gpio/gpio";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return -1;
    // "/sys/class/gpio/gpio45/value" gives 45 and "value". A slash right after the prefix means
    // there is no number. The range check below matters because the callers index m_lines with the
    // result; on -1 the file name is not set.
    size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos || slash == prefix.size())
        return -1;
    unsigned long line = 0;
    if (!number(path.substr(prefix.size(), slash - prefix.size()), line) || line >= HWMODEL_GPIO_LINES)
        return -1;
    file = path.substr(slash + 1);
    return static_cast<int>(line);
}

std::string trimmed(const std::vector<uint8_t>& bytes)
{
    std::string text(bytes.begin(), bytes.end());
    // The length 2 is given explicitly because the zero byte is itself one of the characters
    // searched for; without it the string would end there and only the newline would be found.
    size_t end = text.find_first_of(std::string("\n\0", 2));
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

int Model::gpioValueLine(const std::string& path) const
{
    std::string file;
    int line = parseGpioPath(path, file);
    if (line < 0 || !m_lines[line].exists || file != "value")
        return -1;
    return line;
}

int Model::gpioRead(const std::string& path, std::string& content)
{
    std::string file;
    int line = parseGpioPath(path, file);
    if (line < 0 || !m_lines[line].exists)
        return -ENOENT;
    if (file == "value")
        content = m_lines[line].value ? "1\n" : "0\n";
    else if (file == "edge")
        content = m_lines[line].edge + "\n";
    else if (file == "direction")
        content = m_lines[line].output ? "out\n" : "in\n";
    else
        return -ENOENT;
    return 0;
}

int Model::gpioWrite(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string file;
    int line = parseGpioPath(path, file);
    if (line < 0 || !m_lines[line].exists)
        return -ENOENT;
    // The text is trimmed for the comparisons only. The return value is the full number of bytes
    // handed in, as a write call reports it: "0\n" returns 2.
    std::string text = trimmed(bytes);
    if (file == "value") {
        if (!m_lines[line].output)
            return -EPERM; // an input line's value cannot be written
        if (text.empty())
            return -EINVAL;
        int value = text[0] == '0' ? 0 : 1;
        // Logged before setLine, so the entry precedes anything onLineChange sets off, and logged
        // even when the value stays the same. Changes made by control commands go to setLine
        // directly and do not appear in this log.
        log(m_gpioLog, "gpio" + std::to_string(line) + " " + std::to_string(value));
        setLine(static_cast<unsigned>(line), value);
        return static_cast<int>(bytes.size());
    }
    if (file == "edge") {
        if (text != "none" && text != "rising" && text != "falling" && text != "both")
            return -EINVAL;
        log(m_gpioLog, "gpio" + std::to_string(line) + " edge " + text);
        m_lines[line].edge = text;
        m_dirty = true;
        return static_cast<int>(bytes.size());
    }
    // Reached for any other file, "direction" among them: powerOn fixes the direction of a line
    // and the firmware cannot change it.
    return -EPERM;
}

// The common way for firmware writes, control commands and timers to change a line. It does not
// check the direction, which is how a control command can drive an input that gpioWrite refuses.
// The caller must pass a line below HWMODEL_GPIO_LINES.
void Model::setLine(unsigned line, int value)
{
    int old = m_lines[line].value;
    m_lines[line].value = value;
    m_dirty = true;
    // Writing the value a line already has is not an edge: it neither resets the GS2960 again nor
    // calls onLineChange.
    if (old == value)
        return;
    if (line == GPIO_GS2960_RESET) {
        if (value == 0)
            resetGs2960(); // reset asserted: registers back to power-on
        else
            applyVideo();
    }
    // Called last, so the callback finds the new value and the GS2960 registers already in place.
    if (onLineChange)
        onLineChange(line, old, value);
}

// ---------------------------------------------------------------------------
// Timers

int64_t Model::nextTimerUs() const
{
    // The result is a point in time on the nowUs() clock, not a delay, and -1 means that no timer
    // is waiting. The list is not sorted, so all entries are compared.
    int64_t next = -1;
    for (const auto& timer : m_timers)
        if (next < 0 || static_cast<int64_t>(timer.first) < next)
            next = static_cast<int64_t>(timer.first);
    return next;
}

void Model::runTimers()
{
    uint64_t now = nowUs();
    for (size_t i = 0; i < m_timers.size();) {
        if (m_timers[i].first <= now) {
            // The action is copied and its entry erased before it runs, because it may add a timer
            // and so move the vector's storage. The erase brings the next entry to position i, so
            // i is not advanced. Due timers run in the order they were added, not by due time.
            std::function<void()> action = m_timers[i].second;
            m_timers.erase(m_timers.begin() + static_cast<long>(i));
            action();
        } else {
            i++;
        }
    }
}

// ---------------------------------------------------------------------------
// Control interface

std::string Model::control(const std::string& line, bool& ok)
{
    std::vector<std::string> args = words(line);
    // ok starts as true, and the handlers only ever set it to false, together with a text that
    // says why. They get the arguments without the command word.
    ok = true;
    if (args.empty() || args[0] == "help")
        return HELP;
    std::string command = args[0];
    args.erase(args.begin());
    unsigned long value = 0;
    if (command == "status")
        return status();
    if (command == "video")
        return cmdVideo(args, ok);
    if (command == "audio")
        return cmdAudio(args, ok);
    if (command == "ar" || command == "timecode" || command == "teletext")
        return cmdAncillary(command, args, ok);
    if (command == "dolby")
        return cmdDolby(args, ok);
    if (command == "link")
        return cmdLink(args, ok);
    if (command == "sfp")
        return cmdSfp(args, ok);
    if (command == "reg")
        return cmdReg(args, ok);
    if (command == "gpio")
        return cmdGpio(args, ok);
    if (command == "bus" && !args.empty() && args[0] == "log") {
        args.erase(args.begin());
        return cmdLog(m_busLog, args, ok);
    }
    if (command == "rear") {
        if (args.size() == 1 && number(args[0], value) && value < 32) {
            // The lines change one after another, and onLineChange can fire for each. Going from
            // 16 to 15 passes through 17, 19, 23 and 31 before it ends at 15.
            for (unsigned bit = 0; bit < 5; bit++)
                setLine(GPIO_REAR_FIRST + bit, static_cast<int>((value >> bit) & 1u));
        } else if (!args.empty()) {
            ok = false;
            return "usage: rear [0-31]\n";
        }
        unsigned id = 0;
        for (unsigned bit = 0; bit < 5; bit++)
            id |= static_cast<unsigned>(m_lines[GPIO_REAR_FIRST + bit].value) << bit;
        return "rear " + std::to_string(id) + "\n";
    }
    if (command == "variant") {
        if (args.size() == 1 && number(args[0], value) && value < 4) {
            // variant = NOT((GPIO17 << 1) | GPIO16) AND 3
            unsigned lines = ~static_cast<unsigned>(value) & 3u;
            setLine(GPIO_VARIANT_LOW, static_cast<int>(lines & 1u));
            setLine(GPIO_VARIANT_HIGH, static_cast<int>(lines >> 1));
        } else if (!args.empty()) {
            ok = false;
            return "usage: variant [0-3]\n";
        }
        unsigned lines = static_cast<unsigned>(m_lines[GPIO_VARIANT_HIGH].value << 1 | m_lines[GPIO_VARIANT_LOW].value);
        return "variant " + std::to_string(~lines & 3u) + "\n";
    }
    if (command == "attention") {
        unsigned long ms = 100;
        if (args.size() > 1 || (args.size() == 1 && !number(args[0], ms))) {
            ok = false;
            return "usage: attention [MS]\n";
        }
        setLine(GPIO_ATTENTION, 0);
        // The line rises only when runTimers is called at or after the due time, 100 ms being
        // 100000 us on the nowUs() clock. A second pulse during the first causes no new edge, and
        // whichever timer is due first raises the line.
        m_timers.emplace_back(nowUs() + ms * 1000, [this] { setLine(GPIO_ATTENTION, 1); });
        return "attention low for " + std::to_string(ms) + " ms\n";
    }
    if (command == "stall") {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            ok = false;
            return "usage: stall on|off\n";
        }
        // Only recorded here: spiMessage, i2cTransfer, gpioRead and gpioWrite do not look at the
        // flag and answer whoever calls them.
        m_stalled = args[0] == "on";
        return std::string("stall ") + (m_stalled ? "on" : "off") + "\n";
    }
    if (command == "codec") {
        if (args.size() != 1 || args[0] != "hang") {
            ok = false;
            return "usage: codec hang\n";
        }
        // A result of 0 is treated like a missing callback: nobody was there to take the request.
        if (!onCodecHang || onCodecHang() == 0) {
            ok = false;
            return "codec hang: no codec processor watches its reset line (GPIO 45) on this model: it is not "
                   "running, or is being started again\n";
        }
        return "codec hang: asked of the codec processor: a running codec answers nothing, not even ping, until "
               "its reset (GPIO 45); one held in reset or booting has nothing to hang\n";
    }
    if (command == "reset") {
        powerOn();
        return "power-on state\n";
    }
    if (command == "save") {
        save();
        return m_stateFile.empty() ? "no state file\n" : "saved " + m_stateFile + "\n";
    }
    ok = false;
    return "unknown command \"" + command + "\" (help lists the commands)\n";
}

std::string Model::cmdSfp(std::vector<std::string>& args, bool& ok)
{
    unsigned long a = 0, b = 0;
    if (args.empty()) {
        // shown below
    } else if (args[0] == "insert" && args.size() <= 2) {
        a = 0x80;
        if (args.size() == 2 && (!number(args[1], a) || a > 255)) {
            ok = false;
            return "usage: sfp insert [ID]\n";
        }
        sfpDefaults(static_cast<uint8_t>(a));
        m_sfpPresent = true;
    } else if (args[0] == "remove" && args.size() == 1) {
        m_sfpPresent = false;
    } else if (args[0] == "set" && args.size() >= 3 && number(args[2], a)) {
        const std::string& field = args[1];
        // The numbers are byte offsets in the diagnostic page, and values are stored big-endian as
        // given, without conversion: raw 0x2800 for temp puts 28 00 at bytes 96 and 97, which is
        // 40.0 C.
        static const std::map<std::string, unsigned> words16 = {
            {"temp", 96}, {"vcc", 98}, {"bias", 100}, {"txpower", 102}, {"rxpower", 104}};
        if (field == "id" && a < 256) {
            m_sfpA0[0] = static_cast<uint8_t>(a);
        } else if (words16.count(field) && a < 65536) {
            putBe16(&m_sfpA2[words16.at(field)], static_cast<uint16_t>(a));
        } else if (field == "status" && a < 256) {
            m_sfpA2[110] = static_cast<uint8_t>(a);
        } else if (field == "los" && a < 2) {
            // Changes only bit 1 and keeps the others, as txfault does with bit 2, whereas
            // "status" replaces the whole byte. A status of 0x04 becomes 0x06 with los 1.
            m_sfpA2[110] = static_cast<uint8_t>(a ? (m_sfpA2[110] | 0x02) : (m_sfpA2[110] & ~0x02));
        } else if (field == "txfault" && a < 2) {
            m_sfpA2[110] = static_cast<uint8_t>(a ? (m_sfpA2[110] | 0x04) : (m_sfpA2[110] & ~0x04));
        } else if ((field == "alarm" || field == "warning") && args.size() == 4 && a < 256 && number(args[3], b) &&
                   b < 256) {
            unsigned at = field == "alarm" ? 112 : 116;
            m_sfpA2[at] = static_cast<uint8_t>(a);
            m_sfpA2[at + 1] = static_cast<uint8_t>(b);
        } else {
            ok = false;
            return "usage: sfp set FIELD VALUE... (help lists the fields)\n";
        }
    } else {
        ok = false;
        return "usage: sfp [insert [ID] | remove | set FIELD VALUE...]\n";
    }
    applyVideo(); // the optical input needs the module and its signal
    m_dirty = true;
    char text[200];
    snprintf(text, sizeof text,
             "sfp %s id 0x%02x temp 0x%04x vcc 0x%04x bias 0x%04x txpower 0x%04x rxpower 0x%04x status 0x%02x "
             "alarm 0x%02x 0x%02x warning 0x%02x 0x%02x\n",
             m_sfpPresent ? "present" : "absent", m_sfpA0[0], getBe16(&m_sfpA2[96]), getBe16(&m_sfpA2[98]),
             getBe16(&m_sfpA2[100]), getBe16(&m_sfpA2[102]), getBe16(&m_sfpA2[104]), m_sfpA2[110], m_sfpA2[112],
             m_sfpA2[113], m_sfpA2[116], m_sfpA2[117]);
    return text;
}

std::string Model::cmdReg(std::vector<std::string>& args, bool& ok)
{
    unsigned long address = 0, count = 1;
    bool get = args.size() >= 3 && args[0] == "get";
    bool set = args.size() >= 4 && args[0] == "set";
    // The first test also guards the others: args[2] exists only if get or set holds. The limit of
    // 4096 bounds the length of one answer to "reg get".
    if ((!get && !set) || !number(args[2], address) || (get && args.size() == 4 && !number(args[3], count)) ||
        (get && args.size() > 4) || count == 0 || count > 4096) {
        ok = false;
        return "usage: reg get DEVICE ADDRESS [COUNT] | reg set DEVICE ADDRESS VALUE...\n";
    }
    const std::string& device = args[1];
    std::vector<unsigned long> values;
    // All values are parsed before the first is stored, so one bad value leaves the registers as
    // they were.
    for (size_t i = 3; set && i < args.size(); i++) {
        unsigned long value = 0;
        if (!number(args[i], value)) {
            ok = false;
            return "bad value \"" + args[i] + "\"\n";
        }
        values.push_back(value);
    }
    if (set)
        count = values.size();
    bool selection = false;
    std::string out;
    char text[16];
    // Decides below which of the two pointers is read, so it must agree with the chain in the
    // loop: a new 16-bit device has to be added in both.
    bool words = device == "fpga" || device == "gs2960" || device == "gs2986";
    for (unsigned long i = 0; i < count; i++) {
        // Addresses are cut to the device's range and so wrap: four bytes of sfpa0 from 0xFE are
        // bytes 254, 255, 0 and 1. For gs2986, 0x8003 is index 32 + 3 = 35.
        unsigned long at = address + i;
        uint16_t* word = nullptr;
        uint8_t* byte = nullptr;
        if (device == "fpga") {
            word = &m_fpga[static_cast<uint32_t>(at & 0xFFFFFF)];
        } else if (device == "gs2960") {
            word = &m_gs2960[at & 0x0FFF];
        } else if (device == "gs2986") {
            // As the firmware addresses it: bit 15 selects the second bank.
            word = &m_gs2986[((at & 0x8000) ? 32u : 0u) + (at & 0x1F)];
        } else if (std::array<uint8_t, 256>* image = byteImage(device)) {
            byte = &(*image)[at & 0xFF];
        } else {
            ok = false;
            return "unknown device \"" + device + "\" (fpga, gs2960, gs2986, module, powseq, sfpa0, sfpa2)\n";
        }
        if (set) {
            selection = selection || (device == "fpga" && (at & 0xFFFFFF) == FPGA_POT_SEL);
            if (word != nullptr)
                *word = static_cast<uint16_t>(values[i]);
            else
                *byte = static_cast<uint8_t>(values[i]);
            m_dirty = true;
        }
        // A set prints what is now stored, after the cut to the register's width: 0x12345 written
        // to a word comes back as 2345.
        if (words)
            snprintf(text, sizeof text, "%s%04x", i ? " " : "", *word);
        else
            snprintf(text, sizeof text, "%s%02x", i ? " " : "", *byte);
        out += text;
    }
    if (selection)
        applyVideo();
    return out + "\n";
}

std::string Model::cmdGpio(std::vector<std::string>& args, bool& ok)
{
    unsigned long line = 0, value = 0;
    if (!args.empty() && args[0] == "log") {
        args.erase(args.begin());
        if (!args.empty() && args[0] != "clear") {
            if (!number(args[0], line)) {
                ok = false;
                return "usage: gpio log [N] [clear]\n";
            }
            // Turns the bare number into the first word that gpioWrite puts into its entries,
            // which is what cmdLog compares: "gpio log 45" filters on "gpio45".
            args[0] = "gpio" + std::to_string(line);
        }
        return cmdLog(m_gpioLog, args, ok);
    }
    if (args.size() >= 2 && number(args[1], line) && line < HWMODEL_GPIO_LINES && m_lines[line].exists) {
        if (args[0] == "get" && args.size() == 2)
            return std::to_string(m_lines[line].value) + "\n";
        if (args[0] == "set" && args.size() == 3 && number(args[2], value)) {
            // Unlike a write by the firmware this also works on input lines, which is how outside
            // signals are played in. Any value other than 0 is stored as 1.
            setLine(static_cast<unsigned>(line), value != 0);
            return std::to_string(m_lines[line].value) + "\n";
        }
    }
    ok = false;
    return "usage: gpio get N | gpio set N VALUE | gpio log [N] [clear] (lines 16, 17, 20-22, 24-28, 43, 45, 48)\n";
}

// Lines of a log, all or those of one device ("fpga", "sfpa0", "gpio45"...);
// "clear" empties it (after showing nothing).
std::string Model::cmdLog(std::deque<LogEntry>& log, std::vector<std::string>& args, bool& ok)
{
    std::string filter;
    bool clear = false;
    for (const std::string& arg : args) {
        if (arg == "clear")
            clear = true;
        else if (filter.empty())
            filter = arg;
        else
            ok = false;
    }
    if (!ok)
        return "usage: ... log [DEVICE] [clear]\n";
    // "clear" wins over a device name: the whole log is emptied, not just that device's entries.
    if (clear) {
        log.clear();
        return "";
    }
    // One answer must fit one reply frame: the newest lines that fit, after
    // a line that says how many older ones are left out.
    std::vector<std::string> lines; // newest first
    size_t bytes = 0;
    size_t older = 0;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (!filter.empty() && logDevice(*it) != filter)
            continue;
        // Once one line has not fitted, the older ones are only counted, even if a shorter one
        // would still fit, so the lines shown have no gap. With room for 100 bytes and lines of
        // 60, 50 and 10, the first is shown and 2 are reported as older.
        if (older > 0) {
            older++;
            continue;
        }
        std::string line = logLine(*it);
        // The extra 1 is the newline added when the answer is put together below.
        if (bytes + line.size() + 1 > HWMODEL_LOG_REPLY_BYTES) {
            older++;
            continue;
        }
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
    std::string out;
    if (older > 0)
        out = "... " + std::to_string(older) + " older lines not shown (\"clear\" empties the log)\n";
    // The lines were collected newest first, so walking them backwards prints them in order of
    // time.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        out += *line + "\n";
    return out;
}

std::string Model::status() const
{
    std::ostringstream out;
    out << signalStatus();
    out << "sfp " << (m_sfpPresent ? "present" : "absent") << " id 0x" << std::hex << unsigned(m_sfpA0[0])
        << std::dec << "\n";
    out << "stall " << (m_stalled ? "on" : "off") << "\n";
    out << "gpio";
    for (unsigned line = 0; line < HWMODEL_GPIO_LINES; line++)
        if (m_lines[line].exists)
            out << " " << line << (m_lines[line].output ? "o" : "i") << "=" << m_lines[line].value;
    out << "\n";
    out << "module last write " << (m_moduleLastWrite.empty() ? "-" : hex(m_moduleLastWrite)) << "\n";
    return out.str();
}

} // namespace hwmodel
