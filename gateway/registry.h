// Which servers are registered under which program ID, which of them are
// idle, and which callers wait for one. It only keeps the books: the roles
// decide what to send. Member is the role type of an idle server and Waiter
// that of a waiting caller (fakes in the unit tests).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nym::gw {

struct ProgramCounts {
    std::size_t idle = 0;
    std::size_t busy = 0;
    std::size_t registered() const { return idle + busy; }
};

template <class Member, class Waiter>
class BasicRegistry {
public:
    using Clock = std::chrono::steady_clock;
    // Bounds the memory of recent session ends whatever the number of IDs.
    static constexpr std::size_t kMaxRecentlyEnded = 4096;

    // A newly registered or waiting server. Serves the longest waiting
    // caller at once when there is one (returned, the server then counts as
    // busy); otherwise the server counts as idle.
    std::shared_ptr<Waiter> add_server(const std::string &program, std::shared_ptr<Member> server) {
        // One of the servers expected back after a session is back.
        if (const auto back = recently_ended_.find(program); back != recently_ended_.end())
            if (--back->second.expected == 0) recently_ended_.erase(back);
        auto &entry = programs_[program];
        if (!entry.waiters.empty()) {
            auto waiter = std::move(entry.waiters.front());
            entry.waiters.pop_front();
            ++entry.busy;
            return waiter;
        }
        entry.idle.push_back(std::move(server));
        return nullptr;
    }

    // The idle server that has waited longest, now counted as busy; null
    // when none is idle.
    std::shared_ptr<Member> take_idle(const std::string &program) {
        const auto found = programs_.find(program);
        if (found == programs_.end() || found->second.idle.empty()) return nullptr;
        auto server = std::move(found->second.idle.front());
        found->second.idle.pop_front();
        ++found->second.busy;
        return server;
    }

    // An idle server that has gone (closed, failed its PING).
    void remove_idle(const std::string &program, const Member *server) {
        const auto found = programs_.find(program);
        if (found == programs_.end()) return;
        std::erase_if(found->second.idle, [server](const auto &idle) { return idle.get() == server; });
        forget_if_unused(found);
    }

    // A session has ended: its server no longer counts as busy.
    void end_busy(const std::string &program) {
        const auto found = programs_.find(program);
        if (found == programs_.end() || found->second.busy == 0) return;
        --found->second.busy;
        forget_if_unused(found);
    }

    // A session of program has ended, and its server registers again soon
    // (the gateway ended its connection, and a server registers anew after
    // every session). For `grace`, or until that many servers have
    // registered, a caller that finds no server of the program waits for
    // one instead of being refused as not registered.
    void note_session_end(const std::string &program, Clock::time_point now, Clock::duration grace) {
        if (grace <= Clock::duration::zero()) return;
        if (recently_ended_.size() >= kMaxRecentlyEnded)
            std::erase_if(recently_ended_, [&](const auto &e) { return now - e.second.last > grace; });
        if (recently_ended_.size() >= kMaxRecentlyEnded && !recently_ended_.contains(program)) return;
        auto &back = recently_ended_[program];
        ++back.expected;
        back.last = now;
    }

    // True when a server of program is expected back: a session of it
    // ended less than grace ago, and not every such server has registered.
    bool ended_recently(std::string_view program, Clock::time_point now, Clock::duration grace) const {
        const auto found = recently_ended_.find(program);
        return found != recently_ended_.end() && now - found->second.last <= grace;
    }

    // When the last session of program that counts in ended_recently ended.
    std::optional<Clock::time_point> last_session_end(std::string_view program) const {
        const auto found = recently_ended_.find(program);
        if (found == recently_ended_.end()) return std::nullopt;
        return found->second.last;
    }

    // The callers waiting for a server of program, longest waiting first.
    std::vector<std::shared_ptr<Waiter>> waiters(std::string_view program) const {
        const auto found = programs_.find(program);
        if (found == programs_.end()) return {};
        return {found->second.waiters.begin(), found->second.waiters.end()};
    }

    // The idle servers of program, longest idle first.
    std::vector<std::shared_ptr<Member>> idle(std::string_view program) const {
        const auto found = programs_.find(program);
        if (found == programs_.end()) return {};
        return {found->second.idle.begin(), found->second.idle.end()};
    }

    // Every program ID with a server or a waiting caller, in order of the IDs.
    std::vector<std::string> programs() const {
        std::vector<std::string> names;
        for (const auto &[program, entry] : programs_) names.push_back(program);
        return names;
    }

    // How many callers wait for a server of program.
    std::size_t waiting(std::string_view program) const {
        const auto found = programs_.find(program);
        return found == programs_.end() ? 0 : found->second.waiters.size();
    }

    void add_waiter(const std::string &program, std::shared_ptr<Waiter> waiter) {
        programs_[program].waiters.push_back(std::move(waiter));
    }

    // A caller that stopped waiting (time up, closed). False when it was
    // no longer waiting (a server took it meanwhile).
    bool remove_waiter(const std::string &program, const Waiter *waiter) {
        const auto found = programs_.find(program);
        if (found == programs_.end()) return false;
        const auto removed =
            std::erase_if(found->second.waiters, [waiter](const auto &w) { return w.get() == waiter; });
        forget_if_unused(found);
        return removed > 0;
    }

    ProgramCounts counts(std::string_view program) const {
        const auto found = programs_.find(program);
        if (found == programs_.end()) return {};
        return {found->second.idle.size(), found->second.busy};
    }

    // Every program ID with a registered server, in order of the IDs.
    std::vector<std::pair<std::string, ProgramCounts>> list() const {
        std::vector<std::pair<std::string, ProgramCounts>> programs;
        for (const auto &[program, entry] : programs_)
            if (entry.idle.size() + entry.busy > 0)
                programs.emplace_back(program, ProgramCounts{entry.idle.size(), entry.busy});
        return programs;
    }

private:
    struct ProgramEntry {
        std::deque<std::shared_ptr<Member>> idle;
        std::size_t busy = 0;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    using EntryMap = std::map<std::string, ProgramEntry, std::less<>>;

    void forget_if_unused(typename EntryMap::iterator found) {
        const auto &entry = found->second;
        if (entry.idle.empty() && entry.busy == 0 && entry.waiters.empty()) programs_.erase(found);
    }

    struct ComingBack {
        std::size_t expected = 0;  // servers whose session ended and that have not registered since
        Clock::time_point last;    // the end of the last of those sessions
    };

    EntryMap programs_;
    std::map<std::string, ComingBack, std::less<>> recently_ended_;
};

}  // namespace nym::gw
