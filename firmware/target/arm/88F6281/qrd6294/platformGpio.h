#pragma once
// The host board's GPIO lines through sysfs files
// ("/sys/class/gpio/gpio20/value", ".../edge"; the path is taken under the
// card root). When QRD_HWMODEL names the simulated card's hardware model
// (common/qrdHwModel.h) the same files are the model's lines.
//
// Lines: 16 and 17 board variant, 20 and 21 status LED colour, 22 attention
// line from the frame, 24-28 rear-module identity, 43 video-input status
// output, 45 codec processor reset, 48 GS2960 reset.
//
// Threads: any; each call opens and closes the file itself, except the edge
// events, whose handle belongs to the one thread that waits on it.

#include <cstdint>
#include <string>

// "/sys/class/gpio/gpio<n>/value".
std::string gpioValuePath(unsigned gpio);
// "/sys/class/gpio/gpio<n>/edge".
std::string gpioEdgePath(unsigned gpio);

// *out = 0 when the file's first byte is the character 0 (or the file cannot
// be opened or read), else 1.
void readGpioValue(const char* path, uint8_t* out);

// As readGpioValue, but tells why a line gave no value (*out = 0 then): 0
// when read; GPIO_LINE_MISSING when the file cannot be opened (no such
// line); -1 when it opened but could not be read (a read error, a hardware
// model that does not answer).
#define GPIO_LINE_MISSING 1
int readGpioLine(const char* path, uint8_t* out);

// Writes the character 1 or 0 and a zero byte. A file that cannot be opened
// prints "Cant write pin <path>, errno=<n>" (no newline).
void writeGpioValue(const char* path, int value);

// As writeGpioValue, but silent: 0, or -1 with errno set when the line
// cannot be written (for callers that report a failing line themselves).
int writeGpioLine(const char* path, int value);

// writeGpioValue.
void setGpio(const char* path, int value);

// 1, 0, 1 with no delay between.
void pulseGpio(const char* path);

// Polls every 10 ms until the line reads the character 1; returns at once
// when the file cannot be opened. Blocks the caller until then.
void waitGpioHigh(const char* path);

// Edge events of an input line (the attention line, GPIO 22).
typedef struct gpioEvents gpioEvents_t;

// Writes the edge that raises events ("none", "rising", "falling", "both")
// to an edge file. 0, or -1 when the file cannot be opened or written.
int setGpioEdge(const char* edgePath, const char* edge);
// Opens a value file for edge events and reads the line once into *value.
// The handle, or null when the file cannot be opened.
gpioEvents_t* openGpioEvents(const char* valuePath, uint8_t* value);
// Waits up to timeoutMs (negative: no limit) for an edge of the configured
// kind: 1 with the line read again into *value; 0 on time-out; -1 when the
// wait reported something else (an error; the caller should pause before
// waiting again). Blocks the calling thread. With a wakeFd (an eventfd, or
// any descriptor; -1: none) the wait also ends, as a time-out (0), when that
// becomes readable; it is left for the caller to read.
int waitGpioEvent(gpioEvents_t* events, uint8_t* value, int timeoutMs, int wakeFd = -1);
void closeGpioEvents(gpioEvents_t* events);
