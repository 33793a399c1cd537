#pragma once
// CRC-16/CCITT as the register debug protocol carries it (CRC-16/CCITT-FALSE:
// polynomial 0x1021, initial value 0xFFFF, most significant bit first, no
// reflection, no final XOR). The check value over the ASCII bytes "123456789"
// is 0x29B1. Pure functions, any thread.

#include <cstddef>
#include <cstdint>

#define CRC_CCITT16_POLYNOMIAL 0x1021u
#define CRC_CCITT16_INITIAL 0xFFFFu

// Bit by bit over `length` bytes from the initial value 0xFFFF.
uint16_t crc_CalculateCCITT16(const uint8_t* bytes, size_t length);

// Table-driven, from a given initial value.
uint16_t crc_ComputeCCITT16(const uint8_t* bytes, size_t length, uint16_t initial);
// One table step for one byte.
uint16_t crc_UpadateCCITT16(uint8_t byte, uint16_t crc);
// Two table steps, high byte first.
uint16_t crc_UpadateCCITT16From16(uint16_t datum, uint16_t crc);

// The 256-entry table of the polynomial.
extern const uint16_t* const crc_ccitt_tbl;
