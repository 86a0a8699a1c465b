// How deep a marshal call may go: max_depth levels of its own, and the C
// stack of the thread, which calls nested through hooks and restore
// functions share.
#pragma once

// The lowest C stack address that a walk on this thread may reach, leaving
// room for the hooks, restore functions and error handling that run below
// it; null where the thread's stack is not known (the check is then only
// the level limit). Taken once per marshal call.
const char *c_stack_floor();

// Whether p is an address on this thread's C stack, as far as it is known
// (false where it is not).
bool on_thread_stack(const char *p);

// Whether the caller's frame is already below floor.
inline bool below_c_stack_floor(const char *floor) {
  return floor && static_cast<const char *>(__builtin_frame_address(0)) < floor;
}
