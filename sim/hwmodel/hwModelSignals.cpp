// The input signal of the simulated card and what the FPGA and the GS2960
// report of it: lock and format of each input (the FPGA shows the input that
// FIBER_SEL selects), the 3G mode, level and rate, the electrical carrier,
// the audio groups and data types, the ancillary data (aspect ratio, time
// code, teletext), Dolby metadata frames, and the link of the network peer.
#include "hwModel.h"
#include "hwModelInternal.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hwmodel {

namespace {

// These values index both m_inputs and INPUT_NAMES, and cmdVideo loops from the electrical to the
// optical one to reach both inputs, so they must stay 0 and 1 in this order.
#define INPUT_ELECTRICAL 0u
#define INPUT_OPTICAL 1u
#define DEFAULT_LINK_PEER "wan-peer"

const char* const INPUT_NAMES[2] = {"electrical", "optical"};

// Writes `count` bits of `value` at bit position `position` of a payload,
// most significant bit first (bit 0 is bit 7 of byte 0).
void putBits(std::vector<uint8_t>& payload, unsigned position, unsigned count, unsigned value)
{
    // Bits are only set, not cleared, so the target bits must start at zero, and the payload must
    // already be long enough. With position 22, count 1 and value 1, p / 8 is 2 and 0x80 >> 6 is
    // 0x02, so byte 2 gains 0x02.
    for (unsigned i = 0; i < count; i++) {
        unsigned p = position + i;
        if ((value >> (count - 1 - i)) & 1u)
            payload[p / 8] = static_cast<uint8_t>(payload[p / 8] | (0x80u >> (p % 8)));
    }
}

// id, length, payload, checksum: (length + payload + checksum) mod 256 = 0.
void putSegment(std::vector<uint8_t>& frame, uint8_t id, const std::vector<uint8_t>& payload)
{
    frame.push_back(id);
    frame.push_back(static_cast<uint8_t>(payload.size()));
    // The sum starts with the length and leaves the id out. The length travels in one byte, so a
    // payload can hold at most 255 bytes.
    unsigned sum = static_cast<unsigned>(payload.size());
    for (uint8_t byte : payload) {
        frame.push_back(byte);
        sum += byte;
    }
    // Negating the unsigned sum and keeping its low byte gives the value that brings the total to
    // a multiple of 256. For the payload 0x2C 0x40 the sum is 2 + 44 + 64 = 110, so the checksum
    // is 146 (0x92).
    frame.push_back(static_cast<uint8_t>(-sum));
}

// A metadata frame of programme configuration 11 (5.1, one programme) whose
// programme is 3/2 with LFE, the given dialogue normalisation, Lo/Ro downmix
// preferred and every mix level code 4.
std::vector<uint8_t> exampleFrame(unsigned dialnorm)
{
    // The frame comes to 46 bytes: 9 of header, 5 for the first segment, 19 for the second, 1
    // closing zero, 10 for the second subframe's start and 2 at the end.
    std::vector<uint8_t> frame = {0xCF, 0xFC, 0, 0, 0, 0, 0, 0, 0};
    putSegment(frame, 1, {static_cast<uint8_t>(11u << 2), 0x40}); // config 11, frame rate code 1
    std::vector<uint8_t> programme(16, 0);
    putBits(programme, 13, 3, 7);          // acmod 3/2
    putBits(programme, 22, 1, 1);          // lfeon
    // The five bits straddle two bytes: 24 (binary 11000) puts its top bit in the lowest bit of
    // byte 2 and 0x80 in byte 3. A value above 31 would lose its high bits, so cmdDolby limits it
    // to 1-31.
    putBits(programme, 23, 5, dialnorm);   // dialnorm
    putBits(programme, 47, 1, 1);          // xbsi1e
    putBits(programme, 48, 2, 2);          // dmixmod: Lo/Ro
    putBits(programme, 50, 3, 4);          // ltrtcmixlev
    putBits(programme, 53, 3, 4);          // ltrtsurmixlev
    putBits(programme, 56, 3, 4);          // lorocmixlev
    putBits(programme, 59, 3, 4);          // lorosurmixlev
    putSegment(frame, 3, programme);
    frame.push_back(0); // end of the first subframe
    std::vector<uint8_t> second = {0x3F, 0xF3, 0, 0, 0, 0, 0, 0, 0, 0};
    frame.insert(frame.end(), second.begin(), second.end());
    frame.push_back(0x0A);
    frame.push_back(0x0A);
    return frame;
}

// Takes the first byte of m_sfpA0. With any other identifier applyVideo treats the optical input
// as having no signal, whatever its lock flag says.
bool opticalReceiver(uint8_t identifier)
{
    return identifier == 0x80 || identifier == 0x82 || identifier == 0x84 || identifier == 0x85;
}

} // namespace

