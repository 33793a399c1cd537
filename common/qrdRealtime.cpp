/*
 * Real time is refused only for the exact text "1"; "01" allows it.
 */
#include "qrdRealtime.h"

#include <cstdlib>
#include <cstring>

bool qrdRealtimeAllowed()
{
    const char* text = std::getenv("QRD_NO_SCHED_FIFO");
    return text == nullptr || std::strcmp(text, "1") != 0;
}
