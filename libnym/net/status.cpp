/*
 * Copies a failed Status into the last-error record; success leaves it untouched.
 */
#include "status.h"

#include "errors.h"

namespace nym::net {

void Status::record(std::string_view operation) const {
    if (failed_) set_last_error(key_, operation, message_, internal_);
}

}  // namespace nym::net
