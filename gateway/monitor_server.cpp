/*
 * Accepts TCP connections, takes one HTTP request head from each, sends one answer and closes.
 * MonitorServer accepts in a chain, one accept at a time, and puts each MonitorConnection in the
 * set of the shared State, which keeps it alive. A connection feeds chunks to http_parser until
 * the head is complete, checks whom the request is for, then its method and path, and writes the
 * page; a refusal or the head timeout goes out through the same answer(). A connection ends in
 * close(), which takes it out of the set. State is changed without a lock, so these handlers must
 * run one at a time.
 */
#include "monitor_server.h"

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <map>
#include <set>
#include <string_view>

#include "asio_endpoint.h"
#include "log.h"
#include "monitor_pages.h"

namespace nym::gw {
namespace {

// Connections the system holds until they are accepted: room for a burst,
// so that a health check's connect is not dropped while the port makes room.
constexpr int kMonitorBacklog = 128;
// Pause after a failed accept before the next one.
constexpr int kAcceptRetryMs = 100;
// What is read and dropped after an answer before the connection is closed.
constexpr std::size_t kMaxDrainedBytes = 64 * 1024;

std::string_view status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// Builds the whole answer as one string, so that a single write sends it. Content-Length is the
// size of the body even when head_only leaves the body out: a HEAD request gets the headers that
// the same GET would get.
std::string response(const MonitorPage &page, bool head_only) {
    std::string text = "HTTP/1.1 " + std::to_string(page.status) + " " +
                       std::string(status_text(page.status)) + "\r\nContent-Type: " + page.content_type +
                       "\r\nContent-Length: " + std::to_string(page.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    // HTTP wants a 405 to name the methods that are allowed.
    if (page.status == 405) text += "Allow: GET, HEAD\r\n";
    text += "\r\n";
    if (!head_only) text += page.body;
    return text;
}

MonitorPage plain(int status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

// The server and each connection hold this by shared_ptr, and the set in turn holds the
// connections: a cycle that close() breaks by erasing. The context is a reference, so it has to
// outlive any connection that may still answer.
struct MonitorServer::State {
    GatewayContext &context;
    std::set<std::shared_ptr<class MonitorConnection>> connections;
    bool stopped = false;
    // Numbers the connections in the order they came.
    std::uint64_t accepted = 0;
};

// One request and its answer. The request line and headers are read by
// http_parser; a body is never read (GET only).
class MonitorConnection : public std::enable_shared_from_this<MonitorConnection> {
public:
    MonitorConnection(asio::ip::tcp::socket socket, std::shared_ptr<MonitorServer::State> state)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          state_(std::move(state)),
          number_(++state_->accepted) {
        // This fails when the peer has already gone. The address then stays the default one, and
        // such connections count as one peer in make_room().
        std::error_code error;
        const auto remote = socket_.remote_endpoint(error);
        if (!error) peer_address_ = remote.address();
        http_parser_init(&parser_, HTTP_REQUEST);
        // The callbacks capture nothing, as the C parser needs plain functions, and find their
        // connection through this raw pointer. The object must therefore stay where it was built.
        parser_.data = this;
        http_parser_settings_init(&settings_);
        settings_.on_url = [](http_parser *parser, const char *at, std::size_t length) {
            auto *self = static_cast<MonitorConnection *>(parser->data);
            self->url_.append(at, length);
            return 0;
        };
        // A header's name and value may each come in pieces; a name after a
        // value begins the next header.
        settings_.on_header_field = [](http_parser *parser, const char *at, std::size_t length) {
            auto *self = static_cast<MonitorConnection *>(parser->data);
            if (self->in_value_) {
                self->field_.clear();
                self->in_value_ = false;
            }
            self->field_.append(at, length);
            return 0;
        };
        settings_.on_header_value = [](http_parser *parser, const char *at, std::size_t length) {
            auto *self = static_cast<MonitorConnection *>(parser->data);
            if (!self->in_value_) {
                self->in_value_ = true;
                // The name is complete when the first piece of its value comes, so this is decided
                // once per header. A Host value in two pieces, "local" and "host", adds 1 to
                // hosts_ and leaves "localhost" in host_.
                self->in_host_ = is_host(self->field_);
                if (self->in_host_) ++self->hosts_;
            }
            if (self->in_host_) self->host_.append(at, length);
            return 0;
        };
        settings_.on_headers_complete = [](http_parser *parser) {
            static_cast<MonitorConnection *>(parser->data)->head_done_ = true;
            // The head is all we read: stop the parser here.
            http_parser_pause(parser, 1);
            return 0;
        };
    }

    // Not part of the constructor because shared_from_this() needs a shared_ptr that already owns
    // the object. The handlers hold self, so the connection lives until the last of them has run,
    // even after close() has taken it out of the set.
    void start() {
        timer_.expires_after(std::chrono::milliseconds(kMonitorHeadTimeoutMs));
        timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
            // A wait that expired just before answer() cancelled it still arrives here without an
            // error, so answered_ is tested too.
            if (!error && !self->answered_) self->answer(plain(408, "request timeout\n"), false);
        });
        read_next();
    }

    // May run more than once: when the write timeout closes the socket, the aborted write calls it
    // again. Socket errors are ignored and erasing an absent connection does nothing.
    void close() {
        std::error_code ignored;
        timer_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        state_->connections.erase(shared_from_this());
    }

    // Still waiting for its request head (and so one that may make room).
    bool waiting() const { return !answered_; }
    std::uint64_t number() const { return number_; }
    const asio::ip::address &peer_address() const { return peer_address_; }

private:
    static bool is_host(std::string_view field) {
        constexpr std::string_view kHost = "host";
        return field.size() == kHost.size() &&
               std::equal(field.begin(), field.end(), kHost.begin(),
                          [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    }

    // What the request's Host (and the authority of a target in absolute
    // form) say of whom it is for.
    HostCheck check_hosts() const {
        // The values of several Host headers run together in host_, so the count has to be tested
        // before the value is used.
        if (hosts_ > 1) return HostCheck::bad;
        std::string_view host = host_;
        while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
        const auto by_header = check_monitor_host(state_->context.config, host);
        if (by_header != HostCheck::served) return by_header;
        const auto scheme = url_.find("://");
        if (url_.starts_with('/') || scheme == std::string::npos) return by_header;
        const auto start = scheme + 3;
        // With "://" at 4, start is 7; for the authority localhost:81 the next slash is at 19,
        // which gives 12 characters. When nothing follows the authority, the count is far too
        // large and substr cuts it at the end of the target.
        const auto authority = std::string_view(url_).substr(start, url_.find_first_of("/?#", start) - start);
        // user@host is no form a request names its host in.
        if (authority.find('@') != std::string_view::npos) return HostCheck::bad;
        // The target's authority names a host: an empty one does not do.
        if (authority.empty()) return HostCheck::bad;
        return check_monitor_host(state_->context.config, authority);
    }

    void read_next() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const std::error_code &error, std::size_t got) {
                                    // A read may still be pending when the 408 goes out, or may
                                    // have completed just before close(); its bytes must not reach
                                    // the parser.
                                    if (self->answered_ || !self->socket_.is_open()) return;
                                    if (error) return self->close();
                                    self->on_bytes(std::string_view(self->chunk_.data(), got));
                                });
    }

