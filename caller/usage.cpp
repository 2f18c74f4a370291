// The caller's usage text, written to standard output. It documents the
// library's connection, logon and argument-file options too, since they are
// given on this program's command line. The text is fixed: scripts compare
// it byte for byte, odd spellings and trailing blanks included.
#include "caller.h"

// Writes the strings in array order with nothing between them, so each piece must carry its own
// line breaks. The count is a parameter because an array passed here arrives as a bare pointer
// that no longer knows its length.
static void print_pieces(FILE *stream, const char *const *pieces, std::size_t count) {
    // fputs adds no line break of its own and gives a percent sign no special meaning, so the
    // pieces reach the stream exactly as they are spelled.
    for (std::size_t i = 0; i < count; ++i) std::fputs(pieces[i], stream);
}

// The connection and logon part alone, on a stream the caller picks; print_caller_usage passes
// stdout and sets it between its own two parts.
void print_connection_help(FILE *stream) {
    // A comma ends a piece, and literals with no comma between them are joined into one: the -d
    // entry is two source lines but a single element. Only the joined text matters to the output,
    // so splitting or merging pieces changes the count but not a byte of what is printed.
    static const char *const pieces[] = {
        "NYM connection options:\n\n",
        "  -d <destination>      name of the NYM destination.\n"
        "           Necessary, if you are using a 'sideinfo' file.\n\n",
        "  -2                    SNA mode on.\n"
        "           You must set this if you want to connect to Selk.\n"
        "           All other conection data must be suppplied by a\n"
        "           sideinfo file.\n\n",
        "  -3                    Tarvo mode on.\n"
        "           You must set this if you want to connect to Tarvo.\n"
        "           Specify the following options:\n\n",
        "      -h <hostname>         hostname of the Tarvo target system.\n\n",
        "      -s <system number>    system number of the target system.\n"
        "           this determines the TCP/IP service to be used to connect\n"
        "           to the Tarvo system. The default value is 0 and the default\n"
        "           service being used then is zolgw00.\n\n",
        "      -gui               start zolgui\n"
        "           to allow panelet and graphics processing\n"
        "           (3.0C or later required on the target system).\n\n",
        "      Using an intermediate ZOL gateway, specify:\n"
        "           -g <gateway host>\n"
        "           -x <gateway service>\n"
        "           (must not be used with -gui or -debug option).\n\n",
        "  -balanced             load balancing mode.\n"
        "           Another way to connect to Tarvo, if the Tarvo system is 3.0C\n"
        "           or later and workload balancing is active on that system.\n"
        "           Requests are automatically routed to the application server\n"
        "           having the best response times in the moment.\n"
        "           Specify the following options:\n\n",
        "      -h <host name>     hostname of Tarvo's message server.\n\n",
        "      -s <system name>   name of the target system.\n"
        "           This determines the TCP/IP service to be used to connect\n"
        "           to the Tarvo system. \n"
        "           The system name is a 3 letter word. If the system name\n"
        "           is XXX, the service being used is zolXXX.\n\n",
        "      -g <group name>    name of application server group.\n"
        "           The default is PUBLIC.\n\n",
        "      -gui               start zolgui\n"
        "           to allow panelet and graphics processing.\n\n",
        "additional options:\n\n",
        "  -t              turn trace on.\n"
        "           all operations are written to the trace file 'dev_nym'\n\n",
        "  -debug          turn Tesk/4 debugging mode on.\n"
        "           this can only be done, if zolgui is installed on the client\n"
        "           system and the target system has version 3.0C or later.\n\n",
        "NYM logon data:\n\n",
        "  -u <userid>      ZOL userid.\n\n",
        "  -p <password>    password.\n\n",
        "  -c <client>      client.\n\n",
        "  -l <language>    logon language.\n\n",
    };
    // The element count follows the array when pieces are added or removed. The division works
    // only here, where pieces is still an array and not a pointer.
    print_pieces(stream, pieces, sizeof pieces / sizeof pieces[0]);
}

// Prints syntax and function options first, then the connection options, then the rest. The text
// is cut into two arrays because the shared connection part belongs in the middle.
void print_caller_usage() {
    static const char *const function_pieces[] = {
        "\n",
        "NYM command line interface\n\n",
        "Syntax :\n",
        "         nymcall [connect options] <function options>\n\n",
        "with\n",
        "function options =\n",
        "          -F <function module\n",
        "          -E <parameter>=<value>\n",
        "          -T <table name>,<width>,[r=<file>][,w=<file>]\n",
        "             where <file> is a path name to read from (r)\n",
        "             or write to (w) the internal table. \n",
        "             If <file> is -, stdin or stdout is used.\n\n",
    };
    // The blanks before the line breaks of the -i and -o rows lie inside the literals, so they are
    // printed too.
    static const char *const further_pieces[] = {
        "further options:\n\n",
        "         -i <input file for argv>       \n",
        "         -o <output file for argv>      \n",
        "          -?                             this text\n\n",
    };
    // With 4-byte pointers this is 48 / 4 = 12 pieces. All three calls must name the same stream,
    // since separately buffered streams could come out in another order.
    print_pieces(stdout, function_pieces, sizeof function_pieces / sizeof function_pieces[0]);
    print_connection_help(stdout);
    print_pieces(stdout, further_pieces, sizeof further_pieces / sizeof further_pieces[0]);
}
