#pragma once
// The card command handler: every frame-link command that belongs to the
// card rather than to the link: GET and SET of the frame parameters, the
// status and settings dumps, the network, stream, update and identity
// settings of the boot loader's environment, presets, register access for
// diagnostics, the diagnostic snapshot, reboots and the boot-loader upgrade.
//
// Every command gets exactly one ACK or NAK (NAK 1 busy, 2 invalid command,
// length or value, 6 not possible now), except the dumps' and GETs' replies
// that follow their ACK. A command checks its whole payload (length, ranges,
// and for writes into the parameter block the block's own rules) before it
// answers, and changes nothing when it answers NAK. A GET is answered by a
// reply whose command is the parameter id; a change is published to address
// 24.
//
// Threads: the frame link's receive thread, one complete message at a time.
// The handler blocks on the boot loader's environment (file I/O), preset
// files and register access; reboots and the boot-loader upgrade run on a
// helper thread after their ACK, so the link keeps answering.

#include <cstdint>

#define CARD_SNAPSHOT_SCRIPT "/etc/snapshot.sh"
#define CARD_SNAPSHOT_FILE "/media/ram/snapshot/snapshot.tar.gz"
#define CARD_UBOOT_UPGRADE_SCRIPT "/usr/local/zq4/bin/upgradeUBoot-standalone.sh"
#define CARD_FACTORY_RESET_SCRIPT "/etc/factoryreset"
// The simulated card keeps the clock the controller sets here instead of
// setting the system clock of the machine it runs on.
#define CARD_SIMULATED_CLOCK_FILE "/var/run/clock"
#define CARD_ACTION_DELAY_MS 1000
#define CARD_TEST_PATTERN_MAX 2 // 0 off, 1 colour bars, 2 lip sync

// Executes one command from `address`: 1.
int cardCommandHandler(uint8_t address, const uint8_t* payload, uint16_t length, uint16_t command);

// 1 for the ids this handler executes (GET, SET, action and register
// commands), 0 for the others. Any thread.
int cardCommandKnown(uint16_t command);

// The test pattern mode 0-2 as a SET of frame parameter 4353 takes it (the
// panel menu too): kept in memory, the FPGA's pattern, audio selection and
// non-PCM bypass applied, the codec's jobs queued, 4353 published. 1 when it
// changed, 0 when it held the mode already or the mode is above 2.
// Frame link receive thread; blocks on the FPGA's register access.
int cardSetTestPattern(uint8_t mode);

// Runs `path` (taken under the card root) as `name` with one optional
// argument, in a child process, never through a shell, and waits for it:
// its exit status, 127 when it could not be started, -1 when it died by a
// signal or could not be waited for.
int cardRunProgram(const char* path, const char* name, const char* argument);
