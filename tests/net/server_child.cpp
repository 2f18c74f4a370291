#include "server_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nym.h"

namespace {

// What ECHO does to table T1 before sending it back, as its parameter MODE
// says: nothing (absent or "same"); "restored" changes a byte and puts it
// back; "copy" sends a new table with the same lines; "poke" changes one
// byte in place; "append" adds a line; "wider" sends the lines in a table
// one byte wider. Gives the table to send.
TableHandle modify(TableHandle t, const std::string &how) {
    const int width = ItLeng(t);
    char *first = static_cast<char *>(ItGetLine(t, 1));
    if (first == nullptr) return t;
    if (how == "restored" || how == "poke") first[0] = static_cast<char>(first[0] ^ 1);
    if (how == "restored") first[0] = static_cast<char>(first[0] ^ 1);
    if (how == "append") std::memcpy(ItAppLine(t), first, static_cast<std::size_t>(width));
    if (how != "copy" && how != "wider") return t;
    const int new_width = how == "copy" ? width : width + 1;
    const TableHandle other = ItCreate("T1", new_width, 0, 0);
    for (int i = 1; const char *line = static_cast<const char *>(ItGetLine(t, i)); ++i) {
        char *into = static_cast<char *>(ItAppLine(other));
        std::memset(into, ' ', static_cast<std::size_t>(new_width));
        std::memcpy(into, line, static_cast<std::size_t>(width));
    }
    return other;
}

// ECHO: IN comes back as OUT, and each received table of T1..T3 comes back
// (T1 changed as MODE says, see modify).
int32_t echo_handler(ConnectionHandle handle) {
    char in[20];
    char mode[10];
    std::memset(in, 0, sizeof in);
    std::memset(mode, ' ', sizeof mode);
    ParameterEntry params[] = {{"IN", 2, 0, 20, in}, {"MODE", 4, 0, 10, mode}, {nullptr, 0, 0, 0, nullptr}};
    TableEntry tables[] = {{"T1", 2, 0, 0, 0, 0, nullptr},
                           {"T2", 2, 0, 0, 0, 0, nullptr},
                           {"T3", 2, 0, 0, 0, 0, nullptr},
                           {nullptr, 0, 0, 0, 0, 0, nullptr}};
    if (NymGetData(handle, params, tables) != 0) return 1;
    std::string how(mode, sizeof mode);
    how.erase(how.find_last_not_of(' ') + 1);
    if (tables[0].handle != 0) tables[0].handle = modify(tables[0].handle, how);
    TableEntry back[4] = {};
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        if (tables[i].handle != 0) back[n++] = tables[i];
    }
    ParameterEntry out[] = {{"OUT", 3, 0, 20, in}, {nullptr, 0, 0, 0, nullptr}};
    return NymSendData(handle, out, back);
}

int32_t fail_handler(ConnectionHandle) {
    return 7;
}
int32_t silent_handler(ConnectionHandle) {
    return 0;
}
int32_t abort_handler(ConnectionHandle handle) {
    NymAbort(handle, "disk full at line 3");
    return 1;
}

[[noreturn]] void serve(const std::string &program_id, std::uint16_t port, int report) {
    std::string a = "-a" + program_id;
    std::string x = std::to_string(port);
    char name[] = "server", g[] = "-g", host[] = "127.0.0.1", xo[] = "-x";
    char *argv[] = {name, a.data(), g, host, xo, x.data(), nullptr};
    int32_t rc = 1;
    const ConnectionHandle h = NymAccept(argv);
    if (h != 0) {
        NymInstallFunction("ECHO", echo_handler, kEchoDocumentation);
        NymInstallFunction("FAIL", fail_handler, "fails");
        NymInstallFunction("SILENT", silent_handler, nullptr);
        NymInstallFunction("ABORT", abort_handler, "aborts");
        while ((rc = NymDispatch(h)) == 0) {
        }
    }
    ErrorInfo e{};
    NymLastError(&e);
    const std::string text = std::to_string(rc) + " " + e.key + " " + e.message;
    ssize_t ignored = ::write(report, text.data(), text.size());
    (void)ignored;
    NymClose(0);
    _exit(0);
}

}  // namespace

ServerChild::ServerChild(const std::string &program_id, std::uint16_t gateway_port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        serve(program_id, gateway_port, fds[1]);
    }
    ::close(fds[1]);
    report_fd_ = fds[0];
}

std::string ServerChild::finish() {
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (report_fd_ >= 0 && (n = ::read(report_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    if (report_fd_ >= 0) ::close(report_fd_);
    report_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
}

ServerChild::~ServerChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        finish();
    }
}
