/*
 * Checks and repairs a block of parameter bytes, one byte at a time, against a per-offset table of
 * rules. The constants build up in layers: limits and values go into rules, rules into terminated
 * lists, lists into entries, and entries into the table. Block validation runs each byte through
 * byte validation, which looks up the entry, applies its rules and writes back a repair taken from
 * the factory block at the same offset. Range checking runs the same path on a copy, so a proposed
 * write can be judged without changing anything.
 */
#include "parameterValidation.h"

#include <cstring>

// Source of the replacement bytes. The factory byte at each offset with a table entry must satisfy
// that entry's rules, or a repaired byte would fail again on the next pass. When a rule changes,
// check the byte here too.
const std::array<uint8_t, PARAMETER_BLOCK_SIZE> factoryParameterBlock = {
    // 0-15: layout stamp 01 03 00, FPGA 0x3017, alarm severities from 7
    0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x5A, 0x99, 0x99, 0x00, 0x00, 0x00, 0x02, 0x00,
    // 16-31
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 32-47: downmix sources from 45
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,
    // 48-63: mix levels, gain, dynamics, downmix output 12, metadata line
    0x03, 0x04, 0x05, 0x00, 0x00, 0x05, 0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x01, 0x00, 0x0C, 0x00,
    // 64-79: metadata SDID, encoder profiles and settings
    0x01, 0x00, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x00, 0x03, 0x01, 0x02, 0x01, 0x02, 0x02, 0x00,
    // 80-95: proxy bit rate, frame rates 60, audio selection, streaming flags
    0x00, 0x3C, 0x3C, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 96-104: teletext pages 888 and 889 from 100
    0x00, 0x00, 0x00, 0x00, 0x08, 0x88, 0x08, 0x89, 0x00,
};

