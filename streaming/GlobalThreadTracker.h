#pragma once
// The exported registry of the library's threads: a data object at global
// scope (C++ linkage; a variable at global scope keeps its plain name in the
// dynamic symbol table, so the host finds it as "GlobalThreadTracker").
// Made, with its self reference, when the library is loaded; released when
// it is unloaded. The host reads it through ThreadTracker::getThreads.

#include "ThreadTracker.h"

#include <memory>

extern std::shared_ptr<Veltora::ThreadTracker> GlobalThreadTracker;
