#pragma once
// The lowest transfer of the card's buses: the only code that differs
// between the card and the simulated card. On the card a bus handle is the
// device file (spidev, i2c-dev) and each call is the system call it names;
// when QRD_HWMODEL names the hardware model (common/qrdHwModel.h), a handle
// is a connection to the model and each call is one request to it, answered
// within 2 s or failed with ETIMEDOUT (a model that stopped answering then
// costs each transfer 2 s; the connection is made again on the next call).
//
// Every call returns like the system call it stands for: -1 with errno set
// on failure.
//
// Threads: a handle is used by one thread at a time (the device's worker);
// different handles may be used in parallel.

#include <cstddef>
#include <cstdint>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/types.h>

typedef struct busHandle busHandle_t;

// Opens a device file ("/dev/spidev0.0", "/dev/i2c-0") read-write: a handle,
// or nullptr with errno set (ENOENT: no such device).
busHandle_t* busOpen(const char* osResource);
// Closes the file and releases the handle; a null handle is 0.
int busClose(busHandle_t* handle);

// ioctl SPI_IOC_MESSAGE(count): one transfer of `count` parts under one chip
// select. Receive buffers are filled; 0 on success.
int busSpiMessage(busHandle_t* handle, struct spi_ioc_transfer* parts, unsigned count);
// ioctl I2C_SLAVE: the slave of the following busRead/busWrite.
int busI2cSlave(busHandle_t* handle, uint16_t address);
// ioctl I2C_RDWR: `count` messages as one combined transfer; 0 on success.
int busI2cRdwr(busHandle_t* handle, struct i2c_msg* messages, unsigned count);
// read(2) and write(2) of the device file: the count moved, or -1.
ssize_t busRead(busHandle_t* handle, void* buffer, size_t length);
ssize_t busWrite(busHandle_t* handle, const void* data, size_t length);
