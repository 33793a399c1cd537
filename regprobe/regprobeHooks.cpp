// The runner hook the shared card-control sources call once per worker
// cycle (the FPGA worker with 1, the I2C worker 3, the message-queue handler
// 12). Nothing watches it on the codec processor.
#include "common/service.h"

void srvcSetRunner(int runnerId)
{
    (void)runnerId;
}
