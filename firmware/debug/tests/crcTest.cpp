// CRC-16/CCITT of the register debug protocol.
#include "shared/crc/src/crc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc, checkValueAndTableFunctionsAgree)
{
    const uint8_t check[] = "123456789";
    EXPECT_EQ(crc_CalculateCCITT16(check, 9), 0x29B1);
    EXPECT_EQ(crc_ComputeCCITT16(check, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(crc_CalculateCCITT16(check, 0), 0xFFFF);
    // A debug request's CRC covers bytes 0-7: a read of 3 words of device 3.
    const uint8_t request[8] = {0x7F, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x03};
    uint16_t crc = crc_CalculateCCITT16(request, 8);
    EXPECT_EQ(crc_ComputeCCITT16(request, 8, 0xFFFF), crc);
    uint16_t stepped = 0xFFFF;
    for (int i = 0; i < 8; i += 2)
        stepped = crc_UpadateCCITT16From16(static_cast<uint16_t>(request[i] << 8 | request[i + 1]), stepped);
    EXPECT_EQ(stepped, crc);
    EXPECT_EQ(crc_ccitt_tbl[1], 0x1021);
    EXPECT_EQ(crc_ccitt_tbl[255], 0x1EF0);
}

} // namespace
