#pragma once
// The test program's operator new, replaced to remember the largest single block asked of it
// (std::vector and every other C++ allocation; not malloc). Any thread.

#include <cstddef>

namespace monodar::test {

void ResetLargestAllocation();
std::size_t LargestAllocation();  // bytes, since the last reset

}  // namespace monodar::test
