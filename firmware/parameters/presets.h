#pragma once
// The live card parameter block and its preset files.
//
// The live block (105 bytes, see parameterValidation.h for the layout rules)
// is the content of /usr/local/zq4/presets/current; user presets 0-4 are the
// files user1 to user5 in the same directory. Preset number 255 means the live
// block. Every change to the live block reaches the disk, and the change
// listener, from the flush thread about 10 s after the last change (each
// change restarts the 10 s), and at the latest about 30 s after the first
// change not yet written, however often the block keeps changing;
// presetsFlushNow() writes a pending change at once.
// Files are replaced atomically (temporary file, fsync, rename), so a power
// cut leaves the old or the new block on disk, never a torn one.
//
// Threads: every operation may be called from any thread (frame link receive,
// menu tick, platform and codec service threads) once presetsInit() has
// returned 0. Locks: the block mutex guards the live bytes; the flush counter
// has its own mutex; the two are never held together. Operations on the live
// block hold the block mutex for a copy only; preset file operations block on
// file I/O (open, read, write, fsync) of at most a few hundred bytes.
//
// While presetsInit() has not succeeded every operation refuses: -1, null, or
// 0 for the size.

#include <cstddef>
#include <cstdint>

#define PRESETS_DIRECTORY "/usr/local/zq4/presets"
#define PRESETS_CURRENT_FILE PRESETS_DIRECTORY "/current"
#define PRESETS_USER_COUNT 5u
#define PRESETS_LIVE 255u
// Periods of the flush thread (scaled by the card's time scale).
#define PRESETS_TICK_MS 1000u
#define PRESETS_FLUSH_TICKS 10
#define PRESETS_FLUSH_MAX_TICKS 30

// Called on the flush thread, with no lock held, after the live block has
// been written: (live block, 105).
typedef void (*parameterBlockListener)(const uint8_t* block, size_t length);

// Loads "current" (creating it with the factory bytes when absent or shorter
// than 2 bytes), completes and repairs it, does the same for user1-5, then
// starts the flush thread (1 MB stack). 0, or -1 on any failure (every
// operation then refuses for the life of the process). Called once by the
// platform start-up on the main thread, before any other operation.
int presetsInit();

// The live block, or null. Its address never changes once presetsInit() has
// succeeded. Readers that copy it without a lock may see a write in progress.
uint8_t* parameterBlockData();

// 105, or 0.
size_t parameterBlockSize();

// Registers the one change listener: 0; 1 when one is registered already
// (the new one is refused); -1 for a null listener or before presetsInit.
int parameterBlockSetListener(parameterBlockListener listener);

// 0, or -1 for an offset above 104.
int parameterBlockGetByte(unsigned offset, uint8_t* out);

// Copies length bytes: 0, or -1 when offset > 104 or offset + length > 105.
int parameterBlockGetRange(unsigned offset, uint8_t* out, size_t length);

// 1 when the byte changed, 0 when it held the value already, -1 for an offset
// above 104. Compare and write are atomic under the block mutex.
int parameterBlockSetByte(unsigned offset, uint8_t value);

// 1 when at least one byte changed, 0 when none did or length is 0, -1 when
// offset > 104 or offset + length > 105.
int parameterBlockSetRange(unsigned offset, const uint8_t* data, size_t length);

// The live block back to the factory bytes; as parameterBlockSetRange.
int parameterBlockFactoryReset();

// Validates data in place (bytes that break their rule take the factory
// value), then writes it: n = 255 into the live block (at most the live
// block's size), n = 0..4 over the start of user preset n (which must exist;
// bytes beyond length keep their old value). Returns length, or -1.
int presetWrite(unsigned n, uint8_t* data, size_t length);

// Writes the live block to user preset n (0..4): 0, or -1.
int presetSave(unsigned n);

// Copies preset n into out (room for 105 bytes): n = 255 the live block, n =
// 0..4 at most the first 105 bytes of user preset n. The number of bytes, or -1.
int presetRead(unsigned n, uint8_t* out);

// Replaces the live block with user preset n (0..4): 0; -1, with the live
// block untouched, when the file cannot be read, is not exactly 105 bytes or
// holds a byte that breaks its rule.
int presetLoad(unsigned n);

// Writes a pending change of the live block now and calls the listener.
// Called at shutdown and before any reboot, on the caller's thread (blocks on
// the write and fsync). 0 when nothing was pending or the block is on disk,
// -1 when the write failed (the change stays pending).
int presetsFlushNow();

// End of the program: stops the flush thread, then writes a pending change.
// Called by main after every service has stopped, so that no change made
// during shutdown is lost and no thread outlives the block. Blocks until the
// flush thread has left (at most one tick) and the write is done.
void presetsShutdown();
