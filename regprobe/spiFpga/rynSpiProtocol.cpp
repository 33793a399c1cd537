/*
 * Carries out one register access as one SPI transfer using the buffers of the SPI reference.
 * rynSpiIO has rynSpiHeader write the header into the transmit buffer, appends the words of a
 * write, drives the chip select around do_write_read and copies the words of a read back. Both
 * buffers are overwritten by the next access, so calls on one reference must not overlap.
 */
#include "rynSpiProtocol.h"

#include "deviceManager/busTransfer.h"
#include "qrdBytes.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#define RYN_SPI_READ_HEADER_SIZE 4
#define RYN_SPI_WRITE_HEADER_SIZE 2

namespace {

uint32_t readHeader(rynSpiCommand command, rynRegisterID_t registerID, rynRegisterCount_t count, uint8_t* out)
{
    // Reading 2 registers from 0x80D gives 0x80000000 | 0x080D0000 | 2 = 0x880D0002, sent as 88 0D
    // 00 02.
    putBe32(out, static_cast<uint32_t>(command) << 30 | (registerID & 0x3FFFu) << 16 | (count & 0xFFFu));
    return RYN_SPI_READ_HEADER_SIZE;
}

uint32_t writeHeader(rynSpiCommand command, rynRegisterID_t registerID, uint8_t* out)
{
    // Carries no count; the transfer's length alone tells how many words follow. A repeated write
    // to 0x80D gives 0x4000 | 0x080D = 0x480D.
    putBe16(out, static_cast<uint16_t>(static_cast<uint32_t>(command) << 14 | (registerID & 0x3FFFu)));
    return RYN_SPI_WRITE_HEADER_SIZE;
}

// One byte with the line's level (0 or 1) to the chip-select descriptor.
void driveBypass(int bypassHandler, int level)
{
    if (bypassHandler == 0)
        return;
    uint8_t byte = static_cast<uint8_t>(level);
    // A failure is only printed; the access continues and its status does not show it.
    if (write(bypassHandler, &byte, 1) != 1)
        perror("chip select write");
}

} // namespace

status rynSpiOpen(spiID_t spiID, spiRef_t* pSpiRef)
{
    return spiOpen(spiID, pSpiRef);
}

status rynSpiClose(spiRef_t spiRef)
{
    return spiClose(spiRef);
}

uint32_t rynSpiHeader(deviceCommand command, rynRegisterID_t registerID, rynRegisterCount_t count, uint8_t* out)
{
    switch (command) {
    case deviceRead:
        return readHeader(readRegisters, registerID, count, out);
    case deviceReadRepeat:
        return readHeader(repeatReadRegister, registerID, count, out);
    case deviceWrite:
        return writeHeader(writeRegisters, registerID, out);
    case deviceWriteRepeat:
        return writeHeader(repeatWriteRegister, registerID, out);
    case deviceReadShort:
        // Register 0x80D gives 0x880D, the same as the first half of the long read header. Only
        // the low 12 bits of the register are kept.
        putBe16(out, static_cast<uint16_t>(0x8000u | (registerID & 0xFFFu)));
        return RYN_SPI_WRITE_HEADER_SIZE;
    default:
        return 0;
    }
}

status do_write_read(spiRef_t spiRef, uint32_t length)
{
    struct spi_ioc_transfer transfer;
    // Fields left at zero, such as speed and word size, make spidev use the device's own settings.
    memset(&transfer, 0, sizeof transfer);
    transfer.tx_buf = reinterpret_cast<uintptr_t>(spiRef->txBuffer);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(spiRef->rxBuffer);
    transfer.len = length;
    if (busSpiMessage(spiRef->fd, &transfer, 1) < 0) {
        perror("SPI_IOC_MESSAGE");
        return seeErrno;
    }
    return OK;
}

status rynSpiIO(spiRef_t spiRef, uint16_t* data, rynRegisterID_t registerID, rynRegisterCount_t count,
                deviceCommand command, int bypassHandler, bypassPolarityEnum bypassPolarity)
{
    bool read = command == deviceRead || command == deviceReadRepeat || command == deviceReadShort;
    bool write = command == deviceWrite || command == deviceWriteRepeat;
    // Keeps header and data inside the buffers: 4 + 2 x 1498 and 2 + 2 x 1499 both come to 3000
    // bytes. It must precede the memcpy below.
    if ((read && count > RYN_SPI_MAX_READ_REGISTERS) || (write && count > RYN_SPI_MAX_WRITE_REGISTERS))
        return invalidParam;
    uint32_t headerLength = rynSpiHeader(command, registerID, count, spiRef->txBuffer);
    uint32_t dataLength = 2 * count;
    if (write)
        memcpy(spiRef->txBuffer + headerLength, data, dataLength);

    int active = bypassPolarity == BYPASS_ACTIVE_HIGH ? 1 : 0;
    driveBypass(bypassHandler, active);
    status result = OK;
    // SPI clocks out a byte for each one received, so a read also sends dataLength bytes after the
    // header: whatever the transmit buffer still holds.
    if (read || write)
        result = do_write_read(spiRef, headerLength + dataLength);
    // Done after a failed transfer too, otherwise the chip would stay selected.
    driveBypass(bypassHandler, !active);

    // What arrived while the header went out is skipped. After a failure the caller's buffer is
    // left untouched.
    if (read && result == OK)
        memcpy(data, spiRef->rxBuffer + headerLength, dataLength);
    return result;
}
