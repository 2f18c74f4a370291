// The bytes of table lines that the calls of the gateway's own functions
// hold at once, against max_builtin_total_bytes: one pool per gateway,
// shared by its logon connections. A call takes a share of the pool from
// its first kept byte on, and grows it by each chunk that arrives; the share
// goes with the call into its reply, and gives its bytes back when the last
// of them goes (the reply sent, the call dropped, the connection ended).
#pragma once

#include <cstdint>
#include <memory>

namespace nym::gw {

class BuiltinPool {
public:
    explicit BuiltinPool(std::uint64_t limit) : limit_(limit) {}

    // A new limit (on reload) counts for every share from then on; bytes
    // held already stay held.
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    std::uint64_t limit() const { return limit_; }
    std::uint64_t held() const { return held_; }

    class Share {
    public:
        explicit Share(std::shared_ptr<BuiltinPool> pool) : pool_(std::move(pool)) {}
        ~Share() { pool_->held_ -= bytes_; }
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;

        // Takes bytes more when the pool stays within its limit; otherwise
        // takes nothing and gives false.
        bool grow(std::uint64_t bytes) {
            BuiltinPool &p = *pool_;
            if (bytes > p.limit_ || p.held_ > p.limit_ - bytes) return false;
            p.held_ += bytes;
            bytes_ += bytes;
            return true;
        }
        std::uint64_t bytes() const { return bytes_; }

    private:
        std::shared_ptr<BuiltinPool> pool_;
        std::uint64_t bytes_ = 0;
    };

private:
    std::uint64_t limit_;
    std::uint64_t held_ = 0;
};

// What a call and the reply made from it hold of the pool; null when
// nothing is counted (no pool, or the call's tables were dropped).
using BuiltinHeld = std::shared_ptr<BuiltinPool::Share>;

}  // namespace nym::gw
