/*
 * Writes the help text and the version report of nymgw to a stream the caller chooses. The help is
 * one fixed string, while the version report is put together at run time from constants in the two
 * included headers, so it follows changes made there. Neither function keeps state, returns a
 * status or ends the process, which leaves the exit to the caller.
 */
#include "usage.h"

#include "nym_version.h"
#include "protocol.h"

namespace nym::gw {

void print_usage(std::FILE *out) {
    // The literals are joined into one string, so each line carries its own line break. Defaults
    // and option names are plain text here, not taken from constants: a changed default port, for
    // example, has to be changed here too.
    std::fputs(
        "Usage: nymgw [--listen ADDRESS:PORT] [--config FILE] [--port-file FILE]\n"
        "             [--monitor ADDRESS:PORT] [--monitor-port-file FILE]\n"
        "       nymgw --check-config FILE [--listen ADDRESS:PORT]\n"
        "       nymgw --hash-password\n"
        "       nymgw --help\n"
        "       nymgw --version\n"
        "\n"
        "The nym gateway: servers register under a program ID, callers are paired\n"
        "with an idle server of the program they open, and logon connections are\n"
        "answered by the gateway's own functions (NYM_ECHO, NYM_RAISE,\n"
        "NYM_LIST_PROGRAMS) after a check against the users file.\n"
        "\n"
        "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:48300, the port\n"
        "                         of system number 00); [::1]:PORT for IPv6; port 0\n"
        "                         takes any free port\n"
        "  --config FILE          ini file with the gateway's settings (allowed\n"
        "                         addresses and program IDs, users file, limits)\n"
        "  --port-file FILE       write the port actually bound, once listening\n"
        "  --monitor ADDRESS:PORT serve /healthz, /metrics, /status and a status\n"
        "                         page over HTTP there (monitor_listen; off unless\n"
        "                         set); port 0 takes any free port\n"
        "  --monitor-port-file FILE  write the monitoring port actually bound\n"
        "  --check-config FILE    read the configuration and the files it names as\n"
        "                         the gateway would, print every fault (or FILE: ok)\n"
        "                         and exit; nothing is started\n"
        "  --hash-password        read a password on standard input, print its hash\n"
        "                         for the users file\n"
        "  --help, -h             this text\n"
        "  --version, -v          the version, protocol version and codecs\n"
        "\n"
        "Without a configuration only loopback peers may register and call.\n"
        "Logs go to standard error. SIGHUP reloads the configuration and its files;\n"
        "SIGTERM or SIGINT stops the gateway once running calls have finished\n"
        "(at most shutdown_grace_ms; a second signal stops it at once).\n",
        out);
}

void print_version(std::FILE *out) {
    // The cast makes the argument match %u whatever integer type kVersion has. No line break
    // follows "codecs", since the loop below goes on with the same line.
    std::fprintf(out, "nymgw %s\nprotocol %u\ncodecs", NYM_VERSION, static_cast<unsigned>(proto::kVersion));
    // This list fixes the order of the names; a new codec has to be added here as well as to
    // kAllCodecs to be shown.
    for (const std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd}) {
        // Each codec is tested as a bit of the kAllCodecs mask. The blank comes before the name,
        // so no trailing blank is left after the last one.
        if ((proto::kAllCodecs & codec) != 0) std::fprintf(out, " %s", proto::codec_name(codec));
    }
    std::fputs("\n", out);
}

}  // namespace nym::gw
