#pragma once
// The stream clock of the T-STD multiplexors: the stream is its own clock.
// Every byte handed out advances it by 8 / rate seconds, so a second of PCR
// time holds exactly the mux rate in bits. All arithmetic is in 64-bit
// integers arranged so that no product overflows, whatever the run length
// (a product of bytes and ticks per second would pass 2^64 after about a
// day at 10 Mbit/s).
//
// Units: 90 kHz values are extended past the 33-bit wrap (never wrap);
// 27 MHz values are 90 kHz × 300 + extension; bytes are 64-bit.
//
// Thread: the owning multiplexor's; nothing locked. A plain record.

#include "Logger.h"

#include <MPEG1or2Demux.hh>

#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

// value × numerator / denominator without overflow of the intermediate
// product (floor, or nearest with halves up); denominator > 0 and
// numerator × denominator < 2^63.
uint64_t scaleExact(uint64_t value, uint64_t numerator, uint64_t denominator, bool nearest);

struct TSTDClock {
    // How the 27 MHz PCR of a byte count is rounded, and whether a counted
    // PCR wrap stays pending until the PCR has moved past it (with its two
    // INFO messages) or is just counted.
    enum class Rounding { NEAREST, FLOOR };

    // The PCR goes into a PCR-stream packet that starts a PES or comes at
    // least this many 90 kHz ticks (39.4 ms) after the last PCR; less where
    // a packet takes so long at the rate that the next PCR would come more
    // than PCR_INTERVAL_MAX after the last (pcrSpacing).
    static constexpr uint64_t PCR_SPACING = 3550;
    // The longest PCR interval (40 ms, what broadcast monitoring checks).
    static constexpr uint64_t PCR_INTERVAL_MAX = 3600;
    // PAT and PMT repetition in 90 kHz ticks (100 ms): the longest interval.
    static constexpr uint64_t PSI_PERIOD = 9000;

    int rate = 0;                 // bit/s, a multiple of 1504; 0 = not known
    uint64_t bytesSent = 0;       // since creation or the last resync
    uint64_t clockStart = 0;      // 90 kHz; 0 = not started
    uint64_t deliveryDelay = 0;   // 90 kHz
    uint64_t startPcr = 0;        // 27 MHz at byte 0
    uint64_t lastPcr = 0;         // 27 MHz, last written
    uint64_t referenceBytes = 0;  // bytes sent when the last PCR was written
    uint64_t referencePcr = 0;    // 90 kHz extended, last PCR base written
    uint64_t pcrWrapCount = 0;
    bool pcrWrapPending = false;
    uint64_t lastWrittenPcr = 0;  // 90 kHz extended
    uint64_t lastPatTime = 0;     // 90 kHz extended; 0 = never
    uint64_t lastPmtTime = 0;

    bool started() const { return clockStart != 0; }

    // Starts the clock at the 33-bit PTS of `scr` less the delivery delay
    // (delayUs × 90 / 1000 ticks), modulo 2^33; the start PCR takes the
    // SCR's extension.
    void start(const MPEG1or2Demux::SCR& scr, uint32_t delayUs);

    // The clock now (90 kHz, extended): the last PCR written, advanced by
    // the bytes sent since at the rate.
    uint64_t now() const;

    // Ticks one packet takes at the rate, rounded up; 0 without a rate.
    uint64_t packetTicks() const;
    // Ticks after the last PCR from which the next packet carries one.
    uint64_t pcrSpacing() const;

    // Whether a PCR-stream packet at `position` of its PES, sent at clock
    // `pcr`, carries a PCR.
    bool wantsPcr(unsigned position, uint64_t pcr) const;

    // Whether the packet at clock `now` must carry a PCR, whatever it is:
    // one was written and the spacing has passed. When no PCR-stream packet
    // is due, a PCR-only packet takes the slot.
    bool pcrDue(uint64_t now) const
    {
        return lastWrittenPcr != 0 && now > lastWrittenPcr && now - lastWrittenPcr >= pcrSpacing();
    }

    // The PCR of the packet about to be written (the clock value of its first
    // byte) into `out`, and the references moved to it. With nothing sent
    // since the last PCR it repeats that PCR.
    void fillPcr(MPEG1or2Demux::SCR& out, Rounding rounding, bool trackPendingWrap, const std::shared_ptr<Logger>& log,
                 const std::string& session);

    // Whether the PAT (then the PMT) is due at `clockNow`: never sent, or
    // so close to 100 ms of stream time since that a slot later (a PCR may
    // take the next one) it would be over.
    bool psiDue(uint64_t last, uint64_t clockNow) const
    {
        return last == 0 || (clockNow > last && clockNow - last + 2 * packetTicks() > PSI_PERIOD);
    }

    // Back to not started, rate 0.
    void clear() { *this = TSTDClock(); }
};

} // namespace Veltora
