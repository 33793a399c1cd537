/*
 * Turns parameter ids into the byte values that go out in frames. frameParameterValue finds the id
 * in frameParameterTable and runs its getter, which fills the caller's buffer and returns the
 * length; publishParameter then picks the frame kind from the address and hands the value to
 * frameLinkSend. The getters draw on the live parameter block, platformSettings, the FPGA and a
 * snapshot of the SFP module, and pack the fields into fixed bit positions. A getter cannot report
 * failure, so fallbacks are zeros or a shorter value. Reading is free of side effects except for
 * the baud answer, which also requests a rate switch.
 */
#include "frameParameters.h"

#include "deviceManager/deviceManager.h"
#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformAlarms.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformGs2960.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"
#include "qrdBytes.h"

#include <atomic>
#include <cstring>

namespace {

#define FRAME_BUILD_DATE_SIZE 21
#define FRAME_FPGA_REGISTERS_ADDRESS 0x3020u
#define FRAME_FPGA_REGISTERS_COUNT 4u
#define FRAME_SFP_STATUS_SIZE 21
// Sum of the pieces sfpIdentity copies: 16 + 16 + 1 + 16 + 8.
#define FRAME_SFP_IDENTITY_SIZE 57
// States that inputStates reports for each of the two inputs.
#define FRAME_INPUT_NOT_SELECTED 0
#define FRAME_INPUT_NO_LOCK 1
#define FRAME_INPUT_NO_CARRIER 2
#define FRAME_INPUT_LOCKED 3
#define FRAME_INPUT_NO_MODULE 0xFF
#define FRAME_AUDIO_CHANNELS 16u // channels the audio status reports

// Atomic because frameParameterSetFlag may run on another thread than the getter that reads it.
std::atomic<uint8_t> parameterFlag{0};

// The live block, or zeros when the presets are unavailable.
void liveBlock(uint8_t block[PARAMETER_BLOCK_SIZE])
{
    if (parameterBlockGetRange(0, block, PARAMETER_BLOCK_SIZE) != 0)
        memset(block, 0, PARAMETER_BLOCK_SIZE);
}

// Bytes of the live block, or zeros when the presets are unavailable.
size_t blockRange(unsigned offset, size_t length, uint8_t* out)
{
    // The full length is returned even after a failed read, so the message keeps its size.
    if (parameterBlockGetRange(offset, out, length) != 0)
        memset(out, 0, length);
    return length;
}

// The input's video status block as bytes in the order they were read:
// byte 0 the status word's low byte, byte 1 its high byte, byte 2 the
// receiver word's low byte ...
void videoStatusBytes(uint8_t out[2 * FPGA_STATUS_WORDS])
{
    uint16_t words[FPGA_STATUS_WORDS];
    fpgaGetVideoStatus(words);
    // Shifting instead of copying memory makes the order independent of the processor: 0x1234
    // becomes 0x34, 0x12.
    for (unsigned i = 0; i < FPGA_STATUS_WORDS; ++i) {
        out[2 * i] = static_cast<uint8_t>(words[i]);
        out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
}

// Detail of a locked input from the rate bits (6-7 of the status low byte).
uint8_t lockedDetail(uint8_t statusLow)
{
    // Rate bits 0 give 5, 2 give 6, and both 1 and 3 give 2. A status byte of 0x80 shifts down to
    // 2 and so yields 6.
    unsigned rate = statusLow >> 6;
    return rate == 0 ? 5 : rate == 2 ? 6 : 2;
}

// Direction class of an SFP identifier (bits 4-5 of SFP status byte 1).
uint8_t sfpClass(uint8_t identifier)
{
    // sfpStatus reads the class back: 1 and 2 share one set of measurement bytes between the
    // directions, 3 has a set for each. Results must stay within two bits.
    switch (identifier) {
    case 131:
    case 132:
        return 1;
    case 128:
    case 133:
        return 3;
    case 129:
    case 130:
        return 2;
    default:
        return 0;
    }
}

// A2h byte `offset` (96-117) of the diagnostics.
uint8_t a2(const sfpState_t& sfp, unsigned offset)
{
    // The index is not checked, and an offset below SFP_DIAGNOSTICS_OFFSET would wrap to a huge
    // unsigned value.
    return sfp.sfpDiagnostics[offset - SFP_DIAGNOSTICS_OFFSET];
}

// ---- Getters ----

size_t alarmState(const void*, uint8_t* out)
{
    out[0] = getCardAlarmState();
    return 1;
}

size_t cardStatus(const void*, uint8_t* out)
{
    // LED colour in bits 3-7, rear class in bits 0-2: colour 2 with class 1 gives 0x11.
    out[0] = static_cast<uint8_t>((getLedColour() & 0x1F) << 3 | (getRearClass() & 0x07));
    return 1;
}

// The argument is two bytes: a first byte above 3 selects the 460800 code, and the second is
// passed on with the switch request. Without an argument the answer is the 115200 code and no
// switch is requested. The request is made while the value is being built, so before
// publishParameter sends the answer.
size_t baudAnswer(const void* argument, uint8_t* out)
{
    const uint8_t* request = static_cast<const uint8_t*>(argument);
    uint32_t code = request != nullptr && request[0] > 3 ? CARD_BAUD_460800 : CARD_BAUD_115200;
    if (request != nullptr)
        frameLinkRequestBaudSwitch(code, request[1]);
    out[0] = static_cast<uint8_t>(code);
    return 1;
}

size_t network(const void*, uint8_t* out)
{
    // A leading 1, then address, netmask and gateway of 4 bytes each and the 6-byte MAC address:
    // 19 bytes in all.
    out[0] = 1;
    memcpy(out + 1, platformSettings.ipAddress, 4);
    memcpy(out + 5, platformSettings.netmask, 4);
    memcpy(out + 9, platformSettings.gateway, 4);
    memcpy(out + 13, platformSettings.macAddress, 6);
    return 19;
}

size_t buildNumber(const void*, uint8_t* out)
{
    // Only the low 16 bits fit, so build 70000 would go out as 4464.
    putBe16(out, static_cast<uint16_t>(platformBuildNumber()));
    return 2;
}

size_t alarmLevels(const void*, uint8_t* out)
{
    // Block bytes 7 to 14.
    return blockRange(7, 8, out);
}

size_t alarmReports(const void*, uint8_t* out)
{
    // Block bytes 23 to 26.
    return blockRange(23, 4, out);
}

size_t alarmStates(const void*, uint8_t* out)
{
    getAlarmStatus(out);
    return 4;
}

size_t preset(const void* argument, uint8_t* out)
{
    // A missing argument means the live preset.
    uint8_t n = argument != nullptr ? *static_cast<const uint8_t*>(argument) : PRESETS_LIVE;
    out[0] = n;
    // PRESETS_LIVE lies outside the user range and is let through separately. Any other number
    // past the range gets a one-byte answer, just the number, as does a preset that reads as empty
    // or fails.
    if (n >= PRESETS_USER_COUNT && n != PRESETS_LIVE)
        return 1;
    int read = presetRead(n, out + 1);
    return read > 0 ? 1 + static_cast<size_t>(read) : 1;
}

size_t ethConfig(const void*, uint8_t* out)
{
    out[0] = platformSettings.ethcfg;
    return 1;
}

size_t ethLink(const void* argument, uint8_t* out)
{
    ethLinkStatus_t status;
    memset(&status, 0, sizeof status);
    // A caller that already holds a link status passes it in, which spares the query; otherwise
    // the interface is asked, and a failed query counts as no link.
    if (argument != nullptr)
        status = *static_cast<const ethLinkStatus_t*>(argument);
    else if (ethGetStatus(PLATFORM_ETH_INTERFACE, &status) != 0)
        status.link = 0;
    if (!status.link)
        out[0] = 0;
    else
        out[0] = static_cast<uint8_t>((status.speed == 10 ? 3 : 1) + (status.duplex == 0 ? 1 : 0));
    // 0 is no link; otherwise 1 is the base, 3 at speed 10, plus one when duplex is 0. Speed 100
    // with duplex 0 gives 2, speed 10 with duplex 0 gives 4.
    return 1;
}

size_t videoStatus(const void*, uint8_t* out)
{
    uint8_t status[2 * FPGA_STATUS_WORDS];
    videoStatusBytes(status);
    out[0] = status[0];
    // Bit 0 comes from the status word, bit 1 is set when bit 5 of the GS2960 status is clear, and
    // bits 2-7 hold the level value. With bit 0 set, that bit clear and level 3 the byte is 1 + 2
    // + 12 = 15.
    out[1] = static_cast<uint8_t>((status[1] & 1) | ((gs2960StatusByte() & 0x20) ? 0 : 2) |
                                  (gs2960Level3g() & 0x3F) << 2);
    return 2;
}

size_t audioStatus(const void*, uint8_t* out)
{
    uint8_t status[2 * FPGA_STATUS_WORDS];
    videoStatusBytes(status);
    // Bits 10-13 of the status word, moved down to bits 0-3. A zero byte and one type byte per
    // channel follow, 18 bytes in all.
    out[0] = static_cast<uint8_t>((status[1] >> 2) & 0x0F);
    out[1] = 0;
    for (unsigned channel = 0; channel < FRAME_AUDIO_CHANNELS; ++channel)
        out[2 + channel] = fpgaAudioTypeByte(channel);
    return 2 + FRAME_AUDIO_CHANNELS;
}

size_t testPattern(const void*, uint8_t* out)
{
    out[0] = fpgaTestPatternMode();
    return 1;
}

size_t statusBits(const void*, uint8_t* out)
{
    getStatusBits(out);
    return 1;
}

size_t captions(const void*, uint8_t* out)
{
    uint16_t status = fpgaTeletextStatus();
    uint8_t low = static_cast<uint8_t>(status);
    uint8_t high = static_cast<uint8_t>(status >> 8);
    // Rearranges bits of the teletext word: bit 11 becomes the first byte; in the second, bits 9,
    // 4, 0, 5 and 1 land in bits 0, 2, 3, 4 and 5, and bit 1 stays zero. A word of 0x0A11 gives 1
    // and 0x0D.
    out[0] = (high >> 3) & 1;
    out[1] = static_cast<uint8_t>(((high >> 1) & 1) | ((low >> 4) & 1) << 2 | (low & 1) << 3 | ((low >> 5) & 1) << 4 |
                                  ((low >> 1) & 1) << 5);
    return 2;
}

size_t teletext(const void*, uint8_t* out)
{
    // Block bytes 100 to 103.
    return blockRange(100, 4, out);
}

size_t timeCode(const void*, uint8_t* out)
{
    out[0] = fpgaTimeCodePresence() & 0x03;
    return 1;
}

size_t hostname(const void*, uint8_t* out)
{
    // Eight characters and a final zero: a longer name is cut at eight, a shorter one is filled
    // with zeros.
    memset(out, 0, 9);
    memcpy(out, platformSettings.hostname, strnlen(platformSettings.hostname, 8));
    return 9;
}

// Reports a state and a detail byte for each input: bytes 0-1 for the one chosen by a clear bit 0
// in block byte 41, bytes 2-3 for the SFP. The FPGA status describes only the selected input, so
// the other can only be "not selected" or, for the SFP, "no module".
size_t inputStates(const void*, uint8_t* out)
{
    uint8_t status[2 * FPGA_STATUS_WORDS];
    videoStatusBytes(status);
    uint8_t selection = 0;
    parameterBlockGetByte(41, &selection);
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    // A module that answers but has no receiver cannot serve as an input, so it is reported like a
    // missing one.
    bool moduleUsable = sfp.sfpAnswering && sfp.sfpHasReceiver;
    bool locked = (status[1] & 0x02) != 0;
    if ((selection & 1) == 0) {
        // The no-carrier bit wins over the lock bit here. On the SFP branch below, lock is tested
        // first and loss of signal only explains why there is none.
        if (status[2] & 0x04)
            out[0] = FRAME_INPUT_NO_CARRIER;
        else
            out[0] = locked ? FRAME_INPUT_LOCKED : FRAME_INPUT_NO_LOCK;
        out[1] = out[0] == FRAME_INPUT_LOCKED ? lockedDetail(status[0]) : 0;
        out[2] = moduleUsable ? FRAME_INPUT_NOT_SELECTED : FRAME_INPUT_NO_MODULE;
        out[3] = 0;
        return 4;
    }
    out[0] = FRAME_INPUT_NOT_SELECTED;
    out[1] = 0;
    out[3] = 0;
    if (!moduleUsable)
        out[2] = FRAME_INPUT_NO_MODULE;
    else if (locked) {
        // With rate bits 2 the whole answer is 0, 0, 3, 6.
        out[2] = FRAME_INPUT_LOCKED;
        out[3] = lockedDetail(status[0]);
    } else {
        out[2] = (a2(sfp, 110) & SFP_STATUS_LOS) ? FRAME_INPUT_NO_CARRIER : FRAME_INPUT_NO_LOCK;
    }
    return 4;
}

// Bit 0 of a block byte as the first of two bytes.
size_t blockBit0(unsigned offset, uint8_t* out)
{
    uint8_t byte = 0;
    parameterBlockGetByte(offset, &byte);
    out[0] = byte & 1;
    out[1] = 0;
    return 2;
}

size_t inputSelection(const void*, uint8_t* out)
{
    return blockBit0(41, out);
}

size_t invertedFlag(const void*, uint8_t* out)
{
    uint8_t byte = 0;
    parameterBlockGetByte(43, &byte);
    out[0] = 0;
    // The stored bit goes out inverted and in the second byte, unlike the blockBit0 values: a
    // stored 0 is sent as 1.
    out[1] = static_cast<uint8_t>(~byte & 1);
    return 2;
}

size_t bypass(const void*, uint8_t* out)
{
    return blockBit0(39, out);
}

size_t sfpStatus(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    // Bytes 5, 6, 9, 10, 19 and 20 are never filled and stay zero, as do the measurements of a
    // direction that is not working.
    memset(out, 0, FRAME_SFP_STATUS_SIZE);
    uint8_t identifier = sfp.sfpA0[0];
    out[0] = identifier;
    if (sfp.sfpAnswering) {
        uint8_t state = a2(sfp, 110);
        // Bit 0 is a receiver with signal, bit 1 a transmitter without fault, bits 4-5 the class.
        // Identifier 128 with both working gives 0x33. The code below reads this byte back, so a
        // module that does not answer leaves it 0 and gets no power or bias readings.
        out[1] = static_cast<uint8_t>((sfp.sfpHasReceiver && !(state & SFP_STATUS_LOS) ? 1 : 0) |
                                      (sfp.sfpHasTransmitter && !(state & SFP_STATUS_TX_FAULT) ? 2 : 0) |
                                      sfpClass(identifier) << 4);
    }
    out[2] = static_cast<uint8_t>((getRearClass() == PLATFORM_REAR_CLASS_UNSUPPORTED ? 1 : 0) |
                                  (sfp.sfpSupported ? 0 : 2));
    // Temperature (96-97) and supply voltage (98-99) are copied from the snapshot whether or not
    // the module answers.
    out[3] = a2(sfp, 96);
    out[4] = a2(sfp, 97);
    out[7] = a2(sfp, 98);
    out[8] = a2(sfp, 99);
    // Both flag bytes keep the temperature and voltage alarms in the high nibble and put the power
    // alarms of their own direction in bits 2-3. With byte 112 at 0x51 and byte 113 at 0x80, the
    // receiver gets 0x58 and the transmitter 0x54.
    uint8_t receiverFlags = static_cast<uint8_t>((a2(sfp, 112) & 0xF0) | ((a2(sfp, 113) & 0xC0) >> 4));
    uint8_t transmitterFlags = static_cast<uint8_t>((a2(sfp, 112) & 0xF0) | ((a2(sfp, 112) & 0x03) << 2));
    unsigned directions = (out[1] >> 4) & 3;
    if (directions == 1 || directions == 2) {
        // One direction fills the shared bytes 11, 12 and 15; the receiver comes first, and the
        // transmitter is used only when no receiver works.
        if (out[1] & 1) {
            out[11] = a2(sfp, 104);
            out[12] = a2(sfp, 105);
            out[15] = receiverFlags;
        } else if (out[1] & 2) {
            out[11] = a2(sfp, 102);
            out[12] = a2(sfp, 103);
            out[15] = transmitterFlags;
        }
    } else if (directions == 3) {
        if (out[1] & 1) {
            out[11] = a2(sfp, 104);
            out[12] = a2(sfp, 105);
            out[15] = receiverFlags;
        }
        // With both directions in one module the transmitter has its own bytes 13, 14 and 16, so
        // neither reading hides the other.
        if (out[1] & 2) {
            out[13] = a2(sfp, 102);
            out[14] = a2(sfp, 103);
            out[16] = transmitterFlags;
        }
    }
    if (sfp.sfpHasTransmitter && (out[1] & 2)) {
        // The laser bias current.
        out[17] = a2(sfp, 100);
        out[18] = a2(sfp, 101);
    }
    return FRAME_SFP_STATUS_SIZE;
}

size_t rear(const void*, uint8_t* out)
{
    out[0] = getRearId();
    return 1;
}

size_t sfpIdentity(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    // Fields of the module's A0h page: vendor name, part number, the last character of the
    // revision, serial number and date code. They are copied with their space padding and without
    // a terminating zero.
    memcpy(out, sfp.sfpA0 + 20, 16);
    memcpy(out + 16, sfp.sfpA0 + 40, 16);
    out[32] = sfp.sfpA0[59];
    memcpy(out + 33, sfp.sfpA0 + 68, 16);
    memcpy(out + 49, sfp.sfpA0 + 84, 8);
    return FRAME_SFP_IDENTITY_SIZE;
}

// Eight threshold bytes from A2h `offset`, with eight zero bytes after them
// for the identifiers that ask for it.
size_t thresholds(const sfpState_t& sfp, unsigned offset, bool padded, uint8_t* out)
{
    // The A2h limits come in groups of eight: temperature at 0, voltage at 8, bias at 16, transmit
    // power at 24, receive power at 32. The output needs room for 16 bytes when padded.
    memcpy(out, sfp.sfpThresholds + offset, 8);
    if (!padded)
        return 8;
    memset(out + 8, 0, 8);
    return 16;
}

size_t sfpTemperature(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    return thresholds(sfp, 0, sfp.sfpA0[0] == 129 || sfp.sfpA0[0] == 130, out);
}

size_t sfpVoltage(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    return thresholds(sfp, 8, sfp.sfpA0[0] == 129 || sfp.sfpA0[0] == 130, out);
}

// A module with both directions sends 16 bytes, receive limits first although they lie later in
// the page. With a single direction it sends that one's 8 limits, padded to 16 only for identifier
// 130 (receiver) or 129 (transmitter); with neither, 8 zeros.
size_t sfpPower(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    uint8_t identifier = sfp.sfpA0[0];
    if (sfp.sfpHasReceiver) {
        if (sfp.sfpHasTransmitter) {
            memcpy(out, sfp.sfpThresholds + 32, 8);
            memcpy(out + 8, sfp.sfpThresholds + 24, 8);
            return 16;
        }
        return thresholds(sfp, 32, identifier == 130, out);
    }
    if (sfp.sfpHasTransmitter)
        return thresholds(sfp, 24, identifier == 129, out);
    memset(out, 0, 8);
    return 8;
}

size_t sfpBias(const void*, uint8_t* out)
{
    sfpState_t sfp;
    sfpPollerSnapshot(&sfp);
    // Bias limits mean nothing without a laser, so such modules report zeros.
    if (!sfp.sfpHasTransmitter) {
        memset(out, 0, 8);
        return 8;
    }
    return thresholds(sfp, 16, sfp.sfpA0[0] == 129, out);
}

size_t downmix(const void*, uint8_t* out)
{
    uint8_t b[PARAMETER_BLOCK_SIZE];
    liveBlock(b);
    // Byte 51 goes to bit 1 and byte 52 to bit 2; bit 0 stays zero.
    out[0] = static_cast<uint8_t>((b[51] & 1) << 1 | (b[52] & 1) << 2);
    for (unsigned i = 0; i < 6; ++i)
        out[1 + i] = b[45 + i] & 0x1F;
    out[7] = b[53] & 7;
    out[8] = b[54] & 7;
    out[9] = b[55] & 0x0F;
    out[10] = b[56] & 7;
    // The mask applies after the shift, so five bits of byte 58 survive above the single bit of
    // byte 57: 1 and 3 give 7. The next line keeps three bits of byte 60 the same way.
    out[11] = static_cast<uint8_t>((b[57] & 1) | ((b[58] << 1) & 0x3F));
    out[12] = static_cast<uint8_t>((b[59] & 1) | ((b[60] << 1) & 0x0F));
    out[13] = b[44] & 3;
    return 14;
}

size_t aspectRatio(const void*, uint8_t* out)
{
    uint8_t codes[3];
    uint8_t presence = 0;
    fpgaGetAspectRatio(codes, &presence);
    // Bit 7 marks the code as present: code 0x12 at k = 1 with presence 2 gives 0x92.
    for (unsigned k = 0; k < 3; ++k)
        out[k] = static_cast<uint8_t>((codes[k] & 0x7F) | ((presence >> k) & 1) << 7);
    return 3;
}

size_t metadataStatus(const void*, uint8_t* out)
{
    // Bit 0 is validity, and bits 2-3 of the status move to bits 1-2: valid with status 0x08 gives
    // 5.
    out[0] = static_cast<uint8_t>((fpgaDolbyMetadataValid() ? 1 : 0) |
                                  ((fpgaMetadataStatus() >> 2) & 3) << 1);
    return 1;
}

size_t metadata(const void*, uint8_t* out)
{
    uint8_t b[PARAMETER_BLOCK_SIZE];
    liveBlock(b);
    // The order on the wire is 65, 63, 64, not the order in the block.
    out[0] = b[65] & 1;
    out[1] = b[63] & 0x1F;
    out[2] = b[64] & 0x0F;
    return 3;
}

size_t programConfig(const void*, uint8_t* out)
{
    fpgaGetProgramConfig(out);
    return 2;
}

size_t program(const void* argument, uint8_t* out)
{
    uint8_t n = argument != nullptr ? *static_cast<const uint8_t*>(argument) : 0;
    out[0] = n;
    // An unknown program keeps the full length with zeros, where an unknown preset shortens its
    // answer. A missing argument selects program 0.
    if (n >= FPGA_DOLBY_PROGRAMS) {
        memset(out + 1, 0, FPGA_DOLBY_PROGRAM_SIZE);
        return 1 + FPGA_DOLBY_PROGRAM_SIZE;
    }
    fpgaGetProgram(n, out + 1);
    return 1 + FPGA_DOLBY_PROGRAM_SIZE;
}

size_t encoder(const void*, uint8_t* out)
{
    uint8_t b[PARAMETER_BLOCK_SIZE];
    liveBlock(b);
    // Packs block bytes 66-71 in pairs, the even one in the low nibble: 2 and 5 give 0x52. The
    // cast drops what the shift pushes past bit 7.
    for (unsigned k = 0; k < 3; ++k)
        out[k] = static_cast<uint8_t>((b[66 + 2 * k] & 0x0F) | (b[67 + 2 * k] << 4));
    out[3] = b[72] & 0x3F;
    out[4] = static_cast<uint8_t>((b[73] & 3) | (b[74] & 1) << 4);
    out[5] = static_cast<uint8_t>((b[75] & 3) | (b[76] & 1) << 4);
    out[6] = static_cast<uint8_t>((b[77] & 3) | (b[78] & 3) << 4);
    out[7] = static_cast<uint8_t>((b[79] & 0x0F) | (b[80] & 7) << 4);
    out[8] = b[81] & 0x3F;
    out[9] = b[82] & 0x3F;
    return 10;
}

size_t zeros(const void*, uint8_t* out)
{
    memset(out, 0, 4);
    return 4;
}

size_t audio(const void*, uint8_t* out)
{
    uint8_t b[PARAMETER_BLOCK_SIZE];
    liveBlock(b);
    out[0] = b[83] & 0x1F;
    out[1] = b[84] & 0x1F;
    out[2] = b[85] & 1;
    // The bit stays in place, so this byte is 0 or 4, not 0 or 1.
    out[3] = b[86] & 0x04;
    return 4;
}

size_t stream(const void*, uint8_t* out)
{
    uint8_t flags = 0;
    parameterBlockGetByte(87, &flags);
    // Two addresses of 4 bytes, each followed by its 2-byte port as stored, then six flag bits: 13
    // bytes.
    memcpy(out, platformSettings.streamHqIp, 4);
    memcpy(out + 4, platformSettings.streamHqPort, 2);
    memcpy(out + 6, platformSettings.streamLqIp, 4);
    memcpy(out + 10, platformSettings.streamLqPort, 2);
    out[12] = flags & 0x3F;
    return 13;
}

size_t update(const void*, uint8_t* out)
{
    out[0] = platformSettings.updateMode;
    out[1] = platformSettings.updateNoReboot;
    return 2;
}

size_t rebootRequested(const void*, uint8_t* out)
{
    out[0] = platformRebootRequested() ? 1 : 0;
    return 1;
}

size_t flag(const void*, uint8_t* out)
{
    out[0] = parameterFlag.load();
    return 1;
}

size_t boardVariant(const void*, uint8_t* out)
{
    out[0] = getBoardVariant();
    return 1;
}

size_t fpgaRegisters(const void*, uint8_t* out)
{
    uint16_t words[FRAME_FPGA_REGISTERS_COUNT] = {0, 0, 0, 0};
    // Only a result of 1 counts as success. The words are cleared again after a failure, since the
    // read may have filled some of them.
    if (platformRegisterRead(DEVICE_INDEX_FPGA, FRAME_FPGA_REGISTERS_ADDRESS, FRAME_FPGA_REGISTERS_COUNT,
                             reinterpret_cast<uint8_t*>(words)) != 1)
        memset(words, 0, sizeof words);
    for (unsigned i = 0; i < FRAME_FPGA_REGISTERS_COUNT; ++i)
        putBe16(out + 2 * i, words[i]);
    return 2 * FRAME_FPGA_REGISTERS_COUNT;
}

// "Jun 19 2017 12:06:58" and a zero byte.
size_t buildDate(const void*, uint8_t* out)
{
    // The compiler pads a one-digit day with a space, so the length never varies. The stamp is the
    // time this source was compiled, so a build that does not recompile it keeps the old one.
    static const char date[] = __DATE__ " " __TIME__;
    static_assert(sizeof date == FRAME_BUILD_DATE_SIZE, "build date and time are 20 characters");
    memcpy(out, date, FRAME_BUILD_DATE_SIZE);
    return FRAME_BUILD_DATE_SIZE;
}

} // namespace

// FRAME_PARAMETER_COUNT must match the number of rows. Too many do not compile, but too few leave
// rows with id 0 and a null getter that a lookup of id 0 would call. Were an id listed twice, the
// first row would answer.
const std::array<frameParameter_t, FRAME_PARAMETER_COUNT> frameParameterTable = {{
    {FRAME_PARAMETER_ALARM_STATE, alarmState},
    {FRAME_PARAMETER_CARD_STATUS, cardStatus},
    {FRAME_PARAMETER_BAUD_ANSWER, baudAnswer},
    {FRAME_PARAMETER_NETWORK, network},
    {FRAME_PARAMETER_BUILD_NUMBER, buildNumber},
    {FRAME_PARAMETER_ALARM_LEVELS, alarmLevels},
    {FRAME_PARAMETER_ALARM_REPORTS, alarmReports},
    {FRAME_PARAMETER_ALARM_STATES, alarmStates},
    {FRAME_PARAMETER_PRESET, preset},
    {FRAME_PARAMETER_ETH_CONFIG, ethConfig},
    {FRAME_PARAMETER_ETH_LINK, ethLink},
    {FRAME_PARAMETER_VIDEO_STATUS, videoStatus},
    {FRAME_PARAMETER_AUDIO_STATUS, audioStatus},
    {FRAME_PARAMETER_TEST_PATTERN, testPattern},
    {FRAME_PARAMETER_STATUS_BITS, statusBits},
    {FRAME_PARAMETER_CAPTIONS, captions},
    {FRAME_PARAMETER_TELETEXT, teletext},
    {FRAME_PARAMETER_TIME_CODE, timeCode},
    {FRAME_PARAMETER_HOSTNAME, hostname},
    {FRAME_PARAMETER_INPUT_STATES, inputStates},
    {FRAME_PARAMETER_INPUT_SELECTION, inputSelection},
    {FRAME_PARAMETER_INVERTED_FLAG, invertedFlag},
    {FRAME_PARAMETER_BYPASS, bypass},
    {FRAME_PARAMETER_SFP_STATUS, sfpStatus},
    {FRAME_PARAMETER_REAR, rear},
    {FRAME_PARAMETER_SFP_IDENTITY, sfpIdentity},
    {FRAME_PARAMETER_SFP_TEMPERATURE, sfpTemperature},
    {FRAME_PARAMETER_SFP_VOLTAGE, sfpVoltage},
    {FRAME_PARAMETER_SFP_POWER, sfpPower},
    {FRAME_PARAMETER_SFP_BIAS, sfpBias},
    {FRAME_PARAMETER_DOWNMIX, downmix},
    {FRAME_PARAMETER_ASPECT_RATIO, aspectRatio},
    {FRAME_PARAMETER_METADATA_STATUS, metadataStatus},
    {FRAME_PARAMETER_METADATA, metadata},
    {FRAME_PARAMETER_PROGRAM_CONFIG, programConfig},
    {FRAME_PARAMETER_PROGRAM, program},
    {FRAME_PARAMETER_ENCODER, encoder},
    {FRAME_PARAMETER_ZEROS, zeros},
    {FRAME_PARAMETER_AUDIO, audio},
    {FRAME_PARAMETER_STREAM, stream},
    {FRAME_PARAMETER_UPDATE, update},
    {FRAME_PARAMETER_REBOOT_REQUESTED, rebootRequested},
    {FRAME_PARAMETER_FLAG, flag},
    {FRAME_PARAMETER_BOARD_VARIANT, boardVariant},
    {FRAME_PARAMETER_FPGA_REGISTERS, fpgaRegisters},
    {FRAME_PARAMETER_BUILD_DATE, buildDate},
}};

// The getters are not told the buffer size, so a new one must fit its longest value into
// FRAME_PARAMETER_VALUE_MAX bytes. The argument's type is not checked either: the caller must pass
// what the getter for that id casts it to.
int frameParameterValue(uint16_t id, const void* argument, uint8_t out[FRAME_PARAMETER_VALUE_MAX])
{
    for (const frameParameter_t& parameter : frameParameterTable)
        if (parameter.id == id)
            return static_cast<int>(parameter.get(argument, out));
    return -1;
}

int publishParameter(uint16_t id, uint16_t address, const void* argument)
{
    uint8_t value[FRAME_PARAMETER_VALUE_MAX];
    int length = frameParameterValue(id, argument, value);
    if (length < 0)
        return -1;
    int kind;
    // The reply flag is tested before the notify address, so it decides the kind when set. Only
    // the low 8 bits of the address are passed on.
    if (address & FRAME_LINK_REPLY_FLAG)
        kind = FRAME_KIND_REPLY;
    else if (address == FRAME_LINK_NOTIFY_ADDRESS)
        kind = FRAME_KIND_NOTIFICATION;
    else
        kind = FRAME_KIND_MESSAGE;
    return frameLinkSend(kind, static_cast<uint16_t>(address & 0xFF), id, value, static_cast<size_t>(length));
}

// Sends each value as its own frame. The getters listed here ignore their argument, which is why
// null will do; an id that needs one does not belong in the list. Results are not checked, so a
// failed send does not stop the rest.
void publishAllParameters(uint16_t address)
{
    static const uint16_t all[] = {
        FRAME_PARAMETER_NETWORK,      FRAME_PARAMETER_ALARM_LEVELS,    FRAME_PARAMETER_ALARM_REPORTS,
        FRAME_PARAMETER_ETH_CONFIG,   FRAME_PARAMETER_TEST_PATTERN,    FRAME_PARAMETER_HOSTNAME,
        FRAME_PARAMETER_INPUT_SELECTION, FRAME_PARAMETER_INVERTED_FLAG, FRAME_PARAMETER_BYPASS,
        FRAME_PARAMETER_DOWNMIX,      FRAME_PARAMETER_TELETEXT,        FRAME_PARAMETER_METADATA,
        FRAME_PARAMETER_ENCODER,      FRAME_PARAMETER_AUDIO,           FRAME_PARAMETER_STREAM,
        FRAME_PARAMETER_UPDATE,       FRAME_PARAMETER_INPUT_STATES,
    };
    for (uint16_t id : all)
        publishParameter(id, address, nullptr);
}

int frameParameterSetFlag(uint8_t value)
{
    // Swapping and comparing in one atomic step means that of two threads setting the same new
    // value only one gets 1, the sign of a change.
    return parameterFlag.exchange(value) != value ? 1 : 0;
}