namespace {

// Terminates each rule list. The loops stop at the null data pointer and ignore the kind, so a
// list without this entry would be read past its end, and a rule with null data would cut its list
// short.
constexpr parameterRule RULE_END = {0, nullptr};

// Equal rules.
constexpr uint8_t VALUE_0 = 0;
constexpr uint8_t VALUE_1 = 1;
constexpr uint8_t VALUE_3 = 3;
constexpr uint8_t VALUE_12 = 12;
// Rules hold raw pointers to their data, so the values need static storage rather than
// temporaries.
constexpr parameterRuleEqualData EQUAL_0 = {&VALUE_0};
constexpr parameterRuleEqualData EQUAL_1 = {&VALUE_1};
constexpr parameterRuleEqualData EQUAL_3 = {&VALUE_3};
constexpr parameterRuleEqualData EQUAL_12 = {&VALUE_12};
constexpr parameterRule RULES_EQUAL_0[] = {{PARAMETER_RULE_EQUAL, &EQUAL_0}, RULE_END};
constexpr parameterRule RULES_EQUAL_1[] = {{PARAMETER_RULE_EQUAL, &EQUAL_1}, RULE_END};
constexpr parameterRule RULES_EQUAL_3[] = {{PARAMETER_RULE_EQUAL, &EQUAL_3}, RULE_END};
constexpr parameterRule RULES_EQUAL_12[] = {{PARAMETER_RULE_EQUAL, &EQUAL_12}, RULE_END};

// Ranges.
constexpr parameterRuleRangeData RANGE_0_1 = {0, 1};
constexpr parameterRuleRangeData RANGE_0_2 = {0, 2};
constexpr parameterRuleRangeData RANGE_0_3 = {0, 3};
constexpr parameterRuleRangeData RANGE_0_5 = {0, 5};
constexpr parameterRuleRangeData RANGE_0_6 = {0, 6};
constexpr parameterRuleRangeData RANGE_0_9 = {0, 9};
constexpr parameterRuleRangeData RANGE_0_12 = {0, 12};
constexpr parameterRuleRangeData RANGE_0_30 = {0, 30};
constexpr parameterRuleRangeData RANGE_1_9 = {1, 9};
constexpr parameterRuleRangeData RANGE_5_60 = {5, 60};
constexpr parameterRuleRangeData RANGE_8_22 = {8, 22};
constexpr parameterRule RULES_RANGE_0_1[] = {{PARAMETER_RULE_RANGE, &RANGE_0_1}, RULE_END};
constexpr parameterRule RULES_RANGE_0_2[] = {{PARAMETER_RULE_RANGE, &RANGE_0_2}, RULE_END};
constexpr parameterRule RULES_RANGE_0_3[] = {{PARAMETER_RULE_RANGE, &RANGE_0_3}, RULE_END};
constexpr parameterRule RULES_RANGE_0_5[] = {{PARAMETER_RULE_RANGE, &RANGE_0_5}, RULE_END};
constexpr parameterRule RULES_RANGE_0_6[] = {{PARAMETER_RULE_RANGE, &RANGE_0_6}, RULE_END};
constexpr parameterRule RULES_RANGE_0_9[] = {{PARAMETER_RULE_RANGE, &RANGE_0_9}, RULE_END};
constexpr parameterRule RULES_RANGE_0_12[] = {{PARAMETER_RULE_RANGE, &RANGE_0_12}, RULE_END};
constexpr parameterRule RULES_RANGE_0_30[] = {{PARAMETER_RULE_RANGE, &RANGE_0_30}, RULE_END};
constexpr parameterRule RULES_RANGE_1_9[] = {{PARAMETER_RULE_RANGE, &RANGE_1_9}, RULE_END};
constexpr parameterRule RULES_RANGE_5_60[] = {{PARAMETER_RULE_RANGE, &RANGE_5_60}, RULE_END};

// 0, or 8..22 (audio metadata line).
constexpr uint8_t LIST_0_VALUES[] = {0};
// The count must match the array length, because the check loop relies on it alone.
constexpr parameterRuleListData LIST_0 = {1, LIST_0_VALUES};
// The two rules are alternatives: 0 passes by the list and 15 by the range, while 5 matches
// neither and becomes the factory value 0.
constexpr parameterRule RULES_0_OR_8_22[] = {
    {PARAMETER_RULE_LIST, &LIST_0}, {PARAMETER_RULE_RANGE, &RANGE_8_22}, RULE_END};

// Bit fields.
constexpr parameterRuleBitsData BITS_0_2_IN_0_5 = {0, 2, RULES_RANGE_0_5};
// The names give the inclusive bit positions, then the permitted range. The range applies to the
// field after it is shifted down to bit 0, not to the whole byte.
constexpr parameterRuleBitsData BITS_0_3_IN_0_1 = {0, 3, RULES_RANGE_0_1};
constexpr parameterRuleBitsData BITS_0_3_IN_0_2 = {0, 3, RULES_RANGE_0_2};
constexpr parameterRuleBitsData BITS_0_3_IN_0_3 = {0, 3, RULES_RANGE_0_3};
constexpr parameterRuleBitsData BITS_0_3_IN_0_5 = {0, 3, RULES_RANGE_0_5};
constexpr parameterRuleBitsData BITS_0_3_IN_0_6 = {0, 3, RULES_RANGE_0_6};
constexpr parameterRuleBitsData BITS_0_3_IN_0_9 = {0, 3, RULES_RANGE_0_9};
constexpr parameterRuleBitsData BITS_0_3_IN_1_9 = {0, 3, RULES_RANGE_1_9};
constexpr parameterRuleBitsData BITS_4_7_IN_0_9 = {4, 7, RULES_RANGE_0_9};
constexpr parameterRuleBitsData BITS_0_5_IN_5_60 = {0, 5, RULES_RANGE_5_60};
// A byte of 0x1D holds 7 in bits 2 to 4, which is above 2. With a factory byte of 0 the field is
// cleared and the result is 0x01, with bit 0 kept.
constexpr parameterRuleBitsData BITS_2_4_IN_0_2 = {2, 4, RULES_RANGE_0_2};
constexpr parameterRuleBitsData BITS_3_5_IN_0_1 = {3, 5, RULES_RANGE_0_1};
constexpr parameterRule RULES_BITS_0_2_IN_0_5[] = {{PARAMETER_RULE_BITS, &BITS_0_2_IN_0_5}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_1[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_1}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_2[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_2}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_3[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_3}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_5[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_5}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_6[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_6}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_0_9[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_0_9}, RULE_END};
constexpr parameterRule RULES_BITS_0_3_IN_1_9[] = {{PARAMETER_RULE_BITS, &BITS_0_3_IN_1_9}, RULE_END};
constexpr parameterRule RULES_BITS_0_5_IN_5_60[] = {{PARAMETER_RULE_BITS, &BITS_0_5_IN_5_60}, RULE_END};
constexpr parameterRule RULES_BITS_2_4_IN_0_2[] = {{PARAMETER_RULE_BITS, &BITS_2_4_IN_0_2}, RULE_END};
constexpr parameterRule RULES_BITS_3_5_IN_0_1[] = {{PARAMETER_RULE_BITS, &BITS_3_5_IN_0_1}, RULE_END};
// Teletext page digits: two decimal nibbles.
constexpr parameterRule RULES_TWO_DECIMAL_DIGITS[] = {
    {PARAMETER_RULE_BITS, &BITS_0_3_IN_0_9}, {PARAMETER_RULE_BITS, &BITS_4_7_IN_0_9}, RULE_END};

// The leading 0 is the entry kind, the only one parameterByteValidate accepts.
#define PARAMETER_ENTRY(name, rules) constexpr parameterEntry name = {0, rules}
PARAMETER_ENTRY(ENTRY_EQUAL_0, RULES_EQUAL_0);
PARAMETER_ENTRY(ENTRY_EQUAL_1, RULES_EQUAL_1);
PARAMETER_ENTRY(ENTRY_EQUAL_3, RULES_EQUAL_3);
PARAMETER_ENTRY(ENTRY_EQUAL_12, RULES_EQUAL_12);
PARAMETER_ENTRY(ENTRY_RANGE_0_12, RULES_RANGE_0_12);
PARAMETER_ENTRY(ENTRY_RANGE_0_30, RULES_RANGE_0_30);
PARAMETER_ENTRY(ENTRY_RANGE_1_9, RULES_RANGE_1_9);
PARAMETER_ENTRY(ENTRY_0_OR_8_22, RULES_0_OR_8_22);
PARAMETER_ENTRY(ENTRY_BITS_0_2_IN_0_5, RULES_BITS_0_2_IN_0_5);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_1, RULES_BITS_0_3_IN_0_1);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_2, RULES_BITS_0_3_IN_0_2);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_3, RULES_BITS_0_3_IN_0_3);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_5, RULES_BITS_0_3_IN_0_5);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_6, RULES_BITS_0_3_IN_0_6);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_0_9, RULES_BITS_0_3_IN_0_9);
PARAMETER_ENTRY(ENTRY_BITS_0_3_IN_1_9, RULES_BITS_0_3_IN_1_9);
PARAMETER_ENTRY(ENTRY_BITS_0_5_IN_5_60, RULES_BITS_0_5_IN_5_60);
PARAMETER_ENTRY(ENTRY_BITS_2_4_IN_0_2, RULES_BITS_2_4_IN_0_2);
PARAMETER_ENTRY(ENTRY_BITS_3_5_IN_0_1, RULES_BITS_3_5_IN_0_1);
PARAMETER_ENTRY(ENTRY_TWO_DECIMAL_DIGITS, RULES_TWO_DECIMAL_DIGITS);
#undef PARAMETER_ENTRY

