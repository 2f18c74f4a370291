// Exit statuses with which the stand-in ends a test program: the test set-up
// is wrong (bad script, journal not writable), or the script has run out
// where the program would otherwise loop for ever.
#pragma once

namespace nym::standin {

inline constexpr int kSetupErrorStatus = 87;
inline constexpr int kExhaustedStatus = 86;

}  // namespace nym::standin
