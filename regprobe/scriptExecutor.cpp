/*
 * Runs a register script token by token, acting on each item as it is parsed, so accesses made
 * before a fault stay made. executeScript looks for the words read and write at the top level and
 * hands the scanner to readBlock or writeBlock once the opener is consumed; these pass bracketed
 * parts to readRange and writeList. The one scanner is the shared state: each helper continues at
 * the token where the last one stopped. A false result means the file ended inside a block, and it
 * is passed up until the main loop stops.
 */
#include "scriptExecutor.h"

#include "debug/debugerClient.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

namespace {

bool isOpener(GTokenType token)
{
    // In GLib's names PAREN is ( and CURLY is {, while BRACE is the square bracket, which opens a
    // range or a value list and not a block.
    return token == G_TOKEN_LEFT_PAREN || token == G_TOKEN_LEFT_CURLY;
}

bool isCloser(GTokenType token)
{
    // Either closer ends a block whatever opened it, so read ( 0x80D } is accepted.
    return token == G_TOKEN_RIGHT_PAREN || token == G_TOKEN_RIGHT_CURLY;
}

// A warning through the scanner that names what was expected.
void unexpected(GScanner* scanner, GTokenType expected)
{
    // GLib describes the scanner's current token as the unexpected one, so this must be called
    // before the next token is fetched.
    g_scanner_unexp_token(scanner, expected, nullptr, nullptr, nullptr, nullptr, FALSE);
}

uint32_t integerOf(GScanner* scanner)
{
    // Meaningful only while the current token is G_TOKEN_INT, since the next fetch replaces the
    // value. Bits above the low 32 are dropped.
    return static_cast<uint32_t>(scanner->value.v_int);
}

// [ A B ]: reads A up to B. A missing piece is reported and nothing is read.
// False at the end of the file.
bool readRange(GScanner* scanner, int deviceId, int socketFd)
{
    uint32_t bounds[2];
    // After a wrong token the loop still takes the second bound and the closing bracket, which
    // keeps the scanner moving; the flag then keeps a half-filled bounds array from being used.
    bool complete = true;
    for (uint32_t& bound : bounds) {
        GTokenType token = g_scanner_get_next_token(scanner);
        if (token == G_TOKEN_EOF)
            return false;
        if (token != G_TOKEN_INT) {
            unexpected(scanner, G_TOKEN_INT);
            complete = false;
            continue;
        }
        bound = integerOf(scanner);
    }
    GTokenType token = g_scanner_get_next_token(scanner);
    if (token == G_TOKEN_EOF)
        return false;
    // A wrong closing token is only reported: with both bounds present the range is still read.
    if (token != G_TOKEN_RIGHT_BRACE)
        unexpected(scanner, G_TOKEN_RIGHT_BRACE);
    if (complete)
        readRegistersRange(static_cast<uint32_t>(deviceId), socketFd, bounds[0], bounds[1]);
    return true;
}

// The items of a read block, after its opener. False at the end of the file.
bool readBlock(GScanner* scanner, int deviceId, int socketFd)
{
    for (;;) {
        GTokenType token = g_scanner_get_next_token(scanner);
        if (token == G_TOKEN_EOF)
            return false;
        if (isCloser(token))
            return true;
        if (token == G_TOKEN_INT) {
            uint32_t address = integerOf(scanner);
            int value = readRegister(static_cast<uint32_t>(deviceId), socketFd, address);
            // The value appears in hex and as a signed number: 16 in register 0x80D prints as
            // "0x080D : 0x0010 [16]", and a result of -1 prints as 0xFFFFFFFF [-1].
            printf("0x%04X : 0x%04X [%d]\n", address, static_cast<unsigned>(value), value);
        } else if (token == G_TOKEN_LEFT_BRACE) {
            if (!readRange(scanner, deviceId, socketFd))
                return false;
        } else {
            unexpected(scanner, G_TOKEN_INT);
        }
    }
}

// [ X Y ... ]: writes from the current register on. False at the end of the
// file.
bool writeList(GScanner* scanner, int deviceId, int socketFd, uint32_t* current)
{
    for (;;) {
        GTokenType token = g_scanner_get_next_token(scanner);
        if (token == G_TOKEN_EOF)
            return false;
        if (token == G_TOKEN_RIGHT_BRACE)
            return true;
        // Ends the list early but not the script; values already written stay written, and
        // writeBlock carries on with the token after the bad one.
        if (token != G_TOKEN_INT) {
            unexpected(scanner, G_TOKEN_INT);
            return true;
        }
        // The register advances through the caller's variable, so a second list in the same block
        // continues where the first stopped: 4 [1 2] [3] writes registers 4, 5 and 6.
        writeRegister(static_cast<uint32_t>(deviceId), socketFd, *current, integerOf(scanner));
        (*current)++;
    }
}

// The items of a write block, after its opener. False at the end of the file.
bool writeBlock(GScanner* scanner, int deviceId, int socketFd)
{
    // Set by the first integer of the block. Until then a [ is reported instead of starting a
    // list, because there is no register to write to.
    bool haveRegister = false;
    uint32_t current = 0;
    for (;;) {
        GTokenType token = g_scanner_get_next_token(scanner);
        if (token == G_TOKEN_EOF)
            return false;
        if (isCloser(token))
            return true;
        if (token == G_TOKEN_INT) {
            // A later integer replaces the register: 4 8 [1] writes register 8 only.
            current = integerOf(scanner);
            haveRegister = true;
        } else if (token == G_TOKEN_LEFT_BRACE && haveRegister) {
            if (!writeList(scanner, deviceId, socketFd, &current))
                return false;
        } else {
            unexpected(scanner, G_TOKEN_INT);
        }
    }
}

} // namespace

void executeScript(int deviceId, const char* path, int socketFd)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open file \"%s\".\n", path);
        return;
    }
    GScanner* scanner = g_scanner_new(nullptr);
    g_scanner_input_file(scanner, fd);
    // The scanner borrows the path for its messages, so the caller's string has to outlive it.
    scanner->input_name = path;
    for (bool going = true; going;) {
        GTokenType token = g_scanner_get_next_token(scanner);
        if (token == G_TOKEN_EOF)
            break;
        if (token != G_TOKEN_IDENTIFIER)
            continue;
        // The string belongs to the scanner and is released by the next token fetch, so it is
        // compared before anything else is read.
        const char* word = scanner->value.v_identifier;
        if (strcmp(word, "read") == 0) {
            token = g_scanner_get_next_token(scanner);
            if (token == G_TOKEN_EOF)
                break;
            if (!isOpener(token)) {
                printf("got type %d\n", static_cast<int>(token));
                // Standard output is flushed so that this line comes out before the scanner's
                // warning, which goes to standard error.
                fflush(stdout);
                unexpected(scanner, G_TOKEN_LEFT_PAREN);
                continue;
            }
            going = readBlock(scanner, deviceId, socketFd);
        } else if (strcmp(word, "write") == 0) {
            token = g_scanner_get_next_token(scanner);
            if (!isOpener(token)) {
                if (token != G_TOKEN_EOF)
                    unexpected(scanner, G_TOKEN_LEFT_PAREN);
                break;
            }
            going = writeBlock(scanner, deviceId, socketFd);
        }
    }
    g_scanner_destroy(scanner);
    // Destroying the scanner does not close the descriptor it was reading from.
    close(fd);
}
