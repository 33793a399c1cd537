#include "presetFile.h"
#include "parameterValidation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<void (*)(const char*)> presetWriteHook{nullptr};

ssize_t readAll(int fd, uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int writeAll(int fd, const uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// Replaces the file at `path` with `length` bytes, mode 0644: a temporary
// file in the same directory is written, synced and renamed over the old one,
// then the directory is synced. 0, or -1 (the old file is left as it was).
int presetReplaceFile(const std::string& path, const uint8_t* data, size_t length)
{
    std::string temporary = path + PRESET_FILE_TEMPORARY_INFIX "XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        printf("presets: cannot create a file next to %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (fchmod(fd, 0644) != 0 || writeAll(fd, data, length) != 0 || fsync(fd) != 0) {
        printf("presets: cannot write %s: %s\n", name.data(), strerror(errno));
        close(fd);
        unlink(name.data());
        return -1;
    }
    if (close(fd) != 0) {
        printf("presets: cannot write %s: %s\n", name.data(), strerror(errno));
        unlink(name.data());
        return -1;
    }
    if (auto hook = presetWriteHook.load())
        hook(name.data());
    if (rename(name.data(), path.c_str()) != 0) {
        printf("presets: cannot replace %s: %s\n", path.c_str(), strerror(errno));
        unlink(name.data());
        return -1;
    }
    int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Reads the first min(file size, capacity) bytes of `path` into a buffer
// that `prepare` gives for the size to be read: the count, or -1 (missing,
// unreadable or a short read).
template <typename Prepare>
static int readFileStart(const std::string& path, size_t capacity, Prepare prepare)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        close(fd);
        return -1;
    }
    size_t wanted = std::min<size_t>(static_cast<size_t>(st.st_size), capacity);
    ssize_t n = readAll(fd, prepare(wanted), wanted);
    close(fd);
    if (n < 0 || static_cast<size_t>(n) != wanted) {
        printf("presets: short read of %s\n", path.c_str());
        return -1;
    }
    return static_cast<int>(n);
}

// Reads a whole preset file into `content`: 0, or -1 (missing, unreadable or
// a short read).
int presetReadFile(const std::string& path, std::vector<uint8_t>& content)
{
    return readFileStart(path, SIZE_MAX, [&](size_t size) {
               content.resize(size);
               return content.data();
           }) < 0 ? -1 : 0;
}

int presetReadFileStart(const std::string& path, uint8_t* out, size_t capacity)
{
    return readFileStart(path, capacity, [out](size_t) { return out; });
}

void presetFileInit(presetFile& record)
{
    if ((record.flags & PRESET_FILE_OWNED) != 0)
        free(record.data);
    if (record.fd >= 0)
        close(record.fd);
    record.name.clear();
    record.fd = -1;
    record.size = 0;
    record.data = nullptr;
    record.flags = 0;
}

// Opens the file read-only; an absent file counts as empty (it is created by
// its first write). 0, or -1.
int presetFileOpen(presetFile& record, const std::string& path)
{
    record.name = path;
    record.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (record.fd < 0) {
        if (errno != ENOENT) {
            printf("presets: cannot open %s: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
        record.size = 0;
        return 0;
    }
    struct stat st;
    if (fstat(record.fd, &st) != 0 || st.st_size < 0) {
        printf("presets: cannot read the size of %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    record.size = static_cast<size_t>(st.st_size);
    return 0;
}

void presetFileClose(presetFile& record)
{
    if (record.fd >= 0)
        close(record.fd);
    record.fd = -1;
}

// Attaches `buffer`, or allocates max(105, size) zeroed bytes owned by the record.
int presetFileAttachBuffer(presetFile& record, uint8_t* buffer)
{
    if (buffer != nullptr) {
        record.data = buffer;
        record.flags = static_cast<uint8_t>(record.flags & ~PRESET_FILE_OWNED);
        return 0;
    }
    size_t bytes = std::max<size_t>(PARAMETER_BLOCK_SIZE, record.size);
    record.data = static_cast<uint8_t*>(calloc(bytes, 1));
    if (record.data == nullptr) {
        printf("presets: no memory for %zu bytes of %s\n", bytes, record.name.c_str());
        return -1;
    }
    record.flags |= PRESET_FILE_OWNED;
    return 0;
}

// A file of fewer than 2 bytes is taken as empty: the factory bytes, marked
// changed. Otherwise the whole file is read.
int presetFileLoad(presetFile& record)
{
    if (record.data == nullptr)
        return -1;
    if (record.size < 2) {
        std::copy(factoryParameterBlock.begin(), factoryParameterBlock.end(), record.data);
        record.size = PARAMETER_BLOCK_SIZE;
        record.flags |= PRESET_FILE_CHANGED;
        return 0;
    }
    if (record.fd < 0 || lseek(record.fd, 0, SEEK_SET) != 0)
        return -1;
    ssize_t n = readAll(record.fd, record.data, record.size);
    if (n < 0 || static_cast<size_t>(n) != record.size) {
        printf("presets: short read of %s\n", record.name.c_str());
        return -1;
    }
    return 0;
}

// Completes a short block with the factory bytes (in memory only) and
// repairs the bytes that break their rule (marking the record changed).
int presetFileComplete(presetFile& record)
{
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.data == nullptr)
            return -1;
        if (record.size < PARAMETER_BLOCK_SIZE) {
            std::copy(factoryParameterBlock.begin() + static_cast<std::ptrdiff_t>(record.size),
                      factoryParameterBlock.end(), record.data + record.size);
            record.size = PARAMETER_BLOCK_SIZE;
        }
        int replaced = parameterBlockValidate(record.data, PARAMETER_BLOCK_SIZE);
        if (replaced < 0)
            return -1;
        if (replaced > 0) {
            record.flags |= PRESET_FILE_CHANGED;
            printf("presets: %s: %d byte(s) out of range, replaced by their factory values\n",
                   record.name.c_str(), replaced);
        }
    }
    return 0;
}

// Writes the record when it is marked changed. 0, or -1 (the mark stays).
int presetFileFlush(presetFile& record)
{
    std::vector<uint8_t> snapshot;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.data == nullptr || record.name.empty())
            return -1;
        if ((record.flags & PRESET_FILE_CHANGED) == 0)
            return 0;
        snapshot.assign(record.data, record.data + record.size);
        record.flags = static_cast<uint8_t>(record.flags & ~PRESET_FILE_CHANGED);
    }
    if (presetReplaceFile(record.name, snapshot.data(), snapshot.size()) != 0) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.flags |= PRESET_FILE_CHANGED;
        return -1;
    }
    return 0;
}

void presetsSetWriteHook(void (*hook)(const char* temporaryPath))
{
    presetWriteHook = hook;
}
