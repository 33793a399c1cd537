#pragma once
// The card parameter block's factory defaults and the rules each byte must
// keep.
//
// The block is 105 bytes addressed by byte offset; the same layout is used in
// memory, in every preset file and in the frame's settings backup. A byte that
// breaks its rule is replaced by its factory default (for a bit-field rule,
// only the offending field is replaced).
//
// Everything here is pure: no locks, no I/O; any thread may call it on a
// buffer it owns.

#include <array>
#include <cstddef>
#include <cstdint>

#define PARAMETER_BLOCK_SIZE 105u

// The 105 factory bytes. Also the default of every rule check.
extern const std::array<uint8_t, PARAMETER_BLOCK_SIZE> factoryParameterBlock;

// Rule kinds. The rules of one list are alternatives: the first that accepts
// the value ends the check.
enum parameterRuleKind : uint8_t {
    PARAMETER_RULE_LIST = 0,  // data: parameterRuleListData
    PARAMETER_RULE_RANGE = 1, // data: parameterRuleRangeData
    PARAMETER_RULE_BITS = 2,  // data: parameterRuleBitsData
    PARAMETER_RULE_EQUAL = 3, // data: parameterRuleEqualData
};

// A rule; a rule with null data ends a rule list.
struct parameterRule {
    uint8_t kind;
    const void* data;
};

// Accepts a value equal to one of `count` values (a count of 0 accepts nothing).
struct parameterRuleListData {
    uint16_t count;
    const uint8_t* values;
};

// Accepts minimum <= value <= maximum.
struct parameterRuleRangeData {
    uint16_t minimum;
    uint16_t maximum;
};

// Checks bits lowest..highest of the byte, as a small number, against `rules`.
// A rule list that starts with a bit field holds only bit fields.
struct parameterRuleBitsData {
    uint8_t lowest;
    uint8_t highest;
    const parameterRule* rules;
};

// Accepts exactly *value.
struct parameterRuleEqualData {
    const uint8_t* value;
};

// One offset's entry: the kind byte must be 0, then a null-terminated rule list.
struct parameterEntry {
    uint8_t kind;
    const parameterRule* rules;
};

// Entry per offset; null means any value is accepted.
extern const std::array<const parameterEntry*, PARAMETER_BLOCK_SIZE> parameterValidationTable;

// Checks *value against the rule list; on no match stores defaultValue.
// Returns 1 when the value was replaced, 0 when valid, -1 for a malformed list.
int parameterRuleCheck(const parameterRule* rules, uint8_t* value, uint8_t defaultValue);

// Checks data[offset] against its table entry with the factory byte as default.
// Returns 1 when the byte was replaced, 0 otherwise, -1 for an offset above 104
// or an entry whose kind byte is not 0.
int parameterByteValidate(uint8_t* data, unsigned offset);

// Checks the first min(length, 105) bytes of data in place. Returns the number
// of bytes replaced by their defaults, or -1 at the first malformed entry.
int parameterBlockValidate(uint8_t* data, size_t length);

// Would writing `length` bytes of `data` at `offset` into the 105-byte
// `block` keep every written byte within its rule? -1 when it would; else
// the first offset that breaks its rule (or `offset` itself when the range
// does not fit the block). Nothing is changed.
int parameterRangeCheck(const uint8_t* block, unsigned offset, const uint8_t* data, size_t length);