// Sets the model's fields and the ancillary registers, but not the status words derived from the
// inputs; those follow when applyVideo next runs. A link peer that is already named is kept.
void Model::signalDefaults()
{
    m_inputs = {};
    m_carrier = true;
    m_mode = 0;
    m_levelB = false;
    m_rate1001 = false;
    m_groups = 0x0F;
    if (m_linkPeer.empty())
        m_linkPeer = DEFAULT_LINK_PEER;
    // A studio feed carries its ancillary data: aspect ratio (AFD and VLI
    // 16:9 full frame, WSS), both time codes, teletext and subtitles, and
    // Dolby metadata in the video; a card on it raises no alarm.
    m_fpga[FPGA_ASPECT_RATIO] = 0x0144;
    m_fpga[FPGA_ASPECT_RATIO + 1] = 0x0144;
    m_fpga[FPGA_ASPECT_RATIO + 2] = 0x0108;
    m_fpga[FPGA_TC_PRES] = 0x0003;
    m_fpga[FPGA_TTX_STATUS] = 0x0A00;
    std::vector<uint8_t> frame = exampleFrame(24);
    // All 512 words are written, with zeros after the frame, so that nothing of a longer earlier
    // frame remains behind a shorter one.
    for (uint32_t i = 0; i < FPGA_METADATA_WORDS; i++)
        m_fpga[FPGA_METADATA + i] = i < frame.size() ? frame[i] : 0;
    m_fpga[FPGA_METADATA_STATUS] = 0x0004; // VID_MD_VALID
}

// The status words of the three chips that follow the selected input.
void Model::applyVideo()
{
    // Everything below is derived afresh from the fields and the current registers, so this must
    // run after a change to an input, the carrier, the mode, the level, the rate, the groups, the
    // SFP or the input selection for the chips to show it.
    unsigned selected = (fpgaWord(FPGA_POT_SEL) & 1u) ? INPUT_OPTICAL : INPUT_ELECTRICAL;
    const Input& input = m_inputs[selected];
    bool signal = selected == INPUT_OPTICAL
                      ? m_sfpPresent && opticalReceiver(m_sfpA0[0]) && !(m_sfpA2[110] & 0x02)
                      : m_carrier;
    // The lock flag is what was asked for, and the signal is whether anything can arrive. Keeping
    // them apart lets an input lock again with its old format once its carrier or SFP returns.
    bool locked = input.locked && signal;
    uint16_t format = static_cast<uint16_t>(input.format & 0x3F);
    // Format 5 in mode 0 with all four groups gives 0x0005 | 0x0200 | 0x3C00 = 0x3E05. Without
    // lock the whole word is 0, so the audio groups vanish with the video.
    m_fpga[FPGA_VIDEOSTATUS] =
        locked ? static_cast<uint16_t>(format | (m_mode & 3u) << 6 | FPGA_LOCKED_BIT | (m_groups & 0x0Fu) << 10) : 0;
    uint16_t receiver = fpgaWord(FPGA_RECEIVER);
    // The carrier bit follows the electrical input even while the optical one is selected. The
    // other bits of this register and of the selector belong to other functions and are carried
    // over.
    m_fpga[FPGA_RECEIVER] =
        static_cast<uint16_t>(m_carrier ? (receiver & ~FPGA_NO_CARRIER_BIT) : (receiver | FPGA_NO_CARRIER_BIT));
    uint16_t selector = fpgaWord(FPGA_SELECTOR);
    m_fpga[FPGA_SELECTOR] = static_cast<uint16_t>(locked ? (selector | 1u) : (selector & ~1u));
    // The FPGA words above are already up to date at this point; only the GS2960 registers keep
    // what they held. They take the present signal the next time this runs with the line high.
    if (m_lines[GPIO_GS2960_RESET].value == 0)
        return; // held in reset: nothing detected
    m_gs2960[GS2960_FORMAT] = locked ? format : 0;
    // The same format number serves as the detected standard, moved up to bits 8-13: format 5
    // becomes 0x0500.
    m_gs2960[GS2960_STANDARD] = locked ? static_cast<uint16_t>(format << 8) : 0;
    m_gs2960[GS2960_STATUS] =
        locked ? static_cast<uint16_t>((m_levelB ? GS2960_LEVEL_B : 0) | (m_rate1001 ? GS2960_RATE_1001 : 0)) : 0;
}

