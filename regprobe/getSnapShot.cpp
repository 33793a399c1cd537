#include "getSnapShot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

static_assert(sizeof(dumpHeader) == SNAPSHOT_HEADER_SIZE, "the file's frame header is 32 bytes");

namespace {

uint64_t wallClockUs()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

} // namespace

int getSnapshot(const char* path, uint32_t frames, const uint8_t* region, int size, uint32_t periodUs)
{
    // Sized in 64 bits: frames x (size + 32) must not wrap.
    uint64_t frameBytes = static_cast<uint64_t>(size < 0 ? 0 : size) + SNAPSHOT_HEADER_SIZE;
    uint64_t total = frameBytes * frames;
    if (region == nullptr || size < 0 || total > SNAPSHOT_MAX_BYTES) {
        fprintf(stderr, "cannot allocate memory\n");
        fprintf(stderr, "snapshot of %u frames of %d bytes refused (region %s, at most %u bytes in all)\n", frames,
                size, region == nullptr ? "none" : "given", SNAPSHOT_MAX_BYTES);
        return SNAPSHOT_NO_MEMORY;
    }
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "cannot allocate memory\n");
        return SNAPSHOT_NO_MEMORY;
    }

    dumpHeader header;
    header.sequenceNumber = 0;
    header.time = 0;
    header.bufferSize = size;
    for (int32_t& word : header.spare)
        word = -1;

    // Replaced, not rewritten: the previous snapshot is read-only.
    if (unlink(path) != 0 && errno != ENOENT)
        perror(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) {
        fprintf(stderr, "cannot open file for writing %s, errno %d\n", path, errno);
        return -1;
    }

    uint64_t start = wallClockUs();
    uint8_t* at = buffer.data();
    for (uint32_t frame = 0; frame < frames; frame++) {
        memcpy(at, &header, sizeof header);
        at += sizeof header;
        header.sequenceNumber++;
        memcpy(at, region, static_cast<size_t>(size));
        at += size;
        usleep(periodUs);
    }
    uint64_t end = wallClockUs();
    printf("time: %lf\n", static_cast<double>(end - start) / 1000000.0);

    ssize_t written = write(fd, buffer.data(), buffer.size());
    if (written != static_cast<ssize_t>(buffer.size()))
        fprintf(stderr, "write error, returned %d, errno %d\n", static_cast<int>(written), errno);
    return close(fd);
}
