// The Windows part: the thread's stack from GetCurrentThreadStackLimits,
// threads from CreateThread.
#include "system.h"

#include <windows.h>

// The whole reservation, guard pages included: what the thread may commit
// as it grows, as pthreads gives it on Linux. GetCurrentThreadStackLimits
// gives the running fiber's stack once the thread runs fibers, and a
// fiber's stack may be freed while the thread lives on (the bounds are kept
// for the thread's life): a thread made a fiber is unknown, as fibers are
// on Linux.
bool thread_stack_bounds(const char **low, const char **high) {
  if (IsThreadAFiber()) return false;
  ULONG_PTR l = 0, h = 0;
  GetCurrentThreadStackLimits(&l, &h);
  if (l == 0 || h <= l) return false;
  *low = reinterpret_cast<const char *>(l);
  *high = reinterpret_cast<const char *>(h);
  return true;
}

namespace {
struct thread_job {
  void (*job)(void *);
  void *arg;
};

DWORD WINAPI thread_entry(LPVOID p) {
  auto *j = static_cast<thread_job *>(p);
  j->job(j->arg);
  return 0;
}
}  // namespace

bool run_on_thread(std::size_t stack_bytes, void (*job)(void *), void *arg) {
  thread_job j = {job, arg};
  HANDLE thread = CreateThread(nullptr, stack_bytes, thread_entry, &j, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}
