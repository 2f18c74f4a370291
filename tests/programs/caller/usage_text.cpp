// The usage text of nymcall, byte for byte (note the trailing blanks).
#include "caller_fixture.h"

// Holds the usage text as one raw string literal, so quotes, backslashes and parentheses stand for
// themselves and every blank and line break between the delimiters is data. The text starts with a
// line break, because the first one follows the opening parenthesis directly, and it ends with
// two, the last one closing an empty line. Re-indenting, trimming trailing blanks or adding a
// comment inside the literal changes the bytes. The array also has a terminating NUL, so its
// sizeof is one more than the length of the text. A const array is local to its file unless an
// earlier declaration makes it extern.
const char kUsageText[] = R"USAGE(
NYM command line interface

Syntax :
         nymcall [connect options] <function options>

with
function options =
          -F <function module
          -E <parameter>=<value>
          -T <table name>,<width>,[r=<file>][,w=<file>]
             where <file> is a path name to read from (r)
             or write to (w) the internal table. 
             If <file> is -, stdin or stdout is used.

NYM connection options:

  -d <destination>      name of the NYM destination.
           Necessary, if you are using a 'sideinfo' file.

  -2                    SNA mode on.
           You must set this if you want to connect to Selk.
           All other conection data must be suppplied by a
           sideinfo file.

  -3                    Tarvo mode on.
           You must set this if you want to connect to Tarvo.
           Specify the following options:

      -h <hostname>         hostname of the Tarvo target system.

      -s <system number>    system number of the target system.
           this determines the TCP/IP service to be used to connect
           to the Tarvo system. The default value is 0 and the default
           service being used then is zolgw00.

      -gui               start zolgui
           to allow panelet and graphics processing
           (3.0C or later required on the target system).

      Using an intermediate ZOL gateway, specify:
           -g <gateway host>
           -x <gateway service>
           (must not be used with -gui or -debug option).

  -balanced             load balancing mode.
           Another way to connect to Tarvo, if the Tarvo system is 3.0C
           or later and workload balancing is active on that system.
           Requests are automatically routed to the application server
           having the best response times in the moment.
           Specify the following options:

      -h <host name>     hostname of Tarvo's message server.

      -s <system name>   name of the target system.
           This determines the TCP/IP service to be used to connect
           to the Tarvo system. 
           The system name is a 3 letter word. If the system name
           is XXX, the service being used is zolXXX.

      -g <group name>    name of application server group.
           The default is PUBLIC.

      -gui               start zolgui
           to allow panelet and graphics processing.

additional options:

  -t              turn trace on.
           all operations are written to the trace file 'dev_nym'

  -debug          turn Tesk/4 debugging mode on.
           this can only be done, if zolgui is installed on the client
           system and the target system has version 3.0C or later.

NYM logon data:

  -u <userid>      ZOL userid.

  -p <password>    password.

  -c <client>      client.

  -l <language>    logon language.

further options:

         -i <input file for argv>       
         -o <output file for argv>      
          -?                             this text

)USAGE";
