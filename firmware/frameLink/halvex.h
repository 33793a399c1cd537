#pragma once
// The service "halvex" (log category "ryn.firmware.halvexSrvc", priority
// 99, no run hook): owns the frame link. Its init hook allocates the
// settings backup buffer and starts the link's transmit thread; its start
// hook opens the link (serial /dev/ttyS0, or TCP 5100 when USE_NETWORK is
// set), starts the attention line (GPIO 22, falling edges) and the time
// refresh, and registers the environment backup pcode handler (class 1,
// id 13); its stop hook closes the link and releases the buffer.
//
// Threads: the hooks run on the main thread. The attention-line thread
// waits on the GPIO line's edges; the environment backup runs on the pcode
// processor's thread.

#include "common/service.h"
#include "pcodeProcessor/pcodeProcessor.h"

#include <cstdint>

#define HALVEX_ATTENTION_GPIO 22u
#define HALVEX_ATTENTION_EDGE "falling"
#define HALVEX_ATTENTION_STACK (1024u * 1024u)
#define HALVEX_UPGRADE_STATUS_FILE "/var/log/upgrade_status"
#define HALVEX_ENV_BACKUP_CLASS 10 // pcode class 1
#define HALVEX_ENV_BACKUP_ID 13

status halvexInit(service_t* service);
status halvexStart(service_t* service);
status halvexStop(service_t* service);

// Starts the attention-line thread once (a second call only keeps the new
// logger). Without the line's edge file nothing more happens.
void attentionLineStart(const char* logger);
// Stops and joins the attention-line thread (service stop, tests).
void attentionLineStop();
// An attention request: in link state 3, and when none is being handled,
// the panel menu opens as if the controller had sent command 16389 from
// address 21.
void attentionLineHandler(int unused);

// pcode class 1 id 13: the boot loader's variables of the dump list as
// "name=value\n" lines, sent as a notification with command 21 when there
// are any.
status envBackupPcodeHandler(const uint8_t* pcode, uint32_t length);
