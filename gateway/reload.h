// SIGHUP: the gateway reads its configuration, users file and access file
// again. A new set without a fault takes the place of the old one between
// two events of the loop: new connections, and handshakes not yet past
// their first frame, see the new settings; sessions, registrations and
// logon connections already running are not cut (what each setting does
// to them is in docs/gateway.md, "Reloading"). A set with faults is
// refused, each fault logged, and the old one stays. The listen address
// cannot change without a restart: a new one is logged and left aside.
#pragma once

#include <asio/signal_set.hpp>
#include <string>
#include <vector>

#include "context.h"
#include "gateway_settings.h"

namespace nym::gw {

// Until the loop waits for it, SIGHUP is held back (blocked) instead of
// ending the process, its default. hold_reload_signal is called before any
// thread starts, so that every thread inherits it; the loop's thread lets
// it through while the loop runs.
void hold_reload_signal();
void let_reload_signal_through();

class Reloader {
public:
    Reloader(GatewayContext &context, SettingsSource source);

    // Waits for SIGHUP, reloading on each.
    void start();
    // No more reloads (the gateway stops); SIGHUP is still caught, and ignored.
    void stop();

    // Reads the settings and applies them, or logs why not.
    void reload();

private:
    void wait();
    // Puts settings (read without a fault) in place of the context's.
    // Returns the faults that keep them out, if any.
    std::vector<std::string> apply(GatewaySettings settings);

    GatewayContext &context_;
    SettingsSource source_;
    asio::signal_set hangups_;
    bool stopped_ = false;
};

}  // namespace nym::gw