// Maps offsets to entries. Offsets that are not assigned here stay null, which means that any
// value is accepted there.
std::array<const parameterEntry*, PARAMETER_BLOCK_SIZE> makeValidationTable()
{
    std::array<const parameterEntry*, PARAMETER_BLOCK_SIZE> table{};
    // These three bytes each have one permitted value, so block validation rewrites a different
    // stamp to 1, 3, 0 and counts the changes instead of rejecting the block.
    table[0] = &ENTRY_EQUAL_1;  // layout stamp
    table[1] = &ENTRY_EQUAL_3;
    table[2] = &ENTRY_EQUAL_0;
    table[55] = &ENTRY_RANGE_0_12;         // third mix level code
    table[58] = &ENTRY_RANGE_0_30;         // downmix gain code
    table[60] = &ENTRY_BITS_0_2_IN_0_5;    // dynamic-range compression mode
    table[62] = &ENTRY_EQUAL_12;           // downmix output selection
    table[63] = &ENTRY_0_OR_8_22;          // audio metadata line
    table[64] = &ENTRY_RANGE_1_9;          // audio metadata SDID
    for (unsigned offset = 66; offset <= 71; ++offset)
        table[offset] = &ENTRY_BITS_0_3_IN_0_6; // encoder profiles
    table[72] = &ENTRY_BITS_2_4_IN_0_2;    // rate-control mode
    table[73] = &ENTRY_BITS_0_3_IN_0_3;
    table[74] = &ENTRY_BITS_0_3_IN_0_1;
    table[75] = &ENTRY_BITS_0_3_IN_0_2;
    table[76] = &ENTRY_BITS_0_3_IN_0_1;
    table[77] = &ENTRY_BITS_0_3_IN_0_2;
    table[78] = &ENTRY_BITS_0_3_IN_0_3;
    table[79] = &ENTRY_BITS_0_3_IN_0_9;    // main bit-rate index
    table[80] = &ENTRY_BITS_0_3_IN_0_5;    // proxy bit-rate index
    table[81] = &ENTRY_BITS_0_5_IN_5_60;   // frame rates
    table[82] = &ENTRY_BITS_0_5_IN_5_60;
    table[87] = &ENTRY_BITS_3_5_IN_0_1;    // transport protocol
    // A page number spans two bytes: page 888 is stored as 0x08 here and 0x88 in the next byte.
    // The high nibble of this byte is not checked.
    table[100] = &ENTRY_BITS_0_3_IN_1_9;   // teletext magazines
    table[101] = &ENTRY_TWO_DECIMAL_DIGITS;
    table[102] = &ENTRY_BITS_0_3_IN_1_9;
    table[103] = &ENTRY_TWO_DECIMAL_DIGITS;
    return table;
}

