/*
 * Replaces the global array new/delete operators with malloc/free versions that record the largest
 * request size in an atomic, lock-free maximum.
 */
#include "alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_largest{0};

void note(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, so the loop ends once the stored value is at
  // least n. With 100 stored and n = 64, the loop never runs.
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

void* allocate(size_t n) {
  note(n);
  // A zero-byte request asks malloc for one byte, because malloc(0) may return null and operator
  // new[] would then throw.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace vexo::test {
void resetLargestArrayNew() { g_largest.store(0, std::memory_order_relaxed); }
size_t largestArrayNew() { return g_largest.load(std::memory_order_relaxed); }
}  // namespace vexo::test

// Replacements for every array form; scalar new/delete keep their defaults.
void* operator new[](size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
