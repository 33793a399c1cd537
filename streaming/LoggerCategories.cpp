/*
 * Defines the table of category names and, while the library's static objects are being built,
 * walks it once to make a log4cxx logger for each name. The loggers are registered for their side
 * effect alone: the pointers are dropped, and log4cxx's repository keeps what was made.
 */
#include "LoggerCategories.h"

#include "Logger4CXX.h"

namespace Veltora {

// The size is repeated in the header's declaration, so both change together with the list. A name
// too many does not compile, but a name too few leaves a null pointer at the end, which the loop
// below would turn into a std::string.
const std::array<const char*, 40> LOGGER_CATEGORIES = {
    "Veltora.RTSPClientConnect",
    "Veltora.RTPReceptionThread",
    "Veltora.QOSMeasurement",
    "Veltora.StreamServerMediaSubsession",
    "Veltora.ADTSServerMediaSubsession",
    "Veltora.H264ServerMediaSubsession",
    "Veltora.MPAServerMediaSubsession",
    "Veltora.AC3ServerMediaSubsession",
    "Veltora.RTPServerMediaSubsession",
    "Veltora.M2TServerMediaSubsession",
    "Veltora.StreamSource.StreamListener",
    "Veltora.StreamSource.ADTSAudioStreamSource",
    "Veltora.StreamSource.H264VideoStreamSource",
    "Veltora.StreamSource.MPEGAudioStreamSource",
    "Veltora.StreamSource.AC3AudioStreamSource",
    "Veltora.StreamSource.L16AudioStreamSource",
    "Veltora.Framers.TSMultiplexor",
    "Veltora.Framers.PeakSimulator",
    "Veltora.Framers.TSMultiplexor.Delivery",
    "Veltora.Framers.H264FrameAssembler",
    "Veltora.Framers.ADTSFrameAssembler",
    "Veltora.Framers.MPAFrameAssembler",
    "Veltora.Framers.AC3FrameAssembler",
    "Veltora.Framers.L16FrameAssembler",
    "Veltora.Framers.MP2TFrameAssembler",
    "Veltora.Framers.UDPPacketAssembler",
    "Veltora.Framers.TSPacketDelayFramer",
    "Veltora.Framers.TSPacketDelayFramer.Circular",
    "Veltora.RTPDataQueue.Stats",
    "Veltora.RTPDataQueue.AAC",
    "Veltora.RTPDataQueue.H264",
    "Veltora.RTPDataQueue.MPA",
    "Veltora.RTPDataQueue.AC3",
    "Veltora.RTPDataQueue.L16",
    "Veltora.RTPEmissionThread",
    "Veltora.MulticastSession",
    "Veltora.RTPRelay",
    "Veltora.StreamingEnv",
    "Veltora.StreamingManager",
    "Veltora.L16ToAC3Converter",
};

namespace {

// Made at load, like the components' own static loggers.
const bool categoriesMade = [] {
    for (const char* category : LOGGER_CATEGORIES)
        Logger4CXX::create(category);
    // The value says nothing; initialising a constant with it is what makes the loop run at load.
    return true;
}();

} // namespace

} // namespace Veltora
