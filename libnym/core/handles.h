// The number spaces of the library's handles. Tables and connections are
// numbered in ranges that do not meet, so that a handle of one kind given
// where the other is wanted is an unknown handle, never a live object of
// the wrong kind. Both fit the 32-bit signed handles of nym.h; 0 is never
// a handle.
#pragma once

#include <cstdint>

namespace nym {

// Tables: 1 .. kLastTableHandle.
inline constexpr std::int32_t kLastTableHandle = (std::int32_t{1} << 30) - 1;
// Connections: kFirstConnectionHandle .. INT32_MAX, counting up and
// wrapping within the range.
inline constexpr std::int32_t kFirstConnectionHandle = std::int32_t{1} << 30;

static_assert(kLastTableHandle < kFirstConnectionHandle);

}  // namespace nym
