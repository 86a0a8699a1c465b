// host_test.cpp's fibers on Windows: fibers of CreateFiberEx, switched with
// SwitchToFiber, in place of its swapcontext contexts; the thread becomes a
// fiber at the first switch. A fiber's stack is the system's reservation
// (with its guard page), so the fibers whose stacks are carved from the
// thread's own stack (FibersInThreadStack) have no Windows version, and
// host_swap, which only they switch with, does nothing. Included by
// host_test.cpp outside its anonymous namespace.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "lua_host.h"

namespace {

struct context {
  LPVOID fiber = nullptr;
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

context thread_context;

void switch_to(context &to) {
  if (!thread_context.fiber) thread_context.fiber = ConvertThreadToFiber(nullptr);
  SwitchToFiber(to.fiber);
}

// A fiber runs body(arg) and then goes on to the thread's (it must not return).
VOID WINAPI fiber_entry(LPVOID arg) {
  auto *self = static_cast<context *>(arg);
  self->body(self->arg);
  SwitchToFiber(thread_context.fiber);
}

int host_swap(lua_State *) { return 0; }

// Lua code run on a fiber whose stack reserves size bytes (256 KiB).
struct mapped_job {
  lua_State *L;
  const char *code;
  std::string error = "(not run)";
};

void mapped_job_body(void *arg) {
  auto *j = static_cast<mapped_job *>(arg);
  j->error = lua_host::run(j->L, j->code, "fiber");
}

std::string run_on_mapped_fiber(lua_State *L, const char *code, std::size_t size = 256 * 1024) {
  mapped_job j = {L, code};
  context fiber;
  fiber.body = mapped_job_body;
  fiber.arg = &j;
  fiber.fiber = CreateFiberEx(4096, size, FIBER_FLAG_FLOAT_SWITCH, fiber_entry, &fiber);
  if (!fiber.fiber) return "CreateFiberEx failed";
  switch_to(fiber);
  DeleteFiber(fiber.fiber);
  return j.error;
}

}  // namespace
