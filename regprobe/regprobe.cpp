// regprobe: the codec processor's register test tool. Reads and writes
// device registers through the register debug server of the firmware on
// its own processor (127.0.0.1:8989), runs register scripts and data files,
// sends a pcode through that server, dumps the local frame shared memory,
// and emulates the SPI FPGA on TCP 5131.
//
// One run performs one command; everything runs in the main thread. Exit
// status: 0 after a command (register accesses the server refused included)
// and after -h; 1 after the usage text for a missing command or device id,
// when the debug server cannot be reached, when a reply did not come whole
// (the connection is then given up), when there is no memory to dump, when
// the dump path names anything but a regular file of this user's, and when
// the data file names a device, a directory or a socket.
#include "dataFileExecutor.h"
#include "debug/debugerClient.h"
#include "getSnapShot.h"
#include "pvzInterface/pvzInterface.h"
#include "scriptExecutor.h"
#include "spiFpgaEmulator.h"
#include "target/arm/mg3500/qrd6294/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define MAX_PCODE_SIZE 256
#define REGPROBE_PCODE_DEVICE 20
#define REGPROBE_DUMP_PERIOD_US 33333
#define REGPROBE_DEBUG_SERVER "127.0.0.1"

typedef enum operation_t {
    undefinedOp = 0,
    readOp = 1,
    writeOp = 2,
    scriptOp = 3,
    dumpOp = 4,
    pcodeOp = 5,
} operation_t;

// The tool's settings, set by the options.
operation_t op = undefinedOp;
int deviceId = platform_DEVID_LIST_END; // refused: every command but -p needs -i
unsigned reg = 0;
unsigned value = 0;
int size = 1;
int count = 1;
int delay = 1000; // accepted, read by nothing
uint8_t pcode[MAX_PCODE_SIZE];

namespace {

void usage(const char* prog)
{
    printf("usage: %s [-i deviceId] [-r register][-w register -v value][-s scriptFile][-n size][-c repeatCount]"
           "[g dumpfile][-S (SPI emulator server mode)][-p][b] [values] [-f writeDataFile]\n\n",
           prog);
    printf("Notes:\n 1- for read, -n registers are read (default 1) for a count of -c (default 1) from address -r\n"
           " 2- for write, only one register is written; count is ignored.\n");
    printf(" 3- for dump, -c is used to determine frame count to dump. default is 1\n");
    printf(" 4- for script, here is a script example:\n\n\t\tread { 80D 0x80E [ 810 820 ] } \n"
           "\t\t# read at 0x80d, 0x80e, then range from 0x810 to (incl) 0x820\n");
    printf("\t\twrite {\n\t\t# you can insert comments\n\t\t# write at 0x80d value 0xbabe\n\t\t  0x80d [0xbabe] \n");
    printf("\t\t  0x4 [0x8010 0x0102 0x0304]  # write 3 values starting at register 4\n");
    printf("\t\t}\n");
    printf("\t\t/*\n\t\t * more comments\n\t\t*/\n");
    printf(" 5- for pcode, extra arguments are interpreted as hex bytes\n");
    printf(" 6- DeviceId: \n");
    for (int i = 0; i < deviceCount; i++)
        printf("              %s -> %d\n", devices[i]->name, devices[i]->assignedId);
    printf(" 7- For burst read and writes to devices use the -b option \n");
    printf(" 8- For a write data from a file use the -f option indicating the file name.\n");
}

// A hex number of at most 32 bits (an optional 0x prefix): true and *out,
// or the input error printed and *out unchanged.
bool parseHex(const char* text, unsigned* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text, &end, 16);
    if (end == text || *end != '\0' || errno != 0 || parsed > UINT_MAX || text[0] == '-') {
        printf("input error: %s cannot be parsed as an hex number\n", text);
        return false;
    }
    *out = static_cast<unsigned>(parsed);
    return true;
}

// Like atoi (text gives 0), without its undefined overflow: values beyond
// int are cut to INT_MIN / INT_MAX.
int parseDecimal(const char* text)
{
    long long parsed = strtoll(text, nullptr, 10);
    if (parsed > INT_MAX)
        return INT_MAX;
    if (parsed < INT_MIN)
        return INT_MIN;
    return static_cast<int>(parsed);
}

int dump(const char* dumpFile)
{
    if (dumpFile == nullptr) {
        printf("no dump file name provided\n");
        return 0;
    }
    setPvzInterface(PVZ_LOCAL, nullptr);
    int memorySize = getSharedMemorySize();
    uint8_t* memory = getSharedMemory(0);
    if (memory == nullptr) {
        // Nothing to copy from: no file, and a status that says so.
        printf("no frame shared memory to dump; %s not written\n", dumpFile);
        return 1;
    }
    int result =
        getSnapshot(dumpFile, static_cast<uint32_t>(count < 0 ? 0 : count), memory, memorySize, REGPROBE_DUMP_PERIOD_US);
    return result < 0 ? 1 : 0; // no snapshot written: the tool fails
}

