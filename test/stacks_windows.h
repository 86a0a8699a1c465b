// cstack_test.cpp's stacks on Windows: a thread of CreateThread whose stack
// reserves `size` bytes (STACK_SIZE_PARAM_IS_A_RESERVATION; Windows keeps a
// guard page below what is committed, so an overflow is a crash of the
// case's process), and a fiber of CreateFiberEx reserving as much. Included
// by cstack_test.cpp in place of its pthreads and makecontext stacks, after
// job and run_job. As a makecontext fiber's, a fiber's stack is unknown to
// the module (src/system_windows.cpp). Wine reserves no less than 1 MiB for a thread's or a fiber's
// stack (64, 128 and 256 KiB all give 1 MiB there, measured), so under Wine
// the small stacks' cases run on 1 MiB.
#pragma once

#include <windows.h>

#include <cstddef>

namespace {

DWORD WINAPI thread_entry(LPVOID arg) {
  run_job(static_cast<job *>(arg));
  return 0;
}

void on_pthread(job &j, std::size_t size) {
  HANDLE thread = CreateThread(nullptr, size, thread_entry, &j, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

LPVOID caller_fiber;
job *fiber_job;

VOID WINAPI fiber_entry(LPVOID) {
  run_job(fiber_job);
  SwitchToFiber(caller_fiber);  // a fiber must not return
}

void on_fiber(job &j, std::size_t size) {
  // The test's thread is no fiber until here, and is none again after.
  caller_fiber = ConvertThreadToFiber(nullptr);
  ASSERT_NE(caller_fiber, nullptr);
  LPVOID fiber = CreateFiberEx(4096, size, FIBER_FLAG_FLOAT_SWITCH, fiber_entry, nullptr);
  ASSERT_NE(fiber, nullptr);
  fiber_job = &j;
  SwitchToFiber(fiber);
  DeleteFiber(fiber);
  ConvertFiberToThread();
}

}  // namespace
