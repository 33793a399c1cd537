#pragma once
// Seams of the presets module for its tests; the program never calls these.

#include <cstdint>

// The flush thread sleeps through this function between ticks (default: the
// card's scaled clock). Set before presetsInit(); null restores the default.
void presetsSetSleep(void (*sleepMs)(uint64_t ms));

// Called after a replacement file has been written and synced, before it is
// renamed over the preset file. Null: none.
void presetsSetWriteHook(void (*hook)(const char* temporaryPath));

// Stops and joins the flush thread and forgets the live block, so that the
// next presetsInit() starts from nothing. An injected sleep must return once
// the thread is told to stop.
void presetsTeardown();
