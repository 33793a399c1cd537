#pragma once
// The legacy upgrade: the frame controller streams the package through the
// frame link itself, and the card then installs it with the upgrade script.
//
//   23 / 17   start: "/upgrade/legacy_upgrade.sh start" prepares the
//             package directory; the package file
//             /var/run/ftp/in/vidpack.tar.gz is opened (emptied). NAK 6
//             when a legacy upgrade runs already or the start fails.
//   24        a chunk: offset (24 bits, big-endian, the package position
//             modulo 2^24), then the data. The chunk at the position is
//             appended; the previous chunk sent again (its offset is the
//             position minus its length) overwrites itself. Any other
//             offset, or a short write: NAK 10, the controller resends from
//             the right offset. A payload shorter than its offset: NAK 2.
//   23 / 0    stop and install: the file is closed and "/upgrade/upgrade.sh"
//             runs; when it ends with a status other than 1 or 127 (or by a
//             signal) the card reboots (no-reboot flag honoured).
// Thirty seconds without a chunk end the legacy upgrade: the file is closed
// and "/upgrade/legacy_upgrade.sh stop" runs.
//
// Threads: the commands run on the frame link's receive thread (routed to
// the card command handler while a legacy upgrade is active); the install
// runs on a thread of its own so that the link keeps answering; the time-out
// runs on the upgrade's timer thread. The record (state, file, position) is
// guarded by one mutex, never held while a script runs.

#include <cstdint>

#define LEGACY_UPGRADE_SCRIPT "/upgrade/legacy_upgrade.sh"
#define LEGACY_UPGRADE_LOG "/var/log/legacy_upgrade.log"
#define LEGACY_PACKAGE_DIRECTORY "/var/run/ftp/in"
#define LEGACY_PACKAGE_FILE LEGACY_PACKAGE_DIRECTORY "/vidpack.tar.gz"
#define LEGACY_STATE_RUNNING 17
#define LEGACY_OFFSET_BYTES 3

// Clears the record (the link's init hook).
void legacyUpgradeInit();
// 1 while a legacy upgrade takes chunks (any thread).
int legacyUpgradeActive();
// Commands 23 (sub-command 17, or 0 while active) and 24 (while active),
// from the card command handler: one ACK or NAK each.
void legacyUpgradeCommand(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);
// Ends the timer and waits for an install in progress (service stop, tests).
void legacyUpgradeShutdown();
