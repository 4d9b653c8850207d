#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "app/jobs/worker_job.hpp"

namespace quimbo::app {
namespace {

std::atomic<int> live_workers{0};

// Runs at exit, before the static state of the libraries the workers use (the code generator,
// libcrypto) is destroyed: waits a bounded time for the workers still running, so that none
// computes over freed state. A worker still running after the bound is left as before.
void drain_workers() {
  using namespace std::chrono;
  const auto until = steady_clock::now() + seconds(20);
  while (live_workers.load(std::memory_order_acquire) > 0 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
}

// The main thread's thread-local objects are destroyed first at exit, before any handler or
// static destructor, whatever the order they were made in. The code generator makes some of its
// static state lazily, during a worker's first compile, after the handler above was registered,
// so that state would be gone before the handler waits: the waiter waits first.
struct ExitWaiter {
  ~ExitWaiter() { drain_workers(); }
};

}  // namespace

void note_worker_started() {
  static const bool registered = std::atexit(drain_workers) == 0;
  (void)registered;
  if (gettid() == getpid()) {
    thread_local ExitWaiter waiter;
    (void)&waiter;
  }
  live_workers.fetch_add(1, std::memory_order_acq_rel);
}

void note_worker_finished() { live_workers.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace quimbo::app
