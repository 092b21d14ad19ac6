// In a file of its own: inlined into a caller, a malloc-based operator new next to a
// free-based operator delete trips gcc's -Wmismatched-new-delete.
#include "platform/LargestAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};
}  // namespace

namespace monodar::test {

void ResetLargestAllocation() {
    largest.store(0, std::memory_order_relaxed);
}

std::size_t LargestAllocation() {
    return largest.load(std::memory_order_relaxed);
}

}  // namespace monodar::test

void* operator new(std::size_t size) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
