/*
 * Derives the stream's time from the number of bytes sent, as a 90 kHz clock and a 27 MHz PCR, in
 * integer arithmetic. start() anchors both to an SCR less the delivery delay. now() extrapolates
 * from the last PCR written, while fillPcr() computes the next one from the start of the stream
 * and moves the references that now() and wantsPcr() read. bytesSent is only read here, so its
 * owner has to add a packet's bytes after fillPcr() has stamped that packet.
 */
#include "Framers/TSTDClock.h"

#include "Framers/TSMultiplexor.h"

namespace Veltora {

uint64_t scaleExact(uint64_t value, uint64_t numerator, uint64_t denominator, bool nearest)
{
    // Splitting off the whole multiples leaves rounding to the rest alone, so the result equals
    // the rounded full quotient. One packet of 1504 bits at 9998592 bit/s is 13.54 ticks of 90
    // kHz: 13 by floor, 14 by nearest.
    const uint64_t whole = value / denominator;
    const uint64_t rest = value % denominator; // rest × numerator < denominator × numerator
    const uint64_t part = nearest ? (2 * rest * numerator + denominator) / (2 * denominator)
                                  : rest * numerator / denominator;
    return whole * numerator + part;
}

void TSTDClock::start(const MPEG1or2Demux::SCR& scr, uint32_t delayUs)
{
    const uint32_t delay = delayUs * 90u / 1000u;
    // The wrap is added before the subtraction because the values are unsigned: base 1000 with a
    // delay of 63000 ticks gives 2^33 - 62000.
    clockStart = (scrBase(scr) + TS_CLOCK_WRAP - delay) % TS_CLOCK_WRAP;
    startPcr = lastPcr = clockStart * 300 + scr.extension;
    referenceBytes = 0;
    referencePcr = clockStart;
    deliveryDelay = delay;
}

uint64_t TSTDClock::now() const
{
    // Also keeps a zero or negative rate away from the division and the unsigned cast below.
    if (bytesSent <= referenceBytes || rate <= 0)
        return referencePcr;
    return referencePcr + scaleExact((bytesSent - referenceBytes) * 8, 90000, static_cast<uint64_t>(rate), false);
}

uint64_t TSTDClock::packetTicks() const
{
    if (rate <= 0)
        return 0;
    const uint64_t bits = TS_PACKET_SIZE * 8 * 90000ULL;
    // Rounded up, so spacing decisions never underestimate a packet: 13.54 ticks count as 14.
    return (bits + static_cast<uint64_t>(rate) - 1) / static_cast<uint64_t>(rate);
}

uint64_t TSTDClock::pcrSpacing() const
{
    const uint64_t packet = packetTicks();
    // The PCR goes into the first packet from the spacing on, which starts
    // less than a packet later; its 27 MHz extension adds under a tick.
    const uint64_t latest = packet + 1 < PCR_INTERVAL_MAX ? PCR_INTERVAL_MAX - packet - 1 : 1;
    // With packets of 14 ticks the latest start is 3585, so PCR_SPACING applies; with 100 ticks it
    // is 3499 and wins. The fallback of 1 keeps the unsigned subtraction from wrapping at very low
    // rates.
    return latest < PCR_SPACING ? latest : PCR_SPACING;
}

bool TSTDClock::wantsPcr(unsigned position, uint64_t pcr) const
{
    // The first comparison protects the unsigned difference when the clock has not passed the last
    // PCR.
    return position == 0 || (pcr > lastWrittenPcr && pcr - lastWrittenPcr >= pcrSpacing());
}

void TSTDClock::fillPcr(MPEG1or2Demux::SCR& out, Rounding rounding, bool trackPendingWrap,
                        const std::shared_ptr<Logger>& log, const std::string& session)
{
    uint64_t pcr = lastPcr;
    if (bytesSent > referenceBytes && rate > 0) {
        // Counted from byte 0 and not from the previous PCR, so rounding errors do not add up over
        // the run.
        pcr = startPcr + scaleExact(bytesSent * 8, 27000000, static_cast<uint64_t>(rate),
                                    rounding == Rounding::NEAREST);
        // The PCR is counted from the clock start and never reduced, so its
        // extended base is exact; the wrap count only follows it (and logs).
        const uint64_t extended = pcr / 300;
        const uint64_t next = extended % TS_CLOCK_WRAP;
        const uint64_t prev = (lastPcr / 300) % TS_CLOCK_WRAP;
        if (extended / TS_CLOCK_WRAP > pcrWrapCount) {
            pcrWrapCount = extended / TS_CLOCK_WRAP;
            pcrWrapPending = trackPendingWrap;
            VELTORA_LOG_INFO(log, "SESSION[" << session << "] -> PCR clock wrap detected, count = " << pcrWrapCount
                                             << ", previous PCR = " << prev << ", next PCR = " << next);
        } else if (pcrWrapPending && next > prev) {
            // The first PCR whose reduced base is again above its predecessor's ends the pending
            // state.
            pcrWrapPending = false;
            VELTORA_LOG_INFO(log, "SESSION[" << session << "] -> PCR clock wrap completed, prev = " << prev
                                             << ", base = " << next);
        } else if (pcrWrapPending) {
            VELTORA_LOG_INFO(log, "SESSION[" << session << "] -> PCR clock wrap not completed, prev = " << prev
                                             << ", base = " << next);
        }
        // These references move together with referenceBytes; otherwise now() would count the
        // bytes before this PCR twice.
        lastWrittenPcr = referencePcr = extended;
        lastPcr = pcr;
        referenceBytes = bytesSent;
    }
    const uint64_t base = (pcr / 300) % TS_CLOCK_WRAP;
    // The base has 33 bits: the top one goes here and the cast below keeps the lower 32.
    out.highBit = static_cast<u_int8_t>(base >> 32);
    out.remainingBits = static_cast<u_int32_t>(base);
    out.extension = static_cast<u_int16_t>(pcr % 300);
    out.isValid = True;
}

} // namespace Veltora