// One bit field of a value: returns as parameterRuleCheck; writes the field
// back into *value when it was replaced.
int bitFieldCheck(const parameterRuleBitsData* field, uint8_t* value, uint8_t defaultValue)
{
    // Bounds are inclusive and must lie within one byte; this also keeps the shifts below in
    // range.
    if (field->lowest > field->highest || field->highest > 7 || field->rules == nullptr)
        return -1;
    // Bits 0 to 7 give width 8 and mask 0xFF; bits 2 to 4 give width 3 and mask 0x07.
    unsigned width = field->highest - field->lowest + 1u;
    uint8_t mask = static_cast<uint8_t>(((1u << width) - 1u) & 0xFFu);
    uint8_t sub = static_cast<uint8_t>((*value >> field->lowest) & mask);
    // The default is cut to the same field, so a replacement takes only these bits from the
    // factory byte.
    uint8_t subDefault = static_cast<uint8_t>((defaultValue >> field->lowest) & mask);
    // Recursion into the rule check lets a field use the same rule lists as a whole byte.
    int result = parameterRuleCheck(field->rules, &sub, subDefault);
    if (result == 1) {
        // Only the failed field is overwritten. At offset 101, 0x3C has a low nibble of 12, so it
        // takes the factory nibble 8 and becomes 0x38; the valid high nibble 3 stays.
        uint8_t placed = static_cast<uint8_t>(mask << field->lowest);
        *value = static_cast<uint8_t>((*value & ~placed) | ((sub << field->lowest) & placed));
    }
    return result;
}

} // namespace

// Filled from a function call, possibly during startup. Validation should not run from another
// global's initializer, since slots that are still null would accept any value.
const std::array<const parameterEntry*, PARAMETER_BLOCK_SIZE> parameterValidationTable = makeValidationTable();