// A leading input name is removed from args, so the branches below see the same words with or
// without it. Mode, level, rate and carrier apply to the card as a whole and are refused after an
// input name. A rejected command changes no signal state.
std::string Model::cmdVideo(std::vector<std::string>& args, bool& ok)
{
    const char* usage =
        "usage: video [electrical|optical] [lock [FORMAT 0-63] | unlock] | video mode 0-3 | video level a|b |"
        " video rate 1000|1001 | video carrier on|off\n";
    // Without an input named, lock and unlock are the source coming and
    // going: both inputs, and the electrical input's carrier with them.
    unsigned first = INPUT_ELECTRICAL, last = INPUT_OPTICAL;
    bool named = false;
    if (!args.empty() && (args[0] == "electrical" || args[0] == "optical")) {
        first = last = args[0] == "optical" ? INPUT_OPTICAL : INPUT_ELECTRICAL;
        named = true;
        args.erase(args.begin());
    }
    // A plain "lock" keeps this format. When no input is named it is the electrical input's, and
    // both inputs then take it.
    unsigned long value = m_inputs[first].format;
    if (args.empty()) {
        // shown below
    } else if (args[0] == "lock" && args.size() <= 2 && (args.size() == 1 || number(args[1], value)) && value < 64) {
        for (unsigned i = first; i <= last; i++)
            m_inputs[i] = Input{true, static_cast<unsigned>(value)};
        if (!named)
            m_carrier = true; // the source is back
    } else if (args[0] == "unlock" && args.size() == 1) {
        // Only the flag is cleared. The format stays, so a later "lock" without a number restores
        // it.
        for (unsigned i = first; i <= last; i++)
            m_inputs[i].locked = false;
        if (!named)
            m_carrier = false; // the source is gone: no lock, no carrier
    } else if (!named && args.size() == 2 && args[0] == "mode" && number(args[1], value) && value < 4) {
        m_mode = static_cast<unsigned>(value);
    } else if (!named && args.size() == 2 && args[0] == "level" && (args[1] == "a" || args[1] == "b")) {
        m_levelB = args[1] == "b";
    } else if (!named && args.size() == 2 && args[0] == "rate" && (args[1] == "1000" || args[1] == "1001")) {
        m_rate1001 = args[1] == "1001";
    } else if (!named && args.size() == 2 && args[0] == "carrier" && (args[1] == "on" || args[1] == "off")) {
        m_carrier = args[1] == "on";
    } else {
        ok = false;
        return usage;
    }
    applyVideo();
    m_dirty = true;
    // The reply gives the input's own flag, not the result in the FPGA: "video electrical lock"
    // with the carrier off answers "locked" while the status word stays unlocked. Without a name
    // it shows the electrical input.
    const Input& shown = m_inputs[first];
    return std::string("video ") + (named ? std::string(INPUT_NAMES[first]) + " " : "") +
           (shown.locked ? "locked" : "unlocked") + " format " + std::to_string(shown.format) + "\n";
}

