// The result of a step on the network side: ok, or a failure with the
// fields of the last-error record. The C entry points record a failure once,
// with the name of the operation as its status.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nym::net {

class [[nodiscard]] Status {
public:
    Status() = default;
    static Status fail(std::string_view key, std::string message, std::string internal = {}) {
        Status s;
        s.failed_ = true;
        s.key_ = key;
        s.message_ = std::move(message);
        s.internal_ = std::move(internal);
        return s;
    }
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string &key() const { return key_; }
    const std::string &message() const { return message_; }
    const std::string &internal() const { return internal_; }
    // Writes the failure into the last-error record, status = operation.
    void record(std::string_view operation) const;

private:
    bool failed_ = false;
    std::string key_;
    std::string message_;
    std::string internal_;
};

}  // namespace nym::net
