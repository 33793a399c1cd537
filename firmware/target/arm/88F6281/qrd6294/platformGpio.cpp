#include "platformGpio.h"

#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

std::string gpioValuePath(unsigned gpio)
{
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
}

void readGpioValue(const char* path, uint8_t* out)
{
    *out = 0;
    int fd = open(qrdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char value[2] = {0, 0};
    ssize_t n = read(fd, value, sizeof value);
    close(fd);
    if (n >= 1)
        *out = value[0] == '0' ? 0 : 1;
}

void writeGpioValue(const char* path, int value)
{
    int fd = open(qrdPath(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Cant write pin %s, errno=%d", path, errno);
        fflush(stdout);
        return;
    }
    const char text[2] = {value ? '1' : '0', '\0'};
    if (write(fd, text, sizeof text) < 0)
        printf("Cant write pin %s, errno=%d", path, errno);
    close(fd);
}

void setGpio(const char* path, int value)
{
    writeGpioValue(path, value);
}

void pulseGpio(const char* path)
{
    writeGpioValue(path, 1);
    writeGpioValue(path, 0);
    writeGpioValue(path, 1);
}

void waitGpioHigh(const char* path)
{
    int fd = open(qrdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char value = 0;
    while (value != '1') {
        usleep(10000);
        if (read(fd, &value, 1) != 1)
            value = 0;
        lseek(fd, 0, SEEK_SET);
    }
    close(fd);
}