    void on_bytes(std::string_view bytes) {
        const std::size_t taken = http_parser_execute(&parser_, &settings_, bytes.data(), bytes.size());
        // The parser stops at the head's end: what it took is head.
        received_ += taken;
        // Tested before head_done_, so that a head that is complete but too long is refused as
        // well. Exactly 8192 bytes pass: after four full chunks of 2048, one more byte of head
        // makes 8193 and a 431.
        if (received_ > kMaxRequestHead) return answer(plain(431, "request head too large\n"), false);
        // Has to come before the error test: the pause set in on_headers_complete leaves the
        // parser in HPE_PAUSED with bytes possibly untaken, which would look like a bad request.
        if (head_done_) return on_request();
        if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK || taken != bytes.size())
            return answer(plain(400, "bad request\n"), false);
        read_next();
    }

    void on_request() {
        // Comes before method and path, so that a request meant for another host never gets as far
        // as a page.
        switch (check_hosts()) {
            case HostCheck::served:
                break;
            case HostCheck::bad:
                return answer(plain(400, "bad Host\n"), false);
            case HostCheck::not_served:
                return answer(plain(421,
                                    "this port answers only for its addresses, localhost and the "
                                    "names of monitor_hosts\n"),
                              false);
        }
        const bool head = parser_.method == HTTP_HEAD;
        if (parser_.method != HTTP_GET && !head) return answer(plain(405, "only GET\n"), false);
        http_parser_url parts;
        http_parser_url_init(&parts);
        // A target in absolute form that ends after its authority has no path and gets a 400. The
        // query is not part of the path: "/metrics?x=1" asks for "/metrics".
        if (http_parser_parse_url(url_.data(), url_.size(), 0, &parts) != 0 ||
            !(parts.field_set & (1 << UF_PATH)))
            return answer(plain(400, "bad request target\n"), false);
        const std::string_view path(url_.data() + parts.field_data[UF_PATH].off,
                                    parts.field_data[UF_PATH].len);
        answer(monitor_page(state_->context, path), head);
    }

