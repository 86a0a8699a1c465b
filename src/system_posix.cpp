// The POSIX systems' part (Linux, macOS): the thread's stack from pthreads.
#include "system.h"

#include <cstddef>

#include <pthread.h>

// Reads the running thread's stack bounds from pthreads, and runs a job to its end on a second
// thread with a stack size the caller picks.
bool thread_stack_bounds(const char **low, const char **high) {
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  // This call gives the stack's highest address, so the low bound is found by subtraction: top
  // 0x9000 and size 0x2000 give low 0x7000.
  const char *top = static_cast<const char *>(pthread_get_stackaddr_np(self));
  std::size_t size = pthread_get_stacksize_np(self);
  *low = top - size;
  *high = top;
  return true;
#elif defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void *addr;
  std::size_t size;
  const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size;
  // Runs before known is tested, so that the attributes are released on failure too.
  pthread_attr_destroy(&attr);
  if (!known) return false;
  *low = static_cast<const char *>(addr);
  *high = static_cast<const char *>(addr) + size;
  return true;
#else
  (void)low;
  (void)high;
  return false;
#endif
}

namespace {
struct thread_job {
  void (*job)(void *);
  void *arg;
};

void *thread_entry(void *p) {
  auto *j = static_cast<thread_job *>(p);
  j->job(j->arg);
  return nullptr;
}
}  // namespace

bool run_on_thread(std::size_t stack_bytes, void (*job)(void *), void *arg) {
  thread_job j = {job, arg};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return false;
  // A size that pthreads refuses, such as one below PTHREAD_STACK_MIN, skips pthread_create.
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_entry, &j) == 0;
  pthread_attr_destroy(&attr);
  // The new thread reads j from this stack frame, so the frame must outlive it.
  if (started) pthread_join(thread, nullptr);
  return started;
}
