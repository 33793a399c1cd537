/*
 * Turns the raw bytes of a card's parameters into one-line descriptions and tells which command
 * asks for a given parameter. One constant table ties each parameter id to its commands, its
 * shortest acceptable length and a decoder function. consoleDecodeParameter finds the row, checks
 * the length and only then calls the decoder, because the decoders index fixed byte positions
 * without checks of their own. consoleAlarms bypasses the table and joins two values, alarm states
 * and severity levels, into one text. Nothing here keeps mutable state, so the public functions
 * can be called in any order.
 */
#include "frameConsoleParameters.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;
// The common shape of all decoders. A decoder may rely on the value having at least the length
// given in its table row, and must cope with a longer one.
typedef std::string (*decoder_t)(const Bytes& v);

// Declared separately because GCC does not take the attribute after the parameter list of a
// definition. It makes the compiler check the arguments against the pattern as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    // Output beyond 511 characters is cut, and the text stays terminated. Decoders with long lists
    // therefore append many short pieces to a string instead of formatting everything in one call.
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string ipv4(const uint8_t* p)
{
    return format("%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

// Joins two bytes, high byte first, whatever the byte order of the host: 0x01 0x2C gives 300.
unsigned be16(const uint8_t* p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// Printable characters of a fixed-size text field, trailing blanks and zeros cut.
std::string text(const uint8_t* p, size_t size)
{
    std::string out;
    // The field needs no terminator: the loop ends at the first zero or after size bytes,
    // whichever comes first. Bytes outside printable ASCII become dots, so they can't disturb a
    // terminal.
    for (size_t i = 0; i < size && p[i] != 0; ++i)
        out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

const char* const SEVERITIES[4] = {"GREEN", "YELLOW", "RED", "FLASHING RED"};
const char* const TEST_PATTERNS[3] = {"OFF", "COLOR BARS", "LIP SYNC"};
const char* const INPUT_STATES[4] = {"not selected", "no lock", "no carrier", "locked"};

// Severity takes two bits per alarm, four alarms to a byte, lowest bits first. Alarm 5 sits in
// byte 1, bits 2-3, so a byte 1 of 0x08 gives level 2, RED. The 32 alarms need the 8 bytes that
// the table row demands.
std::string alarmLevels(const Bytes& v)
{
    std::string out;
    for (unsigned alarm = 0; alarm < 32; ++alarm) {
        unsigned level = v[alarm / 4] >> (2 * (alarm % 4)) & 3u;
        out += format("%s%u %s", alarm ? ", " : "", alarm, SEVERITIES[level]);
    }
    return out;
}

// Lists the numbers of the set bits, counting from the lowest bit of byte 0 through all bytes
// received. The bytes 0x05 0x01 give "0 2 8" after setName; with no bit set, noneText is returned
// alone.
std::string bitList(const Bytes& v, const char* setName, const char* noneText)
{
    std::string out;
    for (unsigned bit = 0; bit < 8 * v.size(); ++bit)
        if (v[bit / 8] >> (bit % 8) & 1u)
            out += format("%s%u", out.empty() ? "" : " ", bit);
    return out.empty() ? noneText : std::string(setName) + " " + out;
}

std::string alarmReports(const Bytes& v)
{
    return bitList(v, "GPI for alarms", "no alarm reported on GPI");
}

// The card's alarms by number (bit i of the alarm states).
const char* const ALARM_NAMES[] = {
    "unused",
    "no rear module",
    "rear or SFP module not supported",
    "no SFP module on the optical rear",
    "electrical input: no carrier",
    "optical input: loss of signal",
    "electrical input: no lock",
    "optical input: no lock",
    "SFP receiver power warning",
    "SFP receiver power alarm",
    "SFP transmitter power warning",
    "SFP transmitter power alarm",
    "SFP temperature warning",
    "SFP temperature alarm",
    "SFP warning (A2 byte 117 bits 1-0)",
    "SFP alarm (A2 byte 113 bits 1-0)",
    "no AFD",
    "no VLI",
    "no WSS",
    "Dolby metadata not valid",
    "teletext status bit 11 clear",
    "teletext status bit 9 clear",
    "no time code",
    "test pattern on",
    "audio group 1 absent",
    "audio group 2 absent",
    "audio group 3 absent",
    "audio group 4 absent",
    "Ethernet link down",
};

// Uses the same bit numbering as bitList, but adds the name found at that position in ALARM_NAMES.
// The position is the alarm number, so an entry inserted in the middle would rename all later
// alarms. Bits past the end of the array are shown as "(unknown)" instead of being read from it.
std::string alarmStates(const Bytes& v)
{
    std::string out;
    for (unsigned bit = 0; bit < 8 * v.size(); ++bit)
        if (v[bit / 8] >> (bit % 8) & 1u)
            out += format("%s%u %s", out.empty() ? "alarms on: " : ", ", bit,
                          bit < sizeof ALARM_NAMES / sizeof ALARM_NAMES[0] ? ALARM_NAMES[bit] : "(unknown)");
    return out.empty() ? "no alarm on" : out;
}

std::string cardAlarm(const Bytes& v)
{
    return v[0] ? "card alarm on" : "card alarm off";
}

// One byte holds both numbers: the low three bits and the upper five. 0x2B prints class 3 and
// colour 5.
std::string cardStatus(const Bytes& v)
{
    return format("rear-module class %u, LED colour %u", v[0] & 7u, v[0] >> 3);
}

// Byte 0 is not printed. The three addresses start at bytes 1, 5 and 9 and the MAC fills bytes
// 13-18, hence the minimum of 19. The temporary strings behind c_str() live until the whole format
// call has finished.
std::string network(const Bytes& v)
{
    return format("address %s mask %s gateway %s MAC %02x:%02x:%02x:%02x:%02x:%02x", ipv4(&v[1]).c_str(),
                  ipv4(&v[5]).c_str(), ipv4(&v[9]).c_str(), v[13], v[14], v[15], v[16], v[17], v[18]);
}

std::string buildNumber(const Bytes& v)
{
    return format("build %u", be16(&v[0]));
}

// Byte 0 selects the block and is left out of the byte count. Presets are numbered from 1 in the
// text, so 0 prints as user1. The subtraction depends on the table's minimum length of 1, since an
// empty value would wrap to a huge size.
std::string preset(const Bytes& v)
{
    std::string which = v[0] == 255 ? "live block" : format("preset user%u", v[0] + 1u);
    return format("%s, %zu bytes", which.c_str(), v.size() - 1);
}

std::string ethConfig(const Bytes& v)
{
    return format("Ethernet configuration %u", v[0]);
}

std::string ethLink(const Bytes& v)
{
    switch (v[0]) {
    case 0:
        return "link down";
    case 1:
        return "link up, full duplex";
    case 2:
        return "link up, half duplex";
    case 3:
        return "link up at 10 Mb/s, full duplex";
    case 4:
        return "link up at 10 Mb/s, half duplex";
    default:
        return format("link %u", v[0]);
    }
}

// Bit 1 of the second byte is reported inverted: when it is set the text says "clear". The bits
// above it form the 3G level.
std::string videoStatus(const Bytes& v)
{
    return format("standard %u, rate %u, status bit 8 %u, GS2960 bit 5 %s, 3G level %u", v[0] & 0x3Fu, v[0] >> 6,
                  v[1] & 1u, (v[1] & 2u) ? "clear" : "set", v[1] >> 2);
}

// The sixteen channel bytes start at byte 2, and only their upper five bits are printed. Byte 1 is
// skipped.
std::string audioStatus(const Bytes& v)
{
    std::string out = format("groups 0x%x; data types", v[0]);
    for (size_t channel = 0; channel < 16; ++channel)
        out += format(" %zu:%u", channel, v[2 + channel] >> 3);
    return out;
}

// Values without an entry in TEST_PATTERNS are printed as numbers, which also keeps the index
// within the array.
std::string testPattern(const Bytes& v)
{
    return v[0] < 3 ? std::string("test pattern ") + TEST_PATTERNS[v[0]] : format("test pattern %u", v[0]);
}

// Status bits: 0 codec silent, 1 streaming service overloaded; 2-7 are 0.
const char* const STATUS_BIT_TEXTS[2] = {
    "codec not answering its ping",
    "streaming service overloaded",
};

std::string statusBits(const Bytes& v)
{
    std::string out;
    for (unsigned bit = 0; bit < 2; ++bit)
        if (v[0] >> bit & 1u)
            out += std::string(out.empty() ? "" : ", ") + STATUS_BIT_TEXTS[bit];
    // Bits without a text are printed together as a mask in their original positions: 0x05 gives
    // "codec not answering its ping, bits 0x04".
    if (v[0] >> 2)
        out += format("%sbits 0x%02x", out.empty() ? "" : ", ", v[0] & 0xFCu);
    return out.empty() ? "codec and streaming service fine" : out;
}

std::string teletextStatus(const Bytes& v)
{
    return format("teletext %u, subtitles 0x%02x", v[0] & 1u, v[1]);
}

// Each page takes two bytes: the low four bits of the first are the leading digit, and the second
// supplies two more. Printing in hexadecimal makes 0x01 0x88 read as page 188.
std::string teletextPages(const Bytes& v)
{
    return format("page 1: %x%02x, page 2: %x%02x", v[0] & 0x0Fu, v[1], v[2] & 0x0Fu, v[3]);
}

std::string timeCode(const Bytes& v)
{
    return format("VITC %s, LTC %s", (v[0] & 1u) ? "present" : "absent", (v[0] & 2u) ? "present" : "absent");
}

std::string hostname(const Bytes& v)
{
    std::string name = text(v.data(), 8);
    return name.empty() ? "no host name" : "host name \"" + name + "\"";
}

// State 0xFF wins over any detail. Otherwise a non-zero detail is appended, so state 3 with detail
// 2 gives "locked (detail 2)"; states past the name array are printed as numbers.
std::string inputState(uint8_t state, uint8_t detail)
{
    if (state == 0xFF)
        return "no usable optical module";
    std::string out = state < 4 ? INPUT_STATES[state] : format("state %u", state);
    return detail ? out + format(" (detail %u)", detail) : out;
}

std::string inputStates(const Bytes& v)
{
    return "electrical " + inputState(v[0], v[1]) + ", optical " + inputState(v[2], v[3]);
}

std::string inputSelection(const Bytes& v)
{
    return (v[0] & 1u) ? "input OPTICAL" : "input ELECTRICAL";
}

// Reads only the second byte, which is why the table row asks for two. The bit is printed as
// received, with no inversion here.
std::string invertedFlag(const Bytes& v)
{
    return format("flag %u", v[1] & 1u);
}

std::string bypass(const Bytes& v)
{
    return (v[0] & 1u) ? "reclocker BYPASS" : "reclocker ON";
}

std::string sfpStatus(const Bytes& v)
{
    // The module is reported missing only if both bytes are zero; either one being non-zero leads
    // to the full report.
    if (v[1] == 0 && v[0] == 0)
        return "no module";
    static const char* const directions[4] = {"", "one direction", "one direction", "both directions"};
    // The temperature is signed, in 1/256 degree: 0x1980 prints 6528, which is 25.5 C, and the
    // int16_t cast keeps readings below zero negative. The supply counts in 100 uV, so the pattern
    // appends two zeros: 33000 prints as 3300000 uV, or 3.3 V.
    return format("module 0x%02x, %s, receiver %s, transmitter %s%s%s; temperature %d/256 C, supply %u00 uV, "
                  "power 0x%04x 0x%04x, bias 0x%04x",
                  v[0], directions[v[1] >> 4 & 3u], (v[1] & 1u) ? "ok" : "-", (v[1] & 2u) ? "ok" : "-",
                  (v[2] & 1u) ? ", unsupported rear" : "", (v[2] & 2u) ? ", not a video SFP" : "",
                  static_cast<int16_t>(be16(&v[3])), be16(&v[7]), be16(&v[11]), be16(&v[13]), be16(&v[17]));
}

std::string rear(const Bytes& v)
{
    return format("rear module %u", v[0]);
}

// The fields are fixed-width, not terminated, and not all adjacent: byte 32 lies between part and
// serial and is skipped. The last field ends at byte 56, which gives the minimum of 57.
std::string sfpIdentity(const Bytes& v)
{
    return format("vendor \"%s\" part \"%s\" serial \"%s\" date \"%s\"", text(&v[0], 16).c_str(),
                  text(&v[16], 16).c_str(), text(&v[33], 16).c_str(), text(&v[49], 8).c_str());
}

// Serves several table rows that share this layout. Eight bytes are enough for the four limits;
// the further four words are printed only when at least 16 bytes arrived.
std::string thresholds(const Bytes& v)
{
    std::string out = format("alarm high 0x%04x low 0x%04x, warning high 0x%04x low 0x%04x", be16(&v[0]),
                             be16(&v[2]), be16(&v[4]), be16(&v[6]));
    if (v.size() >= 16)
        out += format("; then 0x%04x 0x%04x 0x%04x 0x%04x", be16(&v[8]), be16(&v[10]), be16(&v[12]), be16(&v[14]));
    return out;
}

// The arguments don't follow byte order: the mode comes from the last byte, 13. Bytes 11 and 12
// each carry a seven-bit number above a flag in bit 0, so 0x15 in byte 11 prints gain 10 with flag
// 1.
std::string downmix(const Bytes& v)
{
    return format("mode %u, type bit %u, stored levels %u, channels %u %u %u %u %u %u, levels %u %u %u %u, "
                  "gain %u (flag %u), DRC %u (stored %u)",
                  v[13] & 3u, v[0] >> 2 & 1u, v[0] >> 1 & 1u, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                  v[10], v[11] >> 1, v[11] & 1u, v[12] >> 1, v[12] & 1u);
}

// In each byte bit 7 tells whether the item is present and the low seven bits hold its code. The
// code is shown either way: 0x8A prints 10, and 0x0A prints "10 (absent)".
std::string aspectRatio(const Bytes& v)
{
    return format("ANC %u%s, VLI %u%s, WSS %u%s", v[0] & 0x7Fu, (v[0] & 0x80u) ? "" : " (absent)", v[1] & 0x7Fu,
                  (v[1] & 0x80u) ? "" : " (absent)", v[2] & 0x7Fu, (v[2] & 0x80u) ? "" : " (absent)");
}

std::string metadataStatus(const Bytes& v)
{
    return format("metadata %s, VID_MD_VALID %u, DEC_MD_VALID %u", (v[0] & 1u) ? "present" : "absent",
                  v[0] >> 1 & 1u, v[0] >> 2 & 1u);
}

std::string metadataExtraction(const Bytes& v)
{
    return format("source %u, line %s, SDID %u", v[0] & 1u, v[1] ? format("%u", v[1]).c_str() : "none", v[2]);
}

std::string programmeConfig(const Bytes& v)
{
    return format("programme configuration %u", v[0]);
}

std::string programme(const Bytes& v)
{
    return format("programme %u", v[0]);
}

// In bytes 0-2 the low half belongs to the main stream and the high half to the proxy. Byte 3
// packs two bit-rate flags, three bits of rate control and one of frame structure: 0x2D means main
// set, proxy automatic, rate control 3, frame structure 1. Bytes 4-6 and 9 are not printed.
std::string encoder(const Bytes& v)
{
    static const char* const bitRate[2] = {"automatic", "set"};
    return format("profiles main %u %u %u, proxy %u %u %u; main bit rate %s (index %u), proxy bit rate %s "
                  "(index %u); rate control %u; frame structure %u; frame rate %u",
                  v[0] & 0x0Fu, v[1] & 0x0Fu, v[2] & 0x0Fu, v[0] >> 4, v[1] >> 4, v[2] >> 4, bitRate[v[3] & 1u],
                  v[7] & 0x0Fu, bitRate[v[3] >> 1 & 1u], v[7] >> 4 & 7u, v[3] >> 2 & 7u, v[3] >> 5 & 1u,
                  v[8] & 0x3Fu);
}

std::string audioSettings(const Bytes& v)
{
    return format("left channel %u, right channel %u, encoding %u, non-PCM bit %u", v[0], v[1], v[2] & 1u,
                  v[3] >> 2 & 1u);
}

std::string streams(const Bytes& v)
{
    static const char* const protocols[2] = {"UDP", "RTP"};
    // Three bits hold the protocol, and only the value 1 prints RTP; all others print UDP. Bits 1
    // and 2 of the same byte mean off when set, so 0x0C reads as RTP with the proxy off.
    unsigned protocol = v[12] >> 3 & 7u;
    return format("main %s:%u%s, proxy %s:%u%s, %s", ipv4(&v[0]).c_str(), be16(&v[4]),
                  (v[12] & 2u) ? " (off)" : "", ipv4(&v[6]).c_str(), be16(&v[10]), (v[12] & 4u) ? " (off)" : "",
                  protocols[protocol == 1 ? 1 : 0]);
}

std::string update(const Bytes& v)
{
    return format("update mode %u, no reboot %u", v[0], v[1]);
}

std::string rebootRequested(const Bytes& v)
{
    return v[0] ? "a reboot is waiting" : "no reboot waiting";
}

std::string flag(const Bytes& v)
{
    return format("flag %u", v[0]);
}

// Only the value 3 selects the first name; every other value, including unexpected ones, gets the
// second, so the printed number is what tells them apart.
std::string variant(const Bytes& v)
{
    return format("board variant %u (%s)", v[0], v[0] == 3 ? "QRD-6394" : "QRD-6294");
}

std::string fpgaWords(const Bytes& v)
{
    return format("0x3020-0x3023: %04x %04x %04x %04x", be16(&v[0]), be16(&v[2]), be16(&v[4]), be16(&v[6]));
}

std::string buildDate(const Bytes& v)
{
    return "built " + text(v.data(), v.size());
}

std::string baudAnswer(const Bytes& v)
{
    return format("baud code %u", v[0]);
}

// One row of the table. If a decoder starts to read a further byte, the length here must grow with
// it, because that is the only bound checked before the call. A null decode marks a parameter that
// is listed but has no text form.
struct parameterInfo {
    uint16_t id;
    uint16_t get;   // the command that asks for it
    uint16_t set;   // the command that changes it, 0 for none
    uint8_t length; // shortest value the decoder reads
    const char* name;
    decoder_t decode;
};

// The card's parameter table: the commands that read and change each one.
const parameterInfo PARAMETERS[] = {
    {7, 13, 0, 1, "card alarm state", cardAlarm},
    {9, 8, 0, 1, "card status", cardStatus},
    {69, 68, 70, 19, "network settings", network},
    {293, 292, 0, 1, "baud-rate answer", baudAnswer},
    {4115, 4114, 0, 2, "build number", buildNumber},
    {4129, 4128, 4130, 8, "alarm severity levels", alarmLevels},
    {4132, 4131, 4133, 4, "alarm report bits", alarmReports},
    {4135, 4134, 0, 4, "current alarm states", alarmStates},
    {4138, 4137, 0, 1, "Ethernet link", ethLink},
    {4147, 4146, 0, 2, "input video status", videoStatus},
    {4174, 4173, 4175, 1, "Ethernet configuration", ethConfig},
    {4228, 4227, 0, 18, "audio input status", audioStatus},
    {4230, 4229, 4231, 14, "downmix settings", downmix},
    {4353, 4352, 4354, 1, "test pattern", testPattern},
    {4391, 4390, 0, 1, "status bits", statusBits},
    {4406, 4405, 4407, 1, "preset (GET with 0-4 or 255)", preset},
    {4417, 4416, 4418, 8, "host name", hostname},
    {4437, 4436, 4438, 2, "update mode", update},
    {4440, 4439, 0, 1, "reboot requested", rebootRequested},
    {4442, 4441, 4443, 1, "flag of command 4443", flag},
    {4595, 4594, 0, 3, "aspect-ratio information", aspectRatio},
    {4597, 4596, 0, 2, "teletext and subtitle status", teletextStatus},
    {4599, 4598, 4600, 4, "teletext pages", teletextPages},
    {4602, 4601, 0, 1, "time-code presence", timeCode},
    {4621, 4620, 0, 4, "input states", inputStates},
    {4623, 4622, 4624, 1, "input selection", inputSelection},
    {4626, 4625, 4627, 2, "inverted flag of block byte 43", invertedFlag},
    {4629, 4628, 4630, 1, "reclocker bypass", bypass},
    {4632, 4631, 0, 21, "SFP status", sfpStatus},
    {4637, 4636, 0, 1, "rear-module identity", rear},
    {4639, 4638, 0, 57, "SFP identity", sfpIdentity},
    {4641, 4640, 0, 8, "SFP temperature thresholds", thresholds},
    {4644, 4643, 0, 8, "SFP supply-voltage thresholds", thresholds},
    {4647, 4646, 0, 8, "SFP power thresholds", thresholds},
    {4653, 4652, 0, 8, "SFP bias thresholds", thresholds},
    {4852, 4851, 0, 1, "audio metadata status", metadataStatus},
    {4854, 4853, 4855, 3, "metadata extraction", metadataExtraction},
    {4857, 4856, 0, 2, "audio metadata programme configuration", programmeConfig},
    {4860, 4859, 0, 1, "audio metadata programme (GET with 0-7)", programme},
    {4897, 4896, 4898, 10, "encoder settings", encoder},
    {4900, 4899, 0, 4, "four zero bytes", nullptr},
    {4902, 4901, 4903, 4, "audio settings", audioSettings},
    {4913, 4912, 4914, 13, "stream settings", streams},
    {65409, 65408, 0, 1, "build date and time", buildDate},
    {65411, 65410, 0, 1, "board variant", variant},
    {65473, 65472, 0, 8, "FPGA registers 0x3020-0x3023", fpgaWords},
};

// Linear search that returns the first row with this id, or null when there is none. The pointer
// refers to the constant table and so stays valid for the whole run.
const parameterInfo* find(uint16_t id)
{
    for (const parameterInfo& parameter : PARAMETERS)
        if (parameter.id == id)
            return &parameter;
    return nullptr;
}

} // namespace

// Combines the alarm states, one bit each, with the severity levels, two bits each, and skips
// alarms that are off. States of 0x40 with levels 0x00 0x10 give "6 electrical input: no lock
// (YELLOW)".
std::string consoleAlarms(const std::vector<uint8_t>& states, const std::vector<uint8_t>& levels)
{
    std::string out;
    for (unsigned bit = 0; bit < 8 * states.size(); ++bit) {
        if (!(states[bit / 8] >> (bit % 8) & 1u))
            continue;
        // The levels may be shorter than the states, or empty; alarms they don't cover are still
        // listed, with an unknown severity.
        std::string severity =
            bit / 4 < levels.size() ? SEVERITIES[levels[bit / 4] >> (2 * (bit % 4)) & 3u] : "severity unknown";
        out += format("%s%u %s (%s)", out.empty() ? "" : ", ", bit,
                      bit < sizeof ALARM_NAMES / sizeof ALARM_NAMES[0] ? ALARM_NAMES[bit] : "(unknown)",
                      severity.c_str());
    }
    return out.empty() ? "none on" : out;
}

// An empty result means that no description is available: the id is not in the table, its row has
// no decoder, or the value is too short. The null test has to come first, as the other two read
// the row.
std::string consoleDecodeParameter(uint16_t id, const std::vector<uint8_t>& value)
{
    const parameterInfo* parameter = find(id);
    if (parameter == nullptr || parameter->decode == nullptr || value.size() < parameter->length)
        return "";
    return parameter->decode(value);
}

// Ids missing from the table fall back to the pattern that nearly all rows follow, the GET command
// being one below the id, as with 4115 and 4114. Id 7, read with command 13, shows why the table
// is asked first. An unlisted id of 0 wraps to 65535.
uint16_t consoleParameterGet(uint16_t id)
{
    const parameterInfo* parameter = find(id);
    return parameter != nullptr ? parameter->get : static_cast<uint16_t>(id - 1);
}

std::string consoleParameterList()
{
    std::string out = "  id     GET    SET    name\n";
    // The column widths must match the header line above. A set command of 0 is shown as "-",
    // marking a parameter that can only be read.
    for (const parameterInfo& parameter : PARAMETERS)
        out += format("  %-6u %-6u %-6s %s\n", parameter.id, parameter.get,
                      parameter.set != 0 ? std::to_string(parameter.set).c_str() : "-", parameter.name);
    return out;
}
