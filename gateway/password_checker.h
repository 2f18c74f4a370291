// The queue of password checks. Checks run one at a time on a worker
// thread (each costs tens of milliseconds and tens of MiB by design); the
// queue itself lives on the event loop's thread, so that a check whose
// connection has gone meanwhile is dropped before it costs anything, the
// queue has a bound, and a stopping gateway drops what still waits.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "secret_text.h"

namespace nym::gw {

class PasswordChecker {
public:
    // Whether the one who asked still wants the answer (its connection is open).
    using WantedCheck = std::function<bool()>;
    using AnswerHandler = std::function<void(bool matches)>;

    PasswordChecker(asio::io_context &loop, std::size_t max_queued);
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker &) = delete;
    PasswordChecker &operator=(const PasswordChecker &) = delete;

    // Queues a check of password against hash; done(matches) runs on the
    // loop's thread, unless wanted() is false by the check's turn or the
    // checker stops first. The password is wiped once checked or dropped.
    // False, and nothing queued, when max_queued checks already wait.
    bool check(std::string hash, SecretText password, WantedCheck wanted, AnswerHandler done);
    // Drops every waiting check; the one running finishes, its answer unused.
    void stop();
    // Waits for the worker thread to finish what it runs.
    void join();
    std::size_t waiting() const { return queue_.size(); }
    // A new bound for checks queued from now on; those waiting stay.
    void set_max_queued(std::size_t max_queued) { max_queued_ = max_queued; }

private:
    struct Request;
    void start_next();

    asio::io_context &loop_;
    std::size_t max_queued_;
    std::deque<std::unique_ptr<Request>> queue_;
    // The answer handler of the check on the worker; empty when none runs.
    AnswerHandler running_;
    bool busy_ = false;
    bool stopped_ = false;
    asio::thread_pool worker_{1};
};

}  // namespace nym::gw
