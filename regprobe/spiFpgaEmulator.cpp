/*
 * Plays the FPGA's register port over a local TCP connection, answering from a register image in
 * memory. serverMain fills the image, accepts a single client and stays in serveClient until that
 * client leaves; clientMain is the connecting end. Values pass between socket and image without
 * conversion, so both sides of the connection handle them as big-endian bytes.
 */
#include "spiFpgaEmulator.h"

#include "pcodeServer/netUtils.h"
#include "qrdBytes.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#define SPI_EMULATOR_BLOCK_STRIDE 512

namespace {

enum emulatorCommand { emulatorWrite = 0, emulatorRepeatWrite = 1, emulatorRead = 2, emulatorRepeatRead = 3 };

// Big-endian register values, two bytes per register.
std::array<uint8_t, SPI_EMULATOR_REGISTERS * 2> image;

void initImage()
{
    image.fill(0);
    // The same four values start each of the four blocks, at registers 0, 512, 1024 and 1536;
    // register 512 lies at byte 1024 of the image. All other registers start at zero.
    const uint16_t block[4] = {0x9903, 0x8000, 0x0000, 0x8000};
    for (unsigned base = 0; base < 4 * SPI_EMULATOR_BLOCK_STRIDE; base += SPI_EMULATOR_BLOCK_STRIDE)
        for (unsigned i = 0; i < 4; i++)
            putBe16(image.data() + 2 * (base + i), block[i]);
}

// The reason a transfer on the client connection ended.
void reportEnd(const char* what, bool failed)
{
    // perror reads errno, so nothing that could change it may run between the failed transfer and
    // this call.
    if (failed)
        perror(what);
    else
        fprintf(stderr, "%s: the client closed the connection\n", what);
}

// Serves requests until the client leaves: -1.
int serveClient(int client)
{
    for (;;) {
        uint8_t header[4];
        // Cleared first because an orderly close by the client sets no error: a value still zero
        // after the failure means the client left.
        errno = 0;
        if (!recvAll(client, header, sizeof header)) {
            reportEnd("read error", errno != 0);
            close(client);
            return -1;
        }
        // The first byte received is the lowest. Bytes 02 00 04 80 give 0x80040002: command 2,
        // register 4 and a length field of 2, hence 8 bytes starting at byte 8 of the image.
        uint32_t word = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                        static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
        unsigned command = word >> 30;
        uint32_t registerID = (word >> 16) & 0x3FFFu;
        uint32_t bytes = (word & 0xFFFu) * 4u; // the largest, 16380 bytes from 16383, fits the image
        uint8_t* at = image.data() + 2 * registerID;
        if (command == emulatorRead) {
            errno = 0;
            if (!sendAll(client, at, bytes)) {
                reportEnd("write error", errno != 0);
                close(client);
                return -1;
            }
        } else if (command == emulatorWrite) {
            errno = 0;
            // Received straight into the image, so later reads return these bytes and a client
            // leaving midway may leave a partial write behind.
            if (!recvAll(client, at, bytes)) {
                reportEnd("read error", errno != 0);
                close(client);
                return -1;
            }
        } else {
            fprintf(stderr, "invalid command %d\n", command);
        }
    }
}

} // namespace

int serverMain(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    printf("SPI emulator\n");
    initImage();
    int listening = getLocalSocket(SPI_EMULATOR_PORT);
    if (listening < 0) {
        printf("SPI emulator: cannot listen on TCP port %d; no emulator\n", SPI_EMULATOR_PORT);
        return 0;
    }
    // Waiting for a client can block for long, so the banner is pushed out first.
    fflush(stdout);
    int client = waitForClient(listening);
    // Only one client is ever served, so the port is given up as soon as the wait ends.
    close(listening);
    if (client <= 0) {
        // Not "got connection" when none came: the user would wait for a client that is not there.
        printf("SPI emulator: no client connection on TCP port %d\n", SPI_EMULATOR_PORT);
        return 0;
    }
    printf("SPI emulator: got connection\n");
    fflush(stdout);
    // Gives -1 once the session is over, whereas the returns above give 0 when no session took
    // place.
    return serveClient(client);
}

int clientMain(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    // connectTo's result goes back unchanged; serverMain has to be listening already for the
    // connection to succeed.
    return connectTo("127.0.0.1", SPI_EMULATOR_PORT);
}
