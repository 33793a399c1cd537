/*
 * Holds the probing start delay, zero until something assigns it.
 */
#include "startOptions.h"

int probingStartDelay = 0;
