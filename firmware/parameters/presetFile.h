#pragma once
// One preset file and its buffer: loading, completing and repairing a stored
// block, and replacing the file atomically. Used by the presets module only.
//
// Threads: the record's mutex guards its buffer, size and flags; for the
// "current" record it is the block mutex. Loading runs at start-up only;
// presetFileFlush may run on any thread (it holds the mutex for a copy, then
// writes and syncs outside it).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#define PRESET_FILE_CHANGED 0x01u // changed since the last write
#define PRESET_FILE_OWNED 0x02u   // buffer allocated and freed by the record
// Replacement files are named "<file>.tmp-XXXXXX" until renamed.
#define PRESET_FILE_TEMPORARY_INFIX ".tmp-"

// One preset file. `data` holds max(105, file size) bytes once attached.
struct presetFile {
    std::string name; // the path
    int fd = -1;      // open only while loading
    size_t size = 0;
    uint8_t* data = nullptr;
    uint8_t flags = 0;
    std::mutex mutex;
};

// Releases an owned buffer and an open file; the record is then empty.
void presetFileInit(presetFile& record);

// Opens the file read-only and takes its size; an absent file counts as
// empty (its first write creates it). 0, or -1.
int presetFileOpen(presetFile& record, const std::string& path);
void presetFileClose(presetFile& record);

// Attaches `buffer`, or allocates max(105, size) zeroed bytes owned by the
// record. 0, or -1.
int presetFileAttachBuffer(presetFile& record, uint8_t* buffer);

// A file of fewer than 2 bytes is taken as empty: the factory bytes, marked
// changed. Otherwise the whole file is read; a short read fails.
int presetFileLoad(presetFile& record);

// Completes a block shorter than 105 bytes with the factory bytes (in memory
// only) and repairs the bytes that break their rule (marking the record
// changed). 0, or -1 for a malformed rule table.
int presetFileComplete(presetFile& record);

// Writes the record when it is marked changed: 0, or -1 (the mark stays).
int presetFileFlush(presetFile& record);

// Replaces the file at `path` with `length` bytes, mode 0644: a temporary
// file in the same directory is written, synced and renamed over the old
// one, then the directory is synced. 0, or -1 (the old file stays as it was).
int presetReplaceFile(const std::string& path, const uint8_t* data, size_t length);

// Reads a whole file into `content`: 0, or -1 (missing, unreadable or short).
int presetReadFile(const std::string& path, std::vector<uint8_t>& content);

// Reads the first min(file size, capacity) bytes of a file into `out`, however
// long the file is: the count, or -1 (missing, unreadable or short).
int presetReadFileStart(const std::string& path, uint8_t* out, size_t capacity);