    void answer(const MonitorPage &page, bool head_only) {
        // Set first: from here on make_room() passes this connection over, and a late read handler
        // returns at once.
        answered_ = true;
        timer_.cancel();
        // A member, because async_write only refers to the bytes: a local string would be gone
        // before they are sent.
        out_ = response(page, head_only);
        // The same timer now limits the write. If the write ends first, close() cancels this wait;
        // if the wait ends first, close() aborts the write.
        timer_.expires_after(std::chrono::milliseconds(kMonitorWriteTimeoutMs));
        timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
            if (!error) self->close();
        });
        asio::async_write(
            socket_, asio::buffer(out_),
            [self = shared_from_this()](const std::error_code &, std::size_t) { self->close(); });
    }

    // Members are initialised in this order and the constructor relies on it: timer_ takes its
    // executor from socket_, and number_ counts through state_, as the parameter has been moved
    // from by then.
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<MonitorServer::State> state_;
    http_parser parser_{};
    http_parser_settings settings_{};
    std::array<char, 2048> chunk_{};
    std::uint64_t number_;
    asio::ip::address peer_address_;
    std::size_t received_ = 0;
    std::size_t drained_ = 0;
    std::string url_;
    // The header being read, the Host value and how many Host headers came.
    std::string field_;
    bool in_value_ = false;
    bool in_host_ = false;
    std::string host_;
    int hosts_ = 0;
    bool head_done_ = false;
    bool answered_ = false;
    std::string out_;
};

// Each step runs only if the ones before it succeeded, so the message carries the first failure.
MonitorServer::MonitorServer(asio::io_context &io, GatewayContext &context, const Endpoint &where)
    : acceptor_(io), accept_retry_(io), state_(std::make_shared<State>(State{context, {}, false})) {
    const auto endpoint = to_asio(where);
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    // Lets a restarted gateway bind while old connections on the port are still in TIME_WAIT.
    if (!error) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(kMonitorBacklog, error);
    if (error) error_ = "cannot listen for monitoring on " + to_string(where) + ": " + error.message();
}

MonitorServer::~MonitorServer() {
    stop();
}

// Asks the socket, not the configuration, so after binding to port 0 it gives the port the system
// chose; 0 means there is no bound socket.
std::uint16_t MonitorServer::port() const {
    std::error_code error;
    const auto local = acceptor_.local_endpoint(error);
    return error ? 0 : local.port();
}

// Call once: each accept handler begins the next accept, so a second call would run two chains
// side by side.
void MonitorServer::start() {
    accept_next();
}

// Can be called again, as the destructor does: the acceptor is then closed and the set empty.
void MonitorServer::stop() {
    state_->stopped = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    // A copy, because close() erases from the set that the loop would otherwise be walking.
    const auto open = state_->connections;
    for (const auto &connection : open) connection->close();
}

// If address A has 12 waiting connections and B has 3, the one of A with the lowest number is
// closed. When addresses tie for the most, the lowest number among all of them decides.
bool MonitorServer::make_room() {
    std::map<asio::ip::address, std::size_t> waiting;
    for (const auto &connection : state_->connections)
        if (connection->waiting()) ++waiting[connection->peer_address()];
    if (waiting.empty()) return false;
    const auto most = std::max_element(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) {
                          return a.second < b.second;
                      })->second;
    std::shared_ptr<MonitorConnection> oldest;
    for (const auto &connection : state_->connections) {
        if (!connection->waiting() || waiting[connection->peer_address()] != most) continue;
        if (!oldest || connection->number() < oldest->number()) oldest = connection;
    }
    // Never null here: waiting is not empty, so at least one connection matched most.
    oldest->close();
    return true;
}

void MonitorServer::accept_next() {
    acceptor_.async_accept(
        [this, state = state_](const std::error_code &error, asio::ip::tcp::socket socket) {
            // The server may be destroyed before this handler runs. The captured state is still
            // there, so stopped is read from it before anything is reached through this.
            if (state->stopped || error == asio::error::operation_aborted) return;
            if (!error) {
                // make_room() runs only at the limit. It takes the set from 16 to 15 before the
                // new connection is inserted, so the limit holds.
                if (state->connections.size() >= kMaxMonitorConnections && !make_room()) {
                    // Every connection is being answered: this one is closed
                    // unanswered.
                    std::error_code ignored;
                    socket.close(ignored);
                } else {
                    auto connection = std::make_shared<MonitorConnection>(std::move(socket), state);
                    state->connections.insert(connection);
                    connection->start();
                }
                return accept_next();
            }
            // Out of descriptors or memory: accepting again at once would fail
            // again at once. Wait a little first.
            log_line(LogLevel::warn, "monitor: accept failed: " + error.message());
            accept_retry_.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            // stop() cancels this wait, and a wait that had already expired by then is caught by
            // stopped.
            accept_retry_.async_wait([this, state](const std::error_code &waited) {
                if (!waited && !state->stopped) accept_next();
            });
        });
}

}  // namespace nym::gw
