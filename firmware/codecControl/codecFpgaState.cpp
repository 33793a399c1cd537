/*
 * Fills each entry with a getter returning 0, so none starts out null.
 */
#include "codecFpgaState.h"

namespace {

uint8_t none()
{
    return 0;
}

uint16_t noAudioType(unsigned)
{
    return 0;
}

} // namespace

const codecFpgaState_t codecFpgaStateDefaults = {none, none, none, noAudioType, none};

codecFpgaState_t codecFpgaState = codecFpgaStateDefaults;
