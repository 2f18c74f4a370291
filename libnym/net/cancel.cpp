#include "cancel.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace nym::net {

// One connection's entry. handle and users are how a cancel and the
// connection's end keep out of each other's way without a lock: a cancel
// counts itself in users before it reads handle, and the end clears handle
// before it waits for users to drop to 0, so that no cancel that saw the
// handle is still writing when the slot goes to another connection. The
// socket of a blocking read is guarded the same way: the reader clears it
// and waits for users to drop to 0 before the socket may close.
//
// All of these are sequentially consistent: a reader stores socket, then
// loads cancelled; a cancel stores cancelled, then loads socket. So either
// the reader sees the cancel and does not read, or the cancel sees the
// socket and shuts it down.
struct CancelSlot {
    std::atomic<ConnectionHandle> handle{0};  // 0 while not published
    std::atomic<int> users{0};                // cancels reading this slot now
    std::atomic<bool> cancelled{false};
    std::atomic<int> fd{-1};      // the eventfd, made when the slot is first taken
    std::atomic<int> socket{-1};  // the socket a read blocks on now, or -1
    bool taken = false;           // guarded by g_take
};

namespace {

static_assert(std::atomic<ConnectionHandle>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

constexpr std::size_t kSlotsPerBlock = 64;

// Blocks are added at the end and never freed: a cancel may walk them at
// any moment.
struct SlotBlock {
    CancelSlot slots[kSlotsPerBlock];
    std::atomic<SlotBlock *> next{nullptr};
};

std::atomic<SlotBlock *> g_first{nullptr};
// Guards taking and giving back slots and adding blocks; never taken by a
// cancel.
std::mutex g_take;

CancelSlot *take_slot() {
    const std::lock_guard lock(g_take);
    SlotBlock *last = nullptr;
    for (SlotBlock *b = g_first.load(); b != nullptr; b = b->next.load()) {
        for (CancelSlot &s : b->slots) {
            if (!s.taken) {
                s.taken = true;
                return &s;
            }
        }
        last = b;
    }
    auto *block = new SlotBlock();
    block->slots[0].taken = true;
    if (last == nullptr) {
        g_first.store(block);
    } else {
        last->next.store(block);
    }
    return &block->slots[0];
}

// Waits for the cancels that are reading the slot now (a few instructions
// each).
void wait_for_users(const CancelSlot &s) {
    while (s.users.load() != 0) sched_yield();
}

void give_back(CancelSlot *s) {
    // No cancel reaches the slot from here on.
    s->handle.store(0);
    s->socket.store(-1);
    wait_for_users(*s);
    const int fd = s->fd.load();
    if (fd >= 0) {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    s->cancelled.store(false);
    const std::lock_guard lock(g_take);
    s->taken = false;
}

void cancel_slot(CancelSlot &s) {
    s.cancelled.store(true);
    // A read blocking on the socket returns at once (with the end of the
    // stream); the reader sees cancelled and reports the cancel.
    if (const int socket = s.socket.load(); socket >= 0) ::shutdown(socket, SHUT_RDWR);
    const int fd = s.fd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

Cancellation::Cancellation() : slot_(take_slot()) {
    if (slot_->fd.load() < 0) slot_->fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Cancellation::~Cancellation() {
    give_back(slot_);
}

void Cancellation::publish(ConnectionHandle handle) {
    slot_->handle.store(handle);
}

int Cancellation::fd() const {
    return slot_->fd.load();
}

bool Cancellation::requested() const {
    return slot_->cancelled.load(std::memory_order_relaxed);
}

bool Cancellation::begin_blocking(int fd) {
    slot_->socket.store(fd);
    if (!slot_->cancelled.load()) return true;
    end_blocking();
    return false;
}

void Cancellation::end_blocking() {
    slot_->socket.store(-1);
    wait_for_users(*slot_);
}

bool cancel_connection(ConnectionHandle handle) noexcept {
    const int saved_errno = errno;
    bool found = false;
    for (SlotBlock *b = g_first.load(); b != nullptr; b = b->next.load()) {
        for (CancelSlot &s : b->slots) {
            s.users.fetch_add(1);
            const ConnectionHandle h = s.handle.load();
            if (h != 0 && (handle == 0 || h == handle)) {
                cancel_slot(s);
                found = true;
            }
            s.users.fetch_sub(1);
        }
    }
    errno = saved_errno;
    return found;
}

}  // namespace nym::net
