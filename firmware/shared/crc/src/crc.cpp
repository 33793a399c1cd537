/*
 * Computes one CRC-16 in two ways: bit by bit, and through a table that the compiler builds with
 * the same shift-and-XOR step. Both carry the remainder in a 16-bit value fed from its high end,
 * so they agree when the table route starts from CRC_CCITT16_INITIAL.
 */
#include "crc.h"

#include <array>

uint16_t crc_CalculateCCITT16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = CRC_CCITT16_INITIAL;
    for (size_t i = 0; i < length; i++) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ CRC_CCITT16_POLYNOMIAL : crc << 1);
    }
    return crc;
}

static constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        // The index enters as the high byte of an empty remainder. For i = 1, seven shifts take
        // 0x0100 to 0x8000 and the eighth XORs in the polynomial, giving 0x1021.
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ CRC_CCITT16_POLYNOMIAL : crc << 1);
        table[i] = crc;
    }
    return table;
}

static constexpr std::array<uint16_t, 256> CRC_TABLE = makeTable();

const uint16_t* const crc_ccitt_tbl = CRC_TABLE.data();

uint16_t crc_UpadateCCITT16(uint8_t byte, uint16_t crc)
{
    // The byte leaving at the top, combined with the new byte, picks the entry. The mask keeps the
    // index within 256.
    return static_cast<uint16_t>((crc << 8) ^ crc_ccitt_tbl[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc_UpadateCCITT16From16(uint16_t datum, uint16_t crc)
{
    crc = crc_UpadateCCITT16(static_cast<uint8_t>(datum >> 8), crc);
    return crc_UpadateCCITT16(static_cast<uint8_t>(datum), crc);
}

uint16_t crc_ComputeCCITT16(const uint8_t* bytes, size_t length, uint16_t initial)
{
    uint16_t crc = initial;
    for (size_t i = 0; i < length; i++)
        crc = crc_UpadateCCITT16(bytes[i], crc);
    return crc;
}
