// Watches array allocations made anywhere in the test binary, so a test can
// prove that a code path did not reserve a large buffer.
#pragma once

#include <cstddef>

namespace vexo::test {

// Forgets the largest array allocation seen so far.
void resetLargestArrayNew();
// Largest operator new[] request since the last reset, in bytes.
size_t largestArrayNew();

}  // namespace vexo::test
