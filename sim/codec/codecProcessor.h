#pragma once
// The codec processor's own firmware, as far as the card sees it: it keeps
// the set-device values the host sends over the pcode link, and on the apply
// pcode turns its two encoded streams on or off (the RTSP sessions "hiProxy"
// and "loProxy"), reporting their states and mux rates in its 384-byte
// status memory, which it publishes to the host.
//
// Status memory (what the host reads of it):
//   byte 67        main stream state, 1 on, 0 off
//   bytes 68-71    main stream's mux rate, bit/s, big-endian
//   byte 163       proxy stream state
//   bytes 164-167  proxy stream's mux rate
//
// pcodes (byte 0 class x 10, byte 1 id, bytes 2-3 payload length):
//   10 1  set-device: byte 4 device, 5-6 set id, 7-8 sub id, 9-12 value;
//         sub id 274 (main profile) and 275 (proxy profile) choose the
//         streams, profile 4 is "stream off"; the others are kept and logged
//   10 3  apply: the kept profiles take effect
//
// A stream is off until a profile other than 4 has been applied: that is how
// the codec comes out of reset.
//
// A stream that is on restarts its encoder when the apply changes its
// profile, or when the host sends a video (sub id 0) or audio (sub id 1)
// format that differs from the one the codec has: it reports the stream off
// at once and on again as soon as the host has echoed (sub id 290: bit 1
// main relay running, bit 0 proxy) that the stream's relay stopped, or after
// CODEC_RESTART_LIMIT_MS when no such echo comes. The same values again
// restart nothing.
//
// Threads: codecProcessorStart once, on the main thread; codecPcode on the
// pcode link's peer thread; codecProcessorPublish from any thread (the
// remote form serialises its sends); a restart that sees no echo is ended
// on a thread of its own.

#include "codecRtspServer.h"

#include <cstdint>

#define CODEC_STATUS_MAIN_STATE 67u
#define CODEC_STATUS_MAIN_RATE 68u
#define CODEC_STATUS_PROXY_STATE 163u
#define CODEC_STATUS_PROXY_RATE 164u

#define CODEC_PCODE_CLASS 10u
#define CODEC_PCODE_SET_DEVICE 1u
#define CODEC_PCODE_APPLY 3u
#define CODEC_SUBID_MAIN_PROFILE 274u
#define CODEC_SUBID_PROXY_PROFILE 275u
#define CODEC_SUBID_ECHO_RELAY_STATE 290u
#define CODEC_SUBID_VIDEO_FORMAT 0u
#define CODEC_SUBID_AUDIO_FORMAT 1u
#define CODEC_PROFILE_OFF 4u
#define CODEC_RESTART_LIMIT_MS 3000 // scaled by QRD_TIME_SCALE

struct codecProcessorConfig_t {
    codecsim::CodecRtspServer* server; // the streams, started with both off
    uint32_t mainMuxRate;              // bit/s reported for "hiProxy"
    uint32_t proxyMuxRate;             // bit/s reported for "loProxy"
};

// Keeps the configuration and fills the status memory of a codec just out of
// reset (both streams off, the mux rates). Before the pcode link starts.
void codecProcessorStart(const codecProcessorConfig_t* config);
// One whole pcode from the host (the remote form's pcode processor). A pcode
// whose length field disagrees with its size is logged and dropped.
void codecPcode(int size, uint8_t* pcode);
// Publishes the whole status memory to the host (every established peer).
void codecProcessorPublish();
