#pragma once
// The frame parameters the console knows: their names and, where the card's
// parameter table defines a layout, their values decoded for a person
// ("alarm levels: 0 FLASHING RED, 1 FLASHING RED ...").
//
// Pure; any thread.

#include <cstdint>
#include <string>
#include <vector>

// The value decoded, "" when the layout is not known or the value is too short
// for it.
std::string consoleDecodeParameter(uint16_t id, const std::vector<uint8_t>& value);

// The command that asks for the parameter: the table's, else id - 1.
uint16_t consoleParameterGet(uint16_t id);

// One line per known parameter: id, GET and SET commands, name.
std::string consoleParameterList();

// The alarms that are on (current alarm states, 4135), each with its name and
// its severity from the alarm severity levels (4129): "28 Ethernet link down
// (GREEN), ...", or "none on".
std::string consoleAlarms(const std::vector<uint8_t>& states, const std::vector<uint8_t>& levels);
