#include "operations.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace nym::python {
namespace {

// Line count without a counting operation: the last line that exists,
// found by doubling and then halving.
std::int32_t count_by_search(TableHandle table) {
    if (ItGetLine(table, 1) == nullptr) return 0;
    std::int64_t low = 1, high = 2;
    while (high <= INT32_MAX && ItGetLine(table, static_cast<std::int32_t>(high)) != nullptr) {
        low = high;
        high *= 2;
    }
    if (high > INT32_MAX) high = static_cast<std::int64_t>(INT32_MAX) + 1;
    while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        if (ItGetLine(table, static_cast<std::int32_t>(middle)) != nullptr) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return static_cast<std::int32_t>(low);
}

// Plain function handlers carry no context: each installed function gets
// one of a fixed set of entry points, which knows its slot.
constexpr std::size_t kHandlerSlots = 64;
struct Slot {
    const char *name = nullptr;
    HandlerEntry entry = nullptr;
};
std::array<Slot, kHandlerSlots> slots;

template <std::size_t N>
std::int32_t slot_handler(ConnectionHandle handle) {
    return slots[N].entry(handle, slots[N].name);
}

template <std::size_t... N>
constexpr std::array<FunctionHandler, kHandlerSlots> make_slot_handlers(std::index_sequence<N...>) {
    return {slot_handler<N>...};
}
constexpr std::array<FunctionHandler, kHandlerSlots> slot_handlers =
    make_slot_handlers(std::make_index_sequence<kHandlerSlots>{});

}  // namespace

std::int32_t table_lines(TableHandle table) {
    return count_by_search(table);
}

void table_destroy(TableHandle) {}

ConnectionHandle open_destination(const char *destination) {
    std::string program = "nym", option = "-d", value = destination;
    char *argv[] = {program.data(), option.data(), value.data(), nullptr};
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    options.mode = NYM_MODE_DESTINATION;
    NymConnArgv(argv, &options, &sub2, &sub4);
    return NymOpen(&options);
}

std::int32_t raise_in_handler(ConnectionHandle handle, const char *name, const char *message) {
    std::string text = std::string(name) + ": " + message;
    NymAbort(handle, text.c_str());
    return 1;
}

ConnectionHandle accept_lenient(char **argv) {
    return NymAccept(argv);
}

const char *library_version() {
    return "";
}

std::int32_t install_function(const char *name, HandlerEntry entry, const char *documentation) {
    std::size_t free_slot = kHandlerSlots;
    for (std::size_t i = 0; i < kHandlerSlots; ++i) {
        if (slots[i].name != nullptr && std::string(slots[i].name) == name) {
            free_slot = i;
            break;
        }
        if (slots[i].name == nullptr && free_slot == kHandlerSlots) free_slot = i;
    }
    if (free_slot == kHandlerSlots) return 1;
    slots[free_slot] = {name, entry};
    return NymInstallFunction(name, slot_handlers[free_slot], documentation);
}

}  // namespace nym::python