std::string Model::cmdAudio(std::vector<std::string>& args, bool& ok)
{
    unsigned long a = 0, b = 0;
    if (args.size() == 2 && args[0] == "groups" && number(args[1], a) && a < 16) {
        // The groups are part of the video status word, so it has to be rebuilt; the data types
        // have registers of their own and are written directly.
        m_groups = static_cast<unsigned>(a);
        applyVideo();
    } else if (args.size() == 3 && args[0] == "type" && number(args[1], a) && a < 32 && number(args[2], b) &&
               b < 65536) {
        m_fpga[FPGA_AUDIO_DATA_TYPE + static_cast<uint32_t>(a)] = static_cast<uint16_t>(b);
    } else if (!args.empty()) {
        ok = false;
        return "usage: audio groups MASK (0-15, bit 0 group 1) | audio type CHANNEL (0-31) WORD\n";
    }
    m_dirty = true;
    // "audio groups 0x5 (groups 1 3); data types 0:0x1c04" (CHANNEL:WORD of
    // each channel whose word is set).
    char text[32];
    snprintf(text, sizeof text, "audio groups 0x%x (", m_groups);
    std::string out = text;
    std::string groups;
    unsigned present = 0;
    for (unsigned group = 0; group < 4; group++)
        if (m_groups & (1u << group)) {
            groups += " " + std::to_string(group + 1);
            present++;
        }
    out += (present == 0 ? "none" : (present == 1 ? "group" : "groups") + groups) + "); data types";
    // The length before the loop tells afterwards whether any channel was added. A word of 0
    // counts as not set, so writing 0 takes a channel off the list.
    size_t before = out.size();
    for (uint32_t channel = 0; channel < 32; channel++) {
        uint16_t word = fpgaWord(FPGA_AUDIO_DATA_TYPE + channel);
        if (word != 0) {
            snprintf(text, sizeof text, " %u:0x%04x", channel, word);
            out += text;
        }
    }
    if (out.size() == before)
        out += " none set";
    return out + "\n";
}

// "ar afd|vli|wss VALUE|none", "timecode none|vitc|ltc|both", "teletext WORD".
std::string Model::cmdAncillary(const std::string& command, std::vector<std::string>& args, bool& ok)
{
    // Numbers are read with strtoul's base 0: 0x44 is hexadecimal, 68 decimal, and a leading zero
    // means octal.
    unsigned long value = 0;
    static const char* const KINDS[3] = {"afd", "vli", "wss"};
    static const char* const CODES[4] = {"none", "vitc", "ltc", "both"};
    if (command == "ar") {
        // The place in KINDS is also the register's offset from FPGA_ASPECT_RATIO, so the names
        // must keep the register order. A wrong number of words leaves kind at -1 and ends in the
        // usage text.
        int kind = -1;
        for (int k = 0; k < 3; k++)
            if (args.size() == 2 && args[0] == KINDS[k])
                kind = k;
        bool none = args.size() == 2 && args[1] == "none";
        if (kind < 0 || (!none && (!number(args[1], value) || value > 255))) {
            ok = false;
            return "usage: ar afd|vli|wss VALUE (0-255) | ar afd|vli|wss none\n";
        }
        // "ar vli 0x44" writes 0x0144 to register 0x0005. A value of 0 is still present as 0x0100,
        // while "none" clears the presence bit too.
        m_fpga[FPGA_ASPECT_RATIO + static_cast<uint32_t>(kind)] = none ? 0 : static_cast<uint16_t>(0x0100 | value);
    } else if (command == "timecode") {
        // The place in CODES is the bit pattern itself: vitc is 1, ltc is 2 and both is 3.
        // Reordering the names would change what the register reports.
        int code = -1;
        for (int c = 0; c < 4; c++)
            if (args.size() == 1 && args[0] == CODES[c])
                code = c;
        if (code < 0) {
            ok = false;
            return "usage: timecode none|vitc|ltc|both\n";
        }
        m_fpga[FPGA_TC_PRES] = static_cast<uint16_t>((fpgaWord(FPGA_TC_PRES) & ~3u) | static_cast<unsigned>(code));
    } else {
        // Any command name other than the two above arrives here and is handled as teletext.
        if (args.size() != 1 || !number(args[0], value) || value > 0xFFFF) {
            ok = false;
            return "usage: teletext WORD (the caption/teletext status, 16 bits)\n";
        }
        m_fpga[FPGA_TTX_STATUS] = static_cast<uint16_t>(value);
    }
    m_dirty = true;
    char text[96];
    snprintf(text, sizeof text, "ar %04x %04x %04x timecode %s teletext %04x\n", fpgaWord(FPGA_ASPECT_RATIO),
             fpgaWord(FPGA_ASPECT_RATIO + 1), fpgaWord(FPGA_ASPECT_RATIO + 2), CODES[fpgaWord(FPGA_TC_PRES) & 3],
             fpgaWord(FPGA_TTX_STATUS));
    return text;
}

