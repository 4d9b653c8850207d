// A replacement global allocator that counts allocations and records the largest one, for tests
// that check a path allocates nothing or that a reader takes no more memory than its input
// justifies. It defines operator new and delete, so include it in exactly one file of a test
// program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacement allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quimbo::test {

// The allocations made so far, and the largest single one since it was last set to 0.
inline std::atomic<long> g_allocations{0};
inline std::atomic<std::size_t> g_largest{0};
// The allocations made so far on the calling thread: for a path that must allocate nothing while
// threads of its own (a compile in flight) may allocate beside it.
inline thread_local long t_allocations = 0;

inline void note_allocation(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  std::size_t cur = g_largest.load(std::memory_order_relaxed);
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

}  // namespace quimbo::test

void* operator new(std::size_t n) {
  quimbo::test::note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
