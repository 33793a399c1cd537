#pragma once
// Data files: text whose hexadecimal digits, read two at a time (the first
// the high nibble), give the bytes to write; every other character (blanks,
// line ends, commas, the x of a 0x prefix) is ignored and does not break a
// pair. At most MAX_FILE_SIZE bytes are taken; an unpaired last digit is
// dropped.
//
// Threads: the caller's; blocks for each register access in turn.

#include <cstdint>

#define MAX_FILE_SIZE 1024

// Writes the file's bytes to device `deviceId` from register `address` on:
// with `burst`, as one byte burst (more than 255 bytes are refused by the
// client); otherwise one register per byte, the byte in the upper half
// (value byte x 256). A size option other than 1 and smaller than the byte
// count writes only the first `size` bytes. The bytes read are printed
// first. 0 (a file that cannot be opened, "Failed to open file \"<path>\".",
// and failed register accesses included), or -1 when the path names
// something other than a regular file or a pipe (a device, a directory, a
// socket): "\"<path>\" is not a regular file or a pipe; nothing read,
// nothing written." and nothing is read.
int writeFromDataFile(int deviceId, const char* path, int socketFd, uint32_t address, uint32_t size, bool burst);