void readCommand(int socketFd, bool burst)
{
    uint32_t devId = static_cast<uint32_t>(deviceId);
    if (burst) {
        printf(" devid=%d, offset=%d, size=%d, count=%d, Burst.\n", deviceId, static_cast<int>(reg), size, count);
        if (size > 256) {
            printf("ERROR, cant burst more than 256 bytes!\n");
            return;
        }
        for (int i = 0; i < count; i++)
            readRegisterBurst(devId, socketFd, reg, size);
        return;
    }
    for (int i = 0; i < count; i++) {
        if (size <= 1) {
            int read = readRegister(devId, socketFd, reg);
            printf("0x%04X : 0x%04X [%d]\n", reg, static_cast<unsigned>(read), read);
        } else {
            readRegistersRange(devId, socketFd, reg, reg + static_cast<unsigned>(size));
        }
    }
}

// False when the data file was refused.
bool writeCommand(int socketFd, bool burst, const char* dataFile)
{
    uint32_t devId = static_cast<uint32_t>(deviceId);
    if (dataFile != nullptr)
        return writeFromDataFile(deviceId, dataFile, socketFd, reg, static_cast<uint32_t>(size), burst) == 0;
    if (burst) {
        printf(" devid=%d, offset=%d, size=%d, count=%d, Burst.\n", deviceId, static_cast<int>(reg), size, count);
        if (size < 1 || size > 4) {
            printf("ERROR, size must be between 1-4 bytes!\n");
            return true;
        }
        uint8_t bytes[4];
        for (int i = 0; i < size; i++)
            bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        for (int i = 0; i < count; i++)
            writeRegisterBurst(devId, socketFd, reg, bytes, static_cast<uint32_t>(size));
        return true;
    }
    for (int i = 0; i < count; i++)
        writeRegister(devId, socketFd, reg, value);
    return true;
}

void pcodeCommand(int socketFd, int argc, char* argv[])
{
    int bytes = 0;
    for (int i = optind; i < argc; i++) {
        if (bytes == MAX_PCODE_SIZE) {
            printf("input error: a pcode holds at most %d bytes; the %d after them are not sent\n", MAX_PCODE_SIZE,
                   argc - i);
            break;
        }
        unsigned byte = 0;
        if (!parseHex(argv[i], &byte)) {
            byte = 0;
        } else if (byte > 0xFF) {
            printf("input error: %s is larger than 0xff (255)\n", argv[i]);
            byte = 0;
        }
        pcode[bytes++] = static_cast<uint8_t>(byte);
    }
    printf("pcode: ");
    for (int i = 0; i < bytes; i++)
        printf("0x%x ", pcode[i]);
    printf("\n");
    // The words go as the bytes lie (wire order); an odd last byte is not sent.
    uint16_t words[MAX_PCODE_SIZE / 2];
    memcpy(words, pcode, sizeof words);
    writeRegisterS(static_cast<uint32_t>(deviceId), socketFd, reg, words, static_cast<uint32_t>(bytes / 2));
}

} // namespace

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    bool burst = false;
    const char* scriptFile = nullptr;
    const char* dataFile = nullptr;
    const char* dumpFile = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "pi:d:r:w:n:hg:c:s:f:Sv:b")) != -1) {
        switch (opt) {
        case 'i': deviceId = parseDecimal(optarg); break;
        case 'r':
            op = readOp;
            parseHex(optarg, &reg);
            break;
        case 'w':
            op = writeOp;
            parseHex(optarg, &reg);
            break;
        case 'v': parseHex(optarg, &value); break;
        case 'n': size = parseDecimal(optarg); break;
        case 'c': count = parseDecimal(optarg); break;
        case 'd': delay = parseDecimal(optarg); break;
        case 'b': burst = true; break;
        case 's':
            op = scriptOp;
            scriptFile = optarg;
            break;
        case 'f': dataFile = optarg; break;
        case 'g':
            op = dumpOp;
            dumpFile = optarg;
            break;
        case 'p':
            op = pcodeOp;
            deviceId = REGPROBE_PCODE_DEVICE;
            break;
        case 'S':
            // The emulator runs at once; option parsing goes on after it.
            fflush(stdout);
            serverMain(argc, argv);
            break;
        case 'h':
            usage(argv[0]);
            return 0;
        default: break;
        }
    }

    if (op == undefinedOp || deviceId == platform_DEVID_LIST_END) {
        usage(argv[0]);
        return 1;
    }
    if (op == dumpOp)
        return dump(dumpFile);

    int socketFd = connectToDebugger(REGPROBE_DEBUG_SERVER);
    if (socketFd < 0) {
        printf("ryn-firmware is probably not running. Exiting\n");
        return 1;
    }
    bool done = true;
    switch (op) {
    case readOp: readCommand(socketFd, burst); break;
    case writeOp: done = writeCommand(socketFd, burst, dataFile); break;
    case scriptOp:
        if (scriptFile != nullptr)
            executeScript(deviceId, scriptFile, socketFd);
        else
            printf("no script file name provided\n");
        break;
    case pcodeOp: pcodeCommand(socketFd, argc, argv); break;
    default: break;
    }
    closeDebugger(socketFd);
    return done && !debuggerConnectionLost() ? 0 : 1;
}
