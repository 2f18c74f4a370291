/*
 * Swaps the gateway's settings on SIGHUP while it runs. The signal reaches an asynchronous wait
 * that arms itself again after each reload. reload() reads the settings and records the outcome;
 * apply() first does all that can still fail, then replaces the context's config, users and TLS
 * context together, so a refused set leaves those three as they were.
 */
#include "reload.h"

#include <signal.h>

#include <csignal>
#include <stdexcept>

#include "log.h"
#include "password.h"
#include "tls_setup.h"

namespace nym::gw {
namespace {

// pthread_sigmask changes the calling thread only, and new threads inherit the mask, so where and
// when this is called matters.
void set_reload_signal_mask(int how) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(how, &hangup, nullptr);
}

std::string users_text(const std::optional<UsersTable> &users) {
    return users ? std::to_string(users->size()) + " users" : std::string("no users file");
}

}  // namespace

void hold_reload_signal() {
    set_reload_signal_mask(SIG_BLOCK);
}

void let_reload_signal_through() {
    set_reload_signal_mask(SIG_UNBLOCK);
}

Reloader::Reloader(GatewayContext &context, SettingsSource source)
    : context_(context), source_(std::move(source)), hangups_(context.io, SIGHUP) {}

void Reloader::start() {
    wait();
}

void Reloader::stop() {
    // Cancelling does not reach a handler already queued with success; the flag stops that one
    // from reloading and waiting again.
    stopped_ = true;
    std::error_code ignored;
    hangups_.cancel(ignored);
}

void Reloader::wait() {
    hangups_.async_wait([this](const std::error_code &error, int signal_number) {
        if (error || stopped_) return;
        log_line("reloading the settings on signal " + std::to_string(signal_number));
        reload();
        // Armed only after reload() has returned, so two reloads never overlap.
        wait();
    });
}

void Reloader::reload() {
    auto read = read_settings(source_);
    for (const auto &warning : read.value.warnings) log_line(LogLevel::warn, warning);
    // apply() sees only a set read without errors. Either way faults ends up holding the reasons
    // for refusal, and an empty list means the set is in use.
    auto faults = read.ok() ? apply(std::move(read.value)) : std::move(read.errors);
    auto &counters = context_.counters;
    ReloadResult result{std::chrono::system_clock::now(), faults.empty(), {}};
    ++(faults.empty() ? counters.reloads_applied : counters.reloads_refused);
    // The stored result is capped, while the log below gets every fault.
    for (std::size_t i = 0; i < faults.size() && i < kMaxReloadFaultsShown; ++i)
        result.faults.push_back(faults[i]);
    counters.last_reload = std::move(result);
    if (faults.empty()) return;
    for (const auto &fault : faults) log_line(LogLevel::error, "reload refused: " + fault);
    log_line(LogLevel::error, "reload refused: the settings in use stay");
}

std::vector<std::string> Reloader::apply(GatewaySettings settings) {
    auto &config = settings.config;
    // The first users file of a gateway that had none: unknown users are
    // checked against a hash made now, as at start.
    if (settings.users && context_.dummy_hash.empty()) {
        if (!start_password_hashing()) return {"cannot start libsodium"};
        try {
            context_.dummy_hash = make_dummy_hash();
        } catch (const std::exception &error) {
            return {error.what()};
        }
    }
    // The socket stays bound where it is; the rest applies all the same.
    const std::string listening = to_string(context_.config.listen);
    if (const std::string asked = to_string(config.listen); asked != listening) {
        log_line(LogLevel::warn, "listen cannot change on reload (from " + listening + " to " + asked +
                                     "): it stays until a restart; the other settings apply");
        // The bound address goes back into the new config, so the context keeps naming the real
        // socket. If 7000 is bound and a reload asks for 7001, the next reload is again compared
        // with 7000.
        config.listen = context_.config.listen;
    }
    // Presence is compared first, so setting or removing the address counts as a change, and both
    // values exist by the time they are dereferenced.
    if (config.monitor_listen.has_value() != context_.config.monitor_listen.has_value() ||
        (config.monitor_listen &&
         to_string(*config.monitor_listen) != to_string(*context_.config.monitor_listen))) {
        log_line(LogLevel::warn, "monitor_listen cannot change on reload: it stays until a restart");
        config.monitor_listen = context_.config.monitor_listen;
    }
    // A new certificate or key (renewed, say) serves the connections from
    // now on; those already running keep the one they began with.
    std::unique_ptr<asio::ssl::context> tls;
    if (config.tls != TlsMode::off) {
        auto made = make_tls_context(config);
        for (const auto &warning : made.warnings) log_line(LogLevel::warn, warning);
        // The last way out with a fault. Anything new that can refuse the settings belongs above
        // the swap.
        if (!made.fault.empty()) return {made.fault};
        tls = std::move(made.context);
    }
    // Copied out because config is moved from on the next line; the limits further down read
    // context_.config for the same reason.
    const LogLevel level = config.log_level;
    context_.config = std::move(config);
    context_.users = std::move(settings.users);
    // With TLS off this is null and takes the place of any earlier context.
    context_.tls = std::move(tls);
    context_.passwords.set_max_queued(context_.config.max_queued_logons);
    context_.builtin_bytes->set_limit(context_.config.max_builtin_total_bytes);
    context_.failed_addresses.set_settings(GatewayContext::limiter_settings(context_.config));
    context_.failed_users.set_settings(GatewayContext::limiter_settings(context_.config));
    context_.failed_users_at.set_settings(GatewayContext::limiter_settings(context_.config));
    log_line("settings reloaded (" + users_text(context_.users) + ")");
    // Changed last, so the line above is still logged under the old level.
    set_log_level(level);
    return {};
}

}  // namespace nym::gw
