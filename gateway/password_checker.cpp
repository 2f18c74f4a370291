#include "password_checker.h"

#include <algorithm>
#include <asio/post.hpp>

#include "password.h"

namespace nym::gw {

// What the worker thread gets: a copy of the hash and the password (which
// wipes itself), and nothing that belongs to the loop's thread.
struct PasswordChecker::Request {
    std::string hash;
    SecretText password;
    WantedCheck wanted;
    AnswerHandler done;
};

PasswordChecker::PasswordChecker(asio::io_context &loop, std::size_t max_queued)
    : loop_(loop), max_queued_(max_queued) {}

PasswordChecker::~PasswordChecker() {
    join();
}

bool PasswordChecker::check(std::string hash, SecretText password, WantedCheck wanted, AnswerHandler done) {
    auto next = std::make_unique<Request>(
        Request{std::move(hash), std::move(password), std::move(wanted), std::move(done)});
    if (stopped_) return true;  // dropped with the rest; the connection is being closed
    if (queue_.size() >= max_queued_)
        std::erase_if(queue_, [](const std::unique_ptr<Request> &r) { return !r->wanted(); });
    if (queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(next));
    if (!busy_) start_next();
    return true;
}

void PasswordChecker::start_next() {
    // Checks for connections that have gone are dropped unrun.
    while (!queue_.empty() && !queue_.front()->wanted()) queue_.pop_front();
    if (queue_.empty() || stopped_) return;
    std::unique_ptr<Request> next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    running_ = std::move(next->done);
    next->wanted = nullptr;
    // Only the hash and the password cross to the worker; the answer comes
    // back to the loop's thread.
    asio::post(worker_, [this, next = std::move(next)]() mutable {
        const bool matches = verify_password(next->hash, next->password.view());
        next.reset();
        asio::post(loop_, [this, matches] {
            busy_ = false;
            auto done = std::move(running_);
            running_ = nullptr;
            if (!stopped_ && done) done(matches);
            start_next();
        });
    });
}

void PasswordChecker::stop() {
    stopped_ = true;
    queue_.clear();
}

void PasswordChecker::join() {
    worker_.join();
}

}  // namespace nym::gw
