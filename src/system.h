// The operating system's part, one file a system: system_posix.cpp (Linux,
// macOS), system_windows.cpp. The walk, the stream and the numbering call
// nothing of the system but through here.
#pragma once

// The running thread's C stack: *low its lowest address, *high one past its
// highest. False, the two untouched, where the system does not tell.
bool thread_stack_bounds(const char **low, const char **high);

#include <cstddef>

// Runs job(arg) on a new thread whose stack reserves `stack_bytes` (its pages
// taken only as they are reached) and waits for it. False, job not run,
// where no such thread can be started.
bool run_on_thread(std::size_t stack_bytes, void (*job)(void *), void *arg);