// The frame bytes and their valid bits are set separately: "frame" and "example" leave the status
// word alone, "valid" leaves the frame alone, and "clear" resets both. Without arguments the
// current state is reported.
std::string Model::cmdDolby(std::vector<std::string>& args, bool& ok)
{
    const char* usage = "usage: dolby frame HEX | dolby example [DIALNORM 1-31] | dolby valid none|vid|dec|both |"
                        " dolby clear\n";
    unsigned long value = 24;
    std::vector<uint8_t> frame;
    bool setFrame = false;
    if (args.size() == 2 && args[0] == "frame" && args[1].size() % 2 == 0 &&
        args[1].size() / 2 <= FPGA_METADATA_WORDS) {
        // Two digits make a byte, so the longest frame accepted is 1024 digits. It is decoded into
        // a local buffer first, and a bad digit leaves the registers as they were.
        frame.resize(args[1].size() / 2);
        if (!unhex(args[1], frame.data(), frame.size())) {
            ok = false;
            return usage;
        }
        setFrame = true;
    } else if (!args.empty() && args[0] == "example" && args.size() <= 2 &&
               (args.size() == 1 || number(args[1], value)) && value >= 1 && value <= 31) {
        frame = exampleFrame(static_cast<unsigned>(value));
        setFrame = true;
    } else if (args.size() == 1 && args[0] == "clear") {
        // The frame is still empty here, so the copy below fills all the words with zeros.
        setFrame = true;
        m_fpga[FPGA_METADATA_STATUS] = 0;
    } else if (args.size() == 2 && args[0] == "valid") {
        static const char* const VALID[4] = {"none", "vid", "dec", "both"};
        int bits = -1;
        for (int v = 0; v < 4; v++)
            if (args[1] == VALID[v])
                bits = v;
        if (bits < 0) {
            ok = false;
            return usage;
        }
        // The place in VALID, moved up two bits, gives the status bits: vid 0x4, dec 0x8, both
        // 0xC.
        m_fpga[FPGA_METADATA_STATUS] = static_cast<uint16_t>(bits << 2);
    } else if (!args.empty()) {
        ok = false;
        return usage;
    }
    if (setFrame)
        for (uint32_t i = 0; i < FPGA_METADATA_WORDS; i++)
            m_fpga[FPGA_METADATA + i] = i < frame.size() ? frame[i] : 0;
    m_dirty = true;
    unsigned status = fpgaWord(FPGA_METADATA_STATUS);
    // The length is not stored but found as the last word that is not zero, plus one; zeros at the
    // end of a frame are not counted. The example frame ends in 0x0A and so reports all 46 bytes.
    size_t used = 0;
    for (uint32_t i = 0; i < FPGA_METADATA_WORDS; i++)
        if (fpgaWord(FPGA_METADATA + i) != 0)
            used = i + 1;
    return std::string("dolby") + ((status & 4) ? " vid-valid" : "") + ((status & 8) ? " dec-valid" : "") +
           " frame of " + std::to_string(used) + " bytes\n";
}

