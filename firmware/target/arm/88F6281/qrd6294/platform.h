#pragma once
// Platform layer of the host board (start-up stand-in: each call only logs).

// The platform start-up, run once by main() on the main thread after every
// service's init hook and before the staged start.
void platformInit(const char* log, void* sharedMemory);
// Reads the rear-module identity; called by main() once a second.
void pollRearModule(void);
// 1 when the platform is ready for the services to be enabled.
int platformReady(void);
// Called by main() once the main loop has ended.
void platformExit(void);
