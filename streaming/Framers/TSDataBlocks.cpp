#include "Framers/TSDataBlocks.h"

#include "Framers/TSMultiplexor.h"

namespace Veltora {

TSDataBlocks::TSDataBlocks(unsigned int streamId, const std::string& sessionName)
    : fStreamId(streamId),
      fSessionName(sessionName),
      fCurrentData(nullptr),
      fCurrentSize(0),
      fCurrentPos(0),
      fCurrentDue(NOTHING_DUE),
      fLastDue(0),
      fLastPts(0),
      fLastExtendedPts(0),
      fPtsWrapCount(0)
{
}

TSDataBlocks::~TSDataBlocks()
{
    reset();
}

void TSDataBlocks::push(std::shared_ptr<MemoryBlock> block, int delayUs, unsigned long long pts,
                        unsigned long long /*pcr*/)
{
    if (!block || block->data == nullptr || block->size == 0)
        return; // nothing to send; an empty current block would never complete
    if (pts < fLastPts && fLastPts > TS_WRAP_HIGH && pts < TS_WRAP_LOW)
        ++fPtsWrapCount;
    const uint64_t extendedPts = pts + fPtsWrapCount * TS_CLOCK_WRAP;
    // The delay in ticks is a 32-bit product, as the inputs' delays are
    // small (at most a few seconds).
    const uint32_t delayTicks = static_cast<uint32_t>(delayUs) * 90u / 1000u;
    // A PTS within the delay of 0 is due at once rather than 2^64 ticks later.
    const uint64_t due = extendedPts > delayTicks ? extendedPts - delayTicks : 0;
    block->timestamp = static_cast<int64_t>(due);
    fLastPts = pts;
    fLastExtendedPts = extendedPts;
    fLastDue = due;
    fBlocks.push_back(std::move(block));
    if (fCurrentData == nullptr)
        makeFrontCurrent();
}

void TSDataBlocks::checkCompletion()
{
    if (fCurrentData != nullptr && fCurrentPos >= fCurrentSize) {
        clearCurrent();
        if (!fBlocks.empty())
            fBlocks.pop_front();
    }
    if (fCurrentData == nullptr && !fBlocks.empty())
        makeFrontCurrent();
}

void TSDataBlocks::reset()
{
    while (!fBlocks.empty())
        fBlocks.pop_front();
    fPtsWrapCount = 0;
    clearCurrent();
    fLastDue = 0;
    fLastPts = 0;
}

void TSDataBlocks::makeFrontCurrent()
{
    const std::shared_ptr<MemoryBlock>& front = fBlocks.front();
    fCurrentData = front->data;
    fCurrentSize = front->size;
    fCurrentPos = 0;
    fCurrentDue = static_cast<uint64_t>(front->timestamp);
}

void TSDataBlocks::clearCurrent()
{
    fCurrentData = nullptr;
    fCurrentSize = 0;
    fCurrentPos = 0;
    fCurrentDue = NOTHING_DUE;
}

} // namespace Veltora