// The peer end of the card's network interface: its link goes down with it.
std::string Model::cmdLink(std::vector<std::string>& args, bool& ok)
{
    if (args.size() == 2 && args[0] == "peer") {
        // Only the name is stored. Whether such an interface exists shows when the link is next
        // queried or switched.
        m_linkPeer = args[1];
        return "link peer " + m_linkPeer + "\n";
    }
    if (args.size() > 1 || (args.size() == 1 && args[0] != "up" && args[0] != "down")) {
        ok = false;
        return "usage: link [up|down] | link peer INTERFACE\n";
    }
    // The socket carries no traffic; it only gives the interface ioctls a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", m_linkPeer.c_str());
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        // The error text is taken before close, which could overwrite errno.
        std::string error = strerror(errno);
        if (fd >= 0)
            close(fd);
        ok = false;
        return "no network interface " + m_linkPeer + " here (" + error +
               "); the simulated card's network namespace has it, or name another with \"link peer\"\n";
    }
    if (args.size() == 1) {
        short flags = ifr.ifr_flags;
        // The flags just read go back with only IFF_UP changed, because the call sets the
        // interface's flags as a whole.
        ifr.ifr_flags = static_cast<short>(args[0] == "up" ? (flags | IFF_UP) : (flags & ~IFF_UP));
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
            std::string error = strerror(errno);
            close(fd);
            ok = false;
            return "cannot set the link of " + m_linkPeer + ": " + error + "\n";
        }
    }
    close(fd);
    // After a switch this reports the flags that were requested, as they are not read again;
    // without an argument it reports those just read.
    return "link " + m_linkPeer + ((ifr.ifr_flags & IFF_UP) ? " up\n" : " down\n");
}

// The first lock state comes from the FPGA word and so includes carrier and SFP, while the states
// in brackets are the inputs' own flags. An input can therefore read "locked" in brackets while
// the video is unlocked.
std::string Model::signalStatus() const
{
    char text[256];
    unsigned selected = (fpgaWord(FPGA_POT_SEL) & 1u) ? INPUT_OPTICAL : INPUT_ELECTRICAL;
    const Input& input = m_inputs[selected];
    snprintf(text, sizeof text,
             "video %s format %u (%s input selected; electrical %s %u, optical %s %u), mode %u, level %s, rate %s,"
             " carrier %s, audio groups 0x%x\n",
             (fpgaWord(FPGA_VIDEOSTATUS) & FPGA_LOCKED_BIT) ? "locked" : "unlocked",
             input.format, INPUT_NAMES[selected], m_inputs[0].locked ? "locked" : "unlocked", m_inputs[0].format,
             m_inputs[1].locked ? "locked" : "unlocked", m_inputs[1].format, m_mode, m_levelB ? "b" : "a",
             m_rate1001 ? "1001" : "1000", m_carrier ? "on" : "off", m_groups);
    return text;
}

void Model::saveSignal(std::ostream& out) const
{
    // The "video" line must come before the "optical" one, since loadSignal copies the former to
    // both inputs and the latter then replaces the optical half.
    out << "video " << (m_inputs[0].locked ? 1 : 0) << " " << m_inputs[0].format << "\n";
    out << "optical " << (m_inputs[1].locked ? 1 : 0) << " " << m_inputs[1].format << "\n";
    out << "signal " << m_mode << " " << (m_levelB ? 1 : 0) << " " << (m_rate1001 ? 1 : 0) << " "
        << (m_carrier ? 1 : 0) << " " << m_groups << "\n";
}

// One line of the state file, when it is a signal line.
bool Model::loadSignal(const std::vector<std::string>& w)
{
    // The line must hold at least one word, as w[0] is read unchecked. False means that the line
    // is no signal line or has a wrong count or number. Only fields are set here; the status words
    // need applyVideo afterwards.
    unsigned long a = 0, b = 0;
    if ((w[0] == "video" || w[0] == "optical") && w.size() == 3 && number(w[1], a) && number(w[2], b)) {
        Input& input = m_inputs[w[0] == "video" ? INPUT_ELECTRICAL : INPUT_OPTICAL];
        input.locked = a != 0;
        // The mask keeps the format within the six bits of the status word: 70 would load as 6.
        input.format = static_cast<unsigned>(b & 0x3F);
        // A state file from before the optical input follows the one input it had.
        if (w[0] == "video")
            m_inputs[INPUT_OPTICAL] = input;
        return true;
    }
    unsigned long v[5];
    if (w[0] == "signal" && w.size() == 6) {
        // All five numbers are parsed before the first is stored, so a damaged line changes none
        // of the fields.
        for (int i = 0; i < 5; i++)
            if (!number(w[1 + i], v[i]))
                return false;
        m_mode = static_cast<unsigned>(v[0] & 3);
        m_levelB = v[1] != 0;
        m_rate1001 = v[2] != 0;
        m_carrier = v[3] != 0;
        m_groups = static_cast<unsigned>(v[4] & 0x0F);
        return true;
    }
    return false;
}

} // namespace hwmodel
