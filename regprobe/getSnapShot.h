#pragma once
// Snapshots of a memory region (the frame shared memory): `frames` copies,
// one per period, collected in memory and then written to a file with one
// write, so that file writes do not disturb the period.
//
// File layout, no file header; per frame a 32-byte dumpHeader in the host's
// byte order, then the copied bytes:
//   0 i32 sequenceNumber (0, 1, 2 ...), 4 i32 time (0), 8 i32 bufferSize
//   (the region size), 12 five i32 spare words (-1), 32 the copy.
// A file of N frames of S bytes is N x (S + 32) bytes long.
//
// Threads: the caller's; blocks for frames x period. The region is copied
// without a lock.

#include <cstdint>

#define SNAPSHOT_HEADER_SIZE 32
// The largest file a snapshot builds in memory.
#define SNAPSHOT_MAX_BYTES (256u * 1024u * 1024u)
// getSnapshot's result when the frames could not be held in memory.
#define SNAPSHOT_NO_MEMORY (-2)
// getSnapshot's result when the path names something other than a regular
// file of this user's.
#define SNAPSHOT_REFUSED (-3)

typedef struct dumpHeader {
    int32_t sequenceNumber;
    int32_t time;
    int32_t bufferSize;
    int32_t spare[5];
} dumpHeader;

// Writes the snapshot file `path` (created read-only, 0444) and prints the
// elapsed time as "time: %lf". The file is written beside the path under a
// temporary name and renamed over it, so an existing path is replaced only
// when it is a regular file of this user's (the snapshot before); a device,
// a directory, a FIFO, a socket, a symbolic link or another user's file is
// left as it is, said on standard error ("snapshot not written: <path> is a
// character device, not a regular file; it is left as it is"), and the
// result is SNAPSHOT_REFUSED. A frame count and size whose file would exceed
// SNAPSHOT_MAX_BYTES, or whose buffer cannot be allocated, prints "cannot
// allocate memory" on standard error and returns SNAPSHOT_NO_MEMORY without
// a file (the tool then ends with status 1); a region of none or of a
// negative size is refused the same way. An unopenable file prints "cannot
// open file for writing <path>, errno <n>", a short write "write error,
// returned <n>, errno <n>" and a failed rename "cannot replace <path>, errno
// <n>" on standard error; a short file never replaces the snapshot before
// it. 0 when the snapshot is in place, else -1 (or the results above).
int getSnapshot(const char* path, uint32_t frames, const uint8_t* region, int size, uint32_t periodUs);