// Returns 0 if the value passes, 1 if it was replaced and -1 if the rules are malformed. The first
// rule selects the mode: bit-field rules must all hold and are repaired separately, while other
// rules are alternatives and the first match is enough.
int parameterRuleCheck(const parameterRule* rules, uint8_t* value, uint8_t defaultValue)
{
    if (rules == nullptr || value == nullptr)
        return -1;

    if (rules[0].data != nullptr && rules[0].kind == PARAMETER_RULE_BITS) {
        int replaced = 0;
        int last = 0;
        for (const parameterRule* rule = rules; rule->data != nullptr; ++rule) {
            // The two modes cannot be mixed in one list. Fields repaired before this point have
            // already changed *value, so callers should discard it on -1.
            if (rule->kind != PARAMETER_RULE_BITS)
                return -1;
            last = bitFieldCheck(static_cast<const parameterRuleBitsData*>(rule->data), value, defaultValue);
            if (last == -1)
                return -1;
            if (last == 1)
                replaced = 1;
        }
        // Without a replacement, last is 0 here, because -1 has already returned.
        return replaced ? 1 : last;
    }

    for (const parameterRule* rule = rules; rule->data != nullptr; ++rule) {
        switch (rule->kind) {
        case PARAMETER_RULE_LIST: {
            auto list = static_cast<const parameterRuleListData*>(rule->data);
            // A list with a null values pointer matches nothing, and checking moves on to the next
            // rule.
            for (uint16_t i = 0; i < list->count; ++i)
                if (list->values != nullptr && list->values[i] == *value)
                    return 0;
            break;
        }
        case PARAMETER_RULE_RANGE: {
            auto range = static_cast<const parameterRuleRangeData*>(rule->data);
            if (range->minimum <= *value && *value <= range->maximum)
                return 0;
            break;
        }
        case PARAMETER_RULE_EQUAL: {
            auto equal = static_cast<const parameterRuleEqualData*>(rule->data);
            // Unlike a list without values, a missing comparison value makes the whole check fail.
            if (equal->value == nullptr)
                return -1;
            if (*equal->value == *value)
                return 0;
            break;
        }
        default:
            return -1;
        }
    }
    *value = defaultValue;
    // Reached when no alternative matched, and also for an empty list. The result is 1 even if the
    // value already equalled the default.
    return 1;
}

// Returns 0 if the byte was left alone, 1 if it was repaired in place and -1 for bad arguments or
// an unknown entry kind.
int parameterByteValidate(uint8_t* data, unsigned offset)
{
    if (data == nullptr || offset >= PARAMETER_BLOCK_SIZE)
        return -1;
    const parameterEntry* entry = parameterValidationTable[offset];
    if (entry == nullptr)
        return 0;
    if (entry->kind != 0)
        return -1;
    // Working on a copy keeps a partly applied bit-field repair out of the block when the rule
    // check returns -1.
    uint8_t value = data[offset];
    // A malformed rule list inside a well-formed entry leaves the byte as it is.
    int result = parameterRuleCheck(entry->rules, &value, factoryParameterBlock[offset]);
    if (result == 1) {
        data[offset] = value;
        return 1;
    }
    return 0;
}

// Returns the number of bytes repaired, or -1. A block shorter than the full size is checked as
// far as it goes, and bytes beyond the full size are ignored.
int parameterBlockValidate(uint8_t* data, size_t length)
{
    // Tested before the pointer, so an empty block may be null.
    if (length == 0)
        return 0;
    if (data == nullptr)
        return -1;
    size_t count = length < PARAMETER_BLOCK_SIZE ? length : PARAMETER_BLOCK_SIZE;
    int replaced = 0;
    for (size_t offset = 0; offset < count; ++offset) {
        int result = parameterByteValidate(data, static_cast<unsigned>(offset));
        // Stops at once; repairs made at lower offsets remain in data.
        if (result == -1)
            return -1;
        replaced += result;
    }
    return replaced;
}

// Here -1 means success. Otherwise the result is the first offset whose new byte would not be
// accepted unchanged, or the starting offset for bad arguments. The block must hold the full
// parameter size, as all of it is copied.
int parameterRangeCheck(const uint8_t* block, unsigned offset, const uint8_t* data, size_t length)
{
    // The offset test comes first so that the subtraction cannot wrap, and comparing by
    // subtraction avoids overflow in offset + length.
    if (block == nullptr || data == nullptr || offset >= PARAMETER_BLOCK_SIZE ||
        length > PARAMETER_BLOCK_SIZE - offset)
        return static_cast<int>(offset);
    uint8_t candidate[PARAMETER_BLOCK_SIZE];
    memcpy(candidate, block, PARAMETER_BLOCK_SIZE);
    if (length > 0)
        memcpy(candidate + offset, data, length);
    for (unsigned at = offset; at < offset + length; ++at) {
        // Validation repairs in place, so it works on a throwaway copy and candidate keeps the
        // proposed bytes.
        uint8_t scratch[PARAMETER_BLOCK_SIZE];
        memcpy(scratch, candidate, sizeof scratch);
        // A would-be repair counts as a rejection. Writing 0x08, 0x9A at offset 100 passes the
        // first byte, but the low nibble 10 of the second exceeds 9, so 101 is returned.
        if (parameterByteValidate(scratch, at) != 0)
            return static_cast<int>(at);
    }
    return -1;
}
