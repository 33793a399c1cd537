#include "platformLed.h"

#include "common/serviceSleep.h"
#include "frameLink/frameParameters.h"
#include "platform.h"
#include "platformGpio.h"
#include "qrdTime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

#define LED_NOT_WRITTEN 0xFEu

const char* ledLog = nullptr;
std::atomic<uint8_t> ledColour{LED_COLOUR_GREEN};
std::atomic<int> panelMenuOpen{0};
std::atomic<int> videoInputWritten{-1}; // the value last written to GPIO 43, -1 none
std::atomic<bool> videoInputFailing{false}; // the last write to GPIO 43 failed and was said
serviceSleeper_t ledSleeper;

// GPIO 20 (red) and 21 (green) of each output: colours 0-2, then dark.
// 0, or the errno of the first line that could not be written.
int driveLed(uint8_t output)
{
    static const uint8_t LINES[3][2] = {{0, 1}, {1, 1}, {1, 0}};
    uint8_t a = output < 3 ? LINES[output][0] : 0;
    uint8_t b = output < 3 ? LINES[output][1] : 0;
    if (writeGpioLine(gpioValuePath(LED_GPIO_A).c_str(), a) != 0)
        return errno;
    if (writeGpioLine(gpioValuePath(LED_GPIO_B).c_str(), b) != 0)
        return errno;
    return 0;
}

} // namespace

uint8_t ledNextOutput(bool* blinkDark, bool* menuShown, int rebootPending, int menuOpen, uint8_t rearClass,
                      uint8_t colour)
{
    if (rebootPending)
        return *blinkDark ? LED_DARK : LED_COLOUR_YELLOW;
    if (menuOpen) {
        // The first tick of an open menu is lit; then it blinks.
        *blinkDark = *menuShown ? !*blinkDark : false;
        *menuShown = true;
        return *blinkDark ? LED_DARK : LED_COLOUR_YELLOW;
    }
    *menuShown = false;
    if (rearClass == PLATFORM_REAR_CLASS_UNSUPPORTED || colour == LED_COLOUR_FLASHING) {
        *blinkDark = !*blinkDark;
        return *blinkDark ? LED_DARK : LED_COLOUR_RED;
    }
    *blinkDark = false;
    return colour < LED_COLOUR_FLASHING ? colour : LED_COLOUR_RED;
}

status ledInit(service_t* service)
{
    ledLog = service != nullptr ? service->logger : nullptr;
    ledColour = LED_COLOUR_GREEN;
    videoInputWritten = -1;
    videoInputFailing = false;
    serviceSleepArm(&ledSleeper);
    return OK;
}

status ledRun(service_t* service)
{
    bool blinkDark = false, menuShown = false, failing = false;
    uint8_t shown = LED_NOT_WRITTEN;
    while (srvcKeepRunning(service)) {
        uint8_t output = ledNextOutput(&blinkDark, &menuShown, platformRebootPending(), panelMenuOpen.load(),
                                       getRearClass(), ledColour.load());
        // The lines are written when the output changes, not on every tick:
        // the same value again shows nothing new and costs two GPIO writes
        // twice a second. Lines that cannot be written are said once and
        // tried again.
        if (output != shown) {
            int error = driveLed(output);
            if (error == 0) {
                shown = output;
                if (failing)
                    printf("LED: GPIO %u and %u written again\n", LED_GPIO_A, LED_GPIO_B);
                failing = false;
            } else if (!failing) {
                printf("LED: GPIO %u/%u cannot be written (%s); the LED shows nothing until they can\n", LED_GPIO_A,
                       LED_GPIO_B, strerror(error));
                failing = true;
            }
        }
        if (!serviceSleep(&ledSleeper, qrdScaledMs(LED_TICK_MS)))
            break;
    }
    return OK;
}

status ledStop(service_t* service)
{
    (void)service;
    serviceSleepWake(&ledSleeper);
    return OK;
}

uint8_t getLedColour()
{
    return ledColour.load();
}

void setLedColour(uint8_t colour)
{
    if (ledColour.exchange(colour) != colour)
        platformPublish(FRAME_PARAMETER_CARD_STATUS);
}

void setVideoInputStatus(uint8_t value)
{
    int line = value == 0 ? 1 : 0;
    // Written on a change only: every run of the video status probe reports
    // it, and the same level again changes nothing on the line. A level that
    // could not be written is not taken as written, so the next report tries
    // it again; the failure is said once until a write succeeds.
    if (videoInputWritten.load() == line)
        return;
    const std::string path = gpioValuePath(LED_VIDEO_INPUT_GPIO);
    if (writeGpioLine(path.c_str(), line) == 0) {
        videoInputWritten = line;
        videoInputFailing = false;
        return;
    }
    int error = errno;
    videoInputWritten = -1;
    if (!videoInputFailing.exchange(true)) {
        printf("Cant write pin %s, errno=%d", path.c_str(), error);
        fflush(stdout);
    }
}

void ledApply()
{
    // Reads nothing it could act on now: the run hook takes the rear class
    // and the colour on its next tick.
}

void ledSetPanelMenuOpen(int open)
{
    panelMenuOpen.store(open ? 1 : 0);
}
