// The functions the gateway answers itself on logon connections; their
// names are the protocol's (proto::kEchoFunction, proto::kRaiseFunction,
// proto::kListFunction in protocol_keys.h). Any other name gets the system
// exception proto::kFunctionNotFound.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builtin_call.h"
#include "registry.h"

namespace nym::gw {

// A PROGRAMS line: the program ID blank-filled to 64 characters, then the
// idle and the busy count, each right-aligned in 10.
inline constexpr std::uint32_t kProgramColumn = 64;
inline constexpr std::uint32_t kCountColumn = 10;
inline constexpr std::uint32_t kProgramsLineWidth = kProgramColumn + 2 * kCountColumn;
// Widest PROGRAMS line the gateway writes for a caller that asks for its own width.
inline constexpr std::uint32_t kMaxProgramsLineWidth = 4096;

using ProgramListing = std::vector<std::pair<std::string, ProgramCounts>>;

BuiltinReply run_builtin(BuiltinCall call, const std::function<ProgramListing()> &list_programs);

// One PROGRAMS line of width kProgramsLineWidth.
std::string programs_line(const std::string &program, const ProgramCounts &counts);

}  // namespace nym::gw
