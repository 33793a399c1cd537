#pragma once
// Values taken from the command line by main() before any service starts;
// read-only afterwards.

// Option -d: seconds the probing service sleeps before its first tick.
extern int probingStartDelay;
