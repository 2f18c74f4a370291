// How many REFUSED and ERROR frames the gateway has built, by their key
// (the protocol's few keys, so the table stays small).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nym::gw {

void count_refusal(std::string_view key);
std::map<std::string, std::uint64_t, std::less<>> refusal_counts();

}  // namespace nym::gw
