// The stand-in's script: for each scripted operation, the steps to take in
// file order, one per call. The format is described in docs/standin.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nym::standin {

enum class Operation {
    open,
    call_receive,
    close,
    accept,
    install_function,
    dispatch,
    get_data,
    send_data,
    abort,
};
inline constexpr std::size_t kOperationCount = 9;

// The operation's name as the script and the journal write it.
std::string_view operation_name(Operation op);

// Limits on what a script may ask for.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{64} << 20;
inline constexpr std::int32_t kMaxTableWidth = 1 << 20;

struct ParameterData {
    std::string name;
    std::string value;
};

struct TableData {
    std::string name;
    std::int32_t width = 0;  // 0: the receiver's declared width
    std::vector<std::string> lines;
};

struct ErrorRecord {
    std::string key, status, message, internal;
};

struct Step {
    std::size_t line_number = 0;
    std::optional<std::int32_t> result;
    std::optional<std::string> exception;      // NymCallReceive
    std::optional<std::string> call;           // NymDispatch
    std::optional<ErrorRecord> error;          // any of key/status/message/internal
    std::optional<std::string> error_handler;  // handler=
    std::vector<ParameterData> parameters;
    std::vector<TableData> tables;
};

struct Script {
    std::array<std::vector<Step>, kOperationCount> steps;
};

struct ScriptError {
    std::size_t line_number = 0;
    std::string reason;
};

// Parses a whole script. On failure gives false and says where and why.
bool parse_script(std::string_view text, Script &script, ScriptError &error);

}  // namespace nym::standin
