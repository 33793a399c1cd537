/*
 * Checks the validator of the 105-byte parameter block against literal expectations. One
 * table-driven test puts a single stored byte into a copy of the factory block and compares the
 * repaired byte and the replacement count. A second covers whole blocks and the length limit, and
 * a third passes hand-built rule lists to the rule checker to see which are reported as malformed.
 */
#include "parameters/parameterValidation.h"

#include <gtest/gtest.h>

#include <array>

namespace {

struct RepairCase {
    unsigned offset;
    uint8_t stored;
    uint8_t expected;
};

// Stored values against the byte each rule keeps or puts back.
const RepairCase REPAIR_CASES[] = {
    {0, 7, 0x01},      // layout stamp
    {1, 3, 0x03},
    {2, 5, 0x00},
    {3, 0xFF, 0xFF},   // no rule
    {55, 12, 12},      // range 0..12
    {55, 13, 0},
    {58, 31, 7},       // range 0..30
    {60, 0xF6, 0xF1},  // bits 0-2 in 0..5: field 6 -> 1, bits 3-7 kept
    {60, 0xF5, 0xF5},
    {62, 0, 12},       // always 12
    {63, 5, 0},        // 0, or 8..22
    {63, 8, 8},
    {63, 22, 22},
    {63, 23, 0},
    {64, 0, 1},        // range 1..9
    {66, 0x57, 0x55},  // bits 0-3 in 0..6
    {72, 0xDC, 0xC0},  // bits 2-4 in 0..2: field 7 -> 0, bits 0-1 and 5-7 kept
    {81, 0x7F, 0x7C},  // bits 0-5 in 5..60: 63 -> 60, bits 6-7 kept
    {82, 0x04, 0x3C},
    {87, 0x3E, 0x06},  // bits 3-5 in 0..1
    {87, 0x0E, 0x0E},
    {100, 0x00, 0x08}, // magazine 1..9
    {100, 0xF9, 0xF9},
    {101, 0xA3, 0x83}, // two decimal digits: high nibble 10 -> 8
    {101, 0x3A, 0x38}, // low nibble 10 -> 8
    {101, 0xAA, 0x88},
    {103, 0x99, 0x99},
    {104, 0xEE, 0xEE},
};

TEST(ParameterValidation, repairsOutOfRangeBytesAsTheTableSays)
{
    for (const RepairCase& c : REPAIR_CASES) {
        // A fresh copy for every case keeps one repair from influencing the next.
        std::array<uint8_t, PARAMETER_BLOCK_SIZE> block = factoryParameterBlock;
        block[c.offset] = c.stored;
        int replaced = parameterBlockValidate(block.data(), block.size());
        EXPECT_EQ(block[c.offset], c.expected) << "offset " << c.offset << " stored " << int(c.stored);
        // The other 104 bytes hold valid factory values, so the count shows this byte alone. It
        // counts bytes, not fields: 0xAA at offset 101 has both nibbles repaired to give 0x88 and
        // still counts as 1.
        EXPECT_EQ(replaced, c.stored == c.expected ? 0 : 1) << "offset " << c.offset;
    }
}

TEST(ParameterValidation, factoryBlockIsValidAndCountsEveryReplacement)
{
    std::array<uint8_t, PARAMETER_BLOCK_SIZE> block = factoryParameterBlock;
    EXPECT_EQ(parameterBlockValidate(block.data(), block.size()), 0);
    EXPECT_EQ(block, factoryParameterBlock);

    block.fill(0xFF);
    int replaced = parameterBlockValidate(block.data(), block.size());
    // 0xFF breaks the rule of every offset that has one.
    int ruled = 0;
    for (const parameterEntry* entry : parameterValidationTable)
        ruled += entry != nullptr;
    EXPECT_EQ(replaced, ruled);
    std::array<uint8_t, PARAMETER_BLOCK_SIZE> again = block;
    EXPECT_EQ(parameterBlockValidate(again.data(), again.size()), 0) << "a repaired block is valid";

    // Only the first `length` bytes are looked at; lengths above 105 count as 105.
    std::array<uint8_t, 200> longer{};
    longer.fill(0xFF);
    // Offsets 0 and 1 both have a rule that 0xFF breaks, hence 2; offset 2 lies past the length
    // and must keep its 0xFF.
    EXPECT_EQ(parameterBlockValidate(longer.data(), 2), 2);
    EXPECT_EQ(longer[2], 0xFF);
    // The first two bytes were repaired by the call before, so two fewer replacements remain. The
    // length of 200 is cut to 105, which leaves byte 150 alone.
    EXPECT_EQ(parameterBlockValidate(longer.data(), longer.size()), ruled - 2);
    EXPECT_EQ(longer[150], 0xFF);
    EXPECT_EQ(parameterBlockValidate(longer.data(), 0), 0);
}

TEST(ParameterValidation, malformedRuleListsAreReported)
{
    const uint8_t seven = 7;
    const parameterRuleEqualData equalSeven = {&seven};
    const parameterRuleRangeData range = {0, 3};
    const parameterRule rangeRules[] = {{PARAMETER_RULE_RANGE, &range}, {0, nullptr}};
    const parameterRuleBitsData badField = {4, 8, rangeRules};
    const parameterRuleBitsData goodField = {0, 3, rangeRules};
    const parameterRuleListData emptyList = {0, nullptr};

    const parameterRule unknownKind[] = {{9, &range}, {0, nullptr}};
    const parameterRule fieldPastBit7[] = {{PARAMETER_RULE_BITS, &badField}, {0, nullptr}};
    const parameterRule mixedFields[] = {{PARAMETER_RULE_BITS, &goodField}, {PARAMETER_RULE_EQUAL, &equalSeven}, {0, nullptr}};
    const parameterRule fieldAfterRange[] = {{PARAMETER_RULE_EQUAL, &equalSeven}, {PARAMETER_RULE_BITS, &goodField}, {0, nullptr}};
    // An empty list is well formed but matches no value, so the check replaces the byte (0x35
    // becomes 1) and returns 1 rather than the -1 of a malformed list.
    const parameterRule acceptsNothing[] = {{PARAMETER_RULE_LIST, &emptyList}, {0, nullptr}};

    uint8_t value = 0x35;
    EXPECT_EQ(parameterRuleCheck(unknownKind, &value, 1), -1);
    EXPECT_EQ(parameterRuleCheck(fieldPastBit7, &value, 1), -1);
    EXPECT_EQ(parameterRuleCheck(mixedFields, &value, 1), -1);
    EXPECT_EQ(parameterRuleCheck(fieldAfterRange, &value, 1), -1);
    EXPECT_EQ(parameterRuleCheck(acceptsNothing, &value, 1), 1);
    EXPECT_EQ(value, 1);

    std::array<uint8_t, PARAMETER_BLOCK_SIZE> block = factoryParameterBlock;
    // Offset 105 is the first one past the block.
    EXPECT_EQ(parameterByteValidate(block.data(), PARAMETER_BLOCK_SIZE), -1);
}

} // namespace
