#include "table_intake.h"

#include <limits>

#include "errors.h"

namespace nym::net {

void TableBytes::add(std::uint64_t width, std::uint64_t lines) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (width != 0 && lines > most / width) {
        total_ = most;
        return;
    }
    const std::uint64_t bytes = width * lines;
    total_ = bytes > most - total_ ? most : total_ + bytes;
}

std::string TableBytes::text() const {
    if (total_ == std::numeric_limits<std::uint64_t>::max()) return "more than 2^64 bytes";
    return std::to_string(total_) + " bytes";
}

void TableIntake::clear() {
    receiver_.clear();
    tally_.clear();
    route_.clear();
    names_.clear();
    kept_ = 0;
}

void TableIntake::keep(Table *table, std::uint64_t lines) {
    receiver_.add_target(table, lines);
    tally_.add_table(static_cast<std::uint32_t>(table->width()), lines);
    route_.push_back(kept_++);
    names_.push_back(table->name());
}

Status TableIntake::keep_hashed(Table *table, std::uint64_t lines) {
    if (Status s = receiver_.add_hashed_target(table, lines); !s) return s;
    tally_.add_table(static_cast<std::uint32_t>(table->width()), lines);
    route_.push_back(kept_++);
    names_.push_back(table->name());
    return {};
}

void TableIntake::drop(std::string_view name, std::uint32_t width, std::uint64_t lines) {
    tally_.add_table(width, lines);
    route_.push_back(kDropped);
    names_.emplace_back(name);
}

Status TableIntake::accept(const proto::TableChunk &chunk) {
    switch (tally_.take(chunk.index, chunk.bytes.size())) {
        case proto::TableTally::Fault::none:
            break;
        case proto::TableTally::Fault::no_such_table:
            return Status::fail(key::protocol, "table data for table " + std::to_string(chunk.index + 1) +
                                                   " of a list of " + std::to_string(route_.size()));
        case proto::TableTally::Fault::too_many_bytes:
            return Status::fail(key::protocol,
                                "table " + names_[chunk.index] + " received more lines than announced");
    }
    const std::size_t into = route_[chunk.index];
    if (into == kDropped) return {};
    proto::TableChunk routed = chunk;
    routed.index = static_cast<std::uint32_t>(into);
    return receiver_.accept(routed);
}

Status TableIntake::check_complete() const {
    const std::size_t i = tally_.first_incomplete();
    if (i == tally_.size()) return {};
    return Status::fail(key::protocol, "table " + names_[i] + " ended after " +
                                           std::to_string(tally_.received_bytes(i)) + " of " +
                                           std::to_string(tally_.expected_bytes(i)) + " bytes");
}

bool TableIntake::digest(std::size_t index, TableDigest &digest) const {
    return index < route_.size() && route_[index] != kDropped && receiver_.digest(route_[index], digest);
}

}  // namespace nym::net
