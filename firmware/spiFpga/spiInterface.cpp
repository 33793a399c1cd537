/*
 * Opens and closes a spidev file and moves plain bytes through it, on top of the bus functions.
 * spiOpen allocates the reference that the other calls take, and spiClose frees it.
 */
#include "spiInterface.h"

#include <cstring>
#include <new>

status spiOpen(spiID_t spiID, spiRef_t* pSpiRef)
{
    *pSpiRef = nullptr;
    busHandle_t* fd = busOpen(spiID);
    if (fd == nullptr)
        return seeErrno;
    spiDev* dev = new (std::nothrow) spiDev;
    if (dev == nullptr) {
        busClose(fd);
        return noResources;
    }
    // Must come before fd is stored, or it would erase it.
    memset(dev, 0, sizeof *dev);
    dev->fd = fd;
    *pSpiRef = dev;
    return OK;
}

status spiClose(spiRef_t spiRef)
{
    if (spiRef == nullptr)
        return OK;
    int rc = busClose(spiRef->fd);
    // The reference is freed even when the close failed, so it cannot be used for a retry.
    delete spiRef;
    return rc == 0 ? OK : seeErrno;
}

status spiRead(spiRef_t spiRef, uint8_t* buffer, uint32_t numbytes)
{
    while (numbytes > 0) {
        // 7000 bytes go as 3000, 3000 and 1000. After a short read the next piece starts where
        // that one stopped.
        uint32_t piece = numbytes < MAX_READ_BYTE_COUNT ? numbytes : MAX_READ_BYTE_COUNT;
        ssize_t got = busRead(spiRef->fd, buffer, piece);
        if (got <= 0)
            return seeErrno;
        buffer += got;
        numbytes -= static_cast<uint32_t>(got);
    }
    return OK;
}

status spiWrite(spiRef_t spiRef, const uint8_t* buffer, uint32_t numbytes)
{
    while (numbytes > 0) {
        uint32_t piece = numbytes < MAX_WRITE_BYTE_COUNT ? numbytes : MAX_WRITE_BYTE_COUNT;
        ssize_t sent = busWrite(spiRef->fd, buffer, piece);
        // Zero counts as a failure too; otherwise the loop would never end.
        if (sent <= 0)
            return seeErrno;
        buffer += sent;
        numbytes -= static_cast<uint32_t>(sent);
    }
    return OK;
}
