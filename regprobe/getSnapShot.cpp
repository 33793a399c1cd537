#include "getSnapShot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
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

const char* kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "a file of another kind";
    }
}

// True when `path` may take the snapshot: nothing there, or a regular file
// of this user's (a snapshot before it). Anything else is left alone, said
// on standard error.
bool replaceable(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return true; // nothing there, or a path the file's creation reports
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "snapshot not written: %s is %s, not a regular file; it is left as it is\n", path,
                kindOf(st.st_mode));
        return false;
    }
    if (st.st_uid != geteuid()) {
        fprintf(stderr, "snapshot not written: %s belongs to user %u, not to this one; it is left as it is\n", path,
                static_cast<unsigned>(st.st_uid));
        return false;
    }
    return true;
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

    // The file is built beside the path and renamed over it: the path is
    // never unlinked, so whatever it names stays unless it is a file of ours.
    if (!replaceable(path))
        return SNAPSHOT_REFUSED;
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open file for writing %s, errno %d\n", path, errno);
        return -1;
    }
    fchmod(fd, 0444);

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
    int closed = close(fd);
    // A short file never takes the place of the snapshot before it.
    if (written != static_cast<ssize_t>(buffer.size()) || closed != 0) {
        if (closed != 0)
            fprintf(stderr, "cannot close %s, errno %d\n", temporary.c_str(), errno);
        unlink(temporary.c_str());
        return -1;
    }
    // Checked again: the frames took a while, and the path may have changed.
    if (!replaceable(path)) {
        unlink(temporary.c_str());
        return SNAPSHOT_REFUSED;
    }
    if (rename(temporary.c_str(), path) != 0) {
        fprintf(stderr, "cannot replace %s, errno %d\n", path, errno);
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}
