#pragma once
// The boot loader's environment: the card's network, stream and identity
// settings, in the text forms the boot loader and the maintenance scripts
// expect.
//
//   ipaddr netmask gatewayip streamhqip streamlqip   "%hhu.%hhu.%hhu.%hhu"
//   streamhqport streamlqport                        "%hu"
//   ethaddr             six hex pairs separated by "." or ":"
//   hostname            text, at most 8 characters
//   ethcfg updmode updnoreboot dhcp   one decimal digit
//   bootmode            "%.2X"
//   serial#             "%u_%u", the two 32-bit halves of the serial number
//
// Access goes through libubootenv, configured by /etc/fw_env.config (under
// the card root); the block is CRC-32 checked. A block that cannot be read
// (missing configuration, bad CRC) reads as if every variable were absent and
// refuses every write. Each operation reloads the environment; each write
// stores the whole block at once.
//
// Threads: any thread (frame link receive, menu tick, start-up). All calls
// are serialised by one lock and block on the block's file I/O; the script
// form additionally waits for the fw_setenv tool to finish.

#include <cstddef>
#include <cstdint>
#include <string>

#define ENV_CONFIG_FILE "/etc/fw_env.config"
#define ENV_SET_TOOL "fw_setenv"

// Copies the variable's text into out (cut to size - 1 characters, always
// terminated): 0; -1 when absent or unreadable (out left unchanged).
int envGet(const char* name, char* out, size_t size);

// The variable's whole text: 0; -1 when absent or unreadable (out left
// unchanged).
int envGetString(const char* name, std::string& out);

// A value as it can be printed inside double quotes on one line of the log:
// the backslash, the double quote and every byte outside printable ASCII are
// escaped ("\\", "\"", "\n", "\r", "\t", "\x1b" ...), so that no value read
// from the environment can end its line and write one of its own. At most
// ENV_PRINTED_MAX bytes of the value are shown, then "...".
#define ENV_PRINTED_MAX 80u
std::string envPrintable(const std::string& value);

// A decimal 16-bit port, stored big-endian in out[0..1]: 0; non-zero when
// the variable is absent or not a port (out left unchanged; a value that is
// not a port is printed, escaped).
int envGetPort(const char* name, uint8_t* out);

// A dotted IPv4 address into out[0..3] (network order): 0; -1 when absent or
// malformed (out left unchanged; a malformed value is printed, escaped).
int envGetIpv4(const char* name, uint8_t* out);

// Six hexadecimal bytes separated all by "." or all by ":" into out[0..5]:
// 0; -1 when absent or in another form (out left unchanged; a value in
// another form is printed, escaped).
int envGetMac(const char* name, uint8_t* out);

// Writes one variable and stores the block: 0, or -1 (nothing written; the
// failure is printed). A name must be non-empty and hold no "=".
int envSet(const char* name, const char* value);

// Removes one variable and stores the block (a variable already absent is
// not an error): 0, or -1 (the failure is printed).
int envUnset(const char* name);

// Writes the big-endian port[0..1] as "%hu": as envSet.
int envSetPort(const char* name, const uint8_t* port);

// Writes address[0..3] as "%hhu.%hhu.%hhu.%hhu": as envSet.
int envSetIpv4(const char* name, const uint8_t* address);

// Writes mac[0..5] as lower-case hex pairs with the separator of the current
// value ("." or ":"). -1, writing nothing, when the variable is absent or in
// neither form, or when the write fails.
int envSetMac(const char* name, const uint8_t* mac);

// Reloads the environment and writes one "%s=%s\n" line per variable of the
// dump list (empty value when absent), stopping before the first line that
// would not fit in size bytes. The buffer is not terminated. Returns the
// bytes written. The card's dump list is empty.
size_t envDump(char* buffer, size_t size);

// As envDump, over the given names.
size_t envDumpList(const char* const* names, size_t count, char* buffer, size_t size);

// Runs the fw_setenv tool in script mode ("fw_setenv -c <config> -s
// <script>", the script path taken under the card root) and waits for it:
// 0 when it exits with 0, else -1.
int envSetFromScript(const char* scriptPath);
