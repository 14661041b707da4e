// Counts every heap allocation of a program, so tests and benchmarks can show
// that a per-packet path allocates nothing once warm (or how much it does).
//
// Including this header REPLACES the global operator new / new[] / delete /
// delete[] of the whole program with malloc/free forms that count. A program
// therefore includes it in exactly one translation unit (a second one would
// define the operators twice), and only test and benchmark programs use it.
// Counting is always on; read AllocationCount() before and after the code of
// interest and compare.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ombrix::base {

namespace alloc_counter_detail {
inline std::atomic<uint64_t> allocations{0};

inline void* CountedMalloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace alloc_counter_detail

// operator new and new[] calls of the whole program since it started.
inline uint64_t AllocationCount() {
  return alloc_counter_detail::allocations.load(std::memory_order_relaxed);
}

}  // namespace ombrix::base

// The replacements pair malloc with free on purpose. GCC cannot tell that
// they replace the global operators and warns at every inlined use in the
// including file, so the warning stays off for the rest of that file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) { return ombrix::base::alloc_counter_detail::CountedMalloc(n); }
void* operator new[](std::size_t n) { return ombrix::base::alloc_counter_detail::CountedMalloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
