#include "dataFileExecutor.h"

#include "debug/debugerClient.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// The bytes of an open data file (at most MAX_FILE_SIZE): their count.
int readDataFile(FILE* file, uint8_t* bytes)
{
    int count = 0;
    char pair[3] = {0, 0, 0};
    int digits = 0;
    for (int c; (c = fgetc(file)) != EOF;) {
        if (!isxdigit(c))
            continue;
        pair[digits++] = static_cast<char>(c);
        if (digits < 2)
            continue;
        digits = 0;
        char* end = nullptr;
        unsigned long value = strtoul(pair, &end, 16);
        if (end != pair + 2) {
            printf("input error: %s cannot be parsed as an hex number\n", pair);
            continue;
        }
        bytes[count++] = static_cast<uint8_t>(value);
        if (count == MAX_FILE_SIZE) {
            printf("ERROR, The file is too big!!!  Not reading any more.\n");
            break;
        }
    }
    return count;
}

// A file or a pipe comes to an end; a device (the zero device never does)
// or a directory is no data file.
bool dataFileKind(mode_t mode)
{
    return S_ISREG(mode) || S_ISFIFO(mode);
}

} // namespace

int writeFromDataFile(int deviceId, const char* path, int socketFd, uint32_t address, uint32_t size, bool burst)
{
    uint8_t bytes[MAX_FILE_SIZE];
    struct stat st;
    // Looked at before it is opened, so that no device is opened at all, and
    // again once open, in case the path changed in between.
    if (stat(path, &st) == 0 && !dataFileKind(st.st_mode)) {
        printf("\"%s\" is not a regular file or a pipe; nothing read, nothing written.\n", path);
        return -1;
    }
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        printf("Failed to open file \"%s\".\n", path);
        return 0;
    }
    if (fstat(fileno(file), &st) != 0 || !dataFileKind(st.st_mode)) {
        fclose(file);
        printf("\"%s\" is not a regular file or a pipe; nothing read, nothing written.\n", path);
        return -1;
    }
    printf("Opened file \"%s\".\n", path);
    int count = readDataFile(file, bytes);
    fclose(file);
    printf("Size of data to write is %d bytes\n", count);
    printf("The data to be written is \n");
    for (int i = 0; i < count; i++)
        printf("%02X ", bytes[i]);
    printf("\n");

    uint32_t toWrite = static_cast<uint32_t>(count);
    if (size < toWrite && size != 1)
        toWrite = size;
    uint32_t devId = static_cast<uint32_t>(deviceId);
    if (burst) {
        printf(" devid=%d, offset=%d, size=%d Burst.\n", deviceId, static_cast<int>(address), static_cast<int>(size));
        writeRegisterBurst(devId, socketFd, address, bytes, toWrite);
        return 0;
    }
    printf(" devid=%d, offset=%d, size=%d \n", deviceId, static_cast<int>(address), static_cast<int>(size));
    for (uint32_t i = 0; i < toWrite; i++)
        writeRegister(devId, socketFd, address + i, static_cast<uint32_t>(bytes[i]) * 256u);
    return 0;
}
