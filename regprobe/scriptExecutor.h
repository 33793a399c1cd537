#pragma once
// Register scripts: read blocks and write blocks run over an open register
// debug connection (debug/debugerClient.h), tokenised by GLib's scanner in
// its default configuration.
//
//   read { 0x80D 0x80E [ 0x810 0x820 ] }   reads 0x80D, 0x80E, then 0x810 up
//                                          to (not including) 0x820
//   write { 0x4 [0x8010 0x0102 0x0304] }   writes 4, 5 and 6
//
// A block opens with ( or { and closes with ) or }. Integers are decimal,
// hex with 0x, or octal with a leading 0; # and /* */ comments are skipped;
// other tokens outside a block are skipped. Faults are reported through the
// scanner as warnings on standard error, naming the file and line, and the
// script goes on, except a `write` not followed by an opener, which ends it.
//
// Threads: the caller's; blocks for each register access in turn.

// Runs the script file against device `deviceId` on the connection. A file
// that cannot be opened prints "Failed to open file \"<path>\"." and does
// nothing.
void executeScript(int deviceId, const char* path, int socketFd);
