#pragma once
// The LED service (service "platformLed"): drives the card's status LED on
// GPIO 20 and 21 twice a second, and the video-input status output GPIO 43.
//
// Colours, as the alarm levels name them (GPIO 20 red, GPIO 21 green): 0
// green (0, 1), 1 yellow (1, 1), 2 red (1, 0), dark (0, 0); 3 ("FLASHING
// RED") blinks colour 2. On each 500 ms tick: a pending reboot shows colour
// 1 steadily; an open panel menu blinks colour 1; an unsupported rear
// module or colour 3 blinks colour 2; otherwise `ledColour` shows steadily.
//
// Threads: the run hook on the service thread; getLedColour, setLedColour,
// ledSetPanelMenuOpen and ledApply on any thread (single words);
// setVideoInputStatus on the probing thread.

#include "common/service.h"

#include <cstdint>

#define LED_GPIO_A 20u
#define LED_GPIO_B 21u
#define LED_VIDEO_INPUT_GPIO 43u
#define LED_TICK_MS 500u
#define LED_COLOUR_GREEN 0u
#define LED_COLOUR_YELLOW 1u
#define LED_COLOUR_RED 2u
#define LED_COLOUR_FLASHING 3u

#define LED_DARK 0xFFu

// One tick's decision: the output (colour 0-2, or LED_DARK) from the blink
// phase of the previous tick (kept in *blinkDark and *menuShown) and the
// inputs. Pure.
uint8_t ledNextOutput(bool* blinkDark, bool* menuShown, int rebootPending, int menuOpen, uint8_t rearClass,
                      uint8_t colour);

status ledInit(service_t* service);
status ledRun(service_t* service);
status ledStop(service_t* service);

// The colour the alarms (or command 4155) asked for, 0-3.
uint8_t getLedColour();
// Stores the colour; publishes frame parameter 9 to address 24 when it changed.
void setLedColour(uint8_t colour);
// GPIO 43 <- 1 for 0, 0 for 1 (and 0 for any other value).
void setVideoInputStatus(uint8_t value);
// The run hook picks rear and colour changes up on its next tick; nothing
// to do at once.
void ledApply();
// The panel menu engine tells the LED that the frame's panel menu is open
// (1) or closed (0) on this card; the LED blinks yellow while it is open.
void ledSetPanelMenuOpen(int open);
