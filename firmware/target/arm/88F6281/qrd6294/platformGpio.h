#pragma once
// The host board's GPIO lines through sysfs value files
// ("/sys/class/gpio/gpio20/value"; the path is taken under the card root).
//
// Lines: 16 and 17 board variant, 20 and 21 status LED colour, 22 attention
// line from the frame, 24-28 rear-module identity, 43 video-input status
// output, 45 codec processor reset, 48 GS2960 reset.
//
// Threads: any; each call opens and closes the file itself.

#include <cstdint>
#include <string>

// "/sys/class/gpio/gpio<n>/value".
std::string gpioValuePath(unsigned gpio);

// *out = 0 when the file's first byte is the character 0 (or the file cannot
// be opened or read), else 1.
void readGpioValue(const char* path, uint8_t* out);

// Writes the character 1 or 0 and a zero byte. A file that cannot be opened
// prints "Cant write pin <path>, errno=<n>" (no newline).
void writeGpioValue(const char* path, int value);

// writeGpioValue.
void setGpio(const char* path, int value);

// 1, 0, 1 with no delay between.
void pulseGpio(const char* path);

// Polls every 10 ms until the line reads the character 1; returns at once
// when the file cannot be opened. Blocks the caller until then.
void waitGpioHigh(const char* path);
