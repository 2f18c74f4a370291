/* An example server: offers Z_GREET, which greets NAME and counts the
 * lines of the table LINES, and raises Z_NO_NAME when NAME is blank.
 *
 *   example-server -D DESTINATION [--greeting WORD]
 *
 * -D (or -a, -g, -x) and -t are the library's registration options; the
 * library leaves --greeting and its value alone. The server serves one
 * session after another, as nymfiler does, until registering fails. */
#include <stdio.h>
#include <string.h>

#include "nym.h"

/* The last error of this thread, on stderr. */
static void report(const char *what) {
    ErrorInfo info;
    NymLastError(&info);
    fprintf(stderr, "%s failed: %s (%s)\n", what, info.message, info.key);
}

/* Blanks at the end of a received value are filling: drop them. */
static void trim(char *text, size_t size) {
    size_t n = size - 1;
    text[n] = '\0';
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

/* Z_GREET; context is the greeting word. */
static int32_t greet(ConnectionHandle handle, void *context) {
    char name[64] = ""; /* stays empty when NAME was not sent */
    char text[128] = "";
    ParameterEntry importing[] = {{"NAME", 4, NYM_TYPE_CHAR, sizeof name - 1, name}, {NULL, 0, 0, 0, NULL}};
    TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, 40, 0, 0, NULL}, {NULL, 0, 0, 0, 0, 0, NULL}};
    if (NymGetData(handle, importing, tables) != 0) return 1;
    trim(name, sizeof name);
    if (name[0] == '\0') return NymRaise(handle, "Z_NO_NAME", "NAME is blank: whom shall I greet?");
    /* A table the caller did not send has no handle. */
    const int32_t lines = tables[0].handle != 0 ? ItCount(tables[0].handle) : 0;
    snprintf(text, sizeof text, "%s, %s! (%d lines)", (const char *)context, name, (int)lines);
    ParameterEntry exporting[] = {{"TEXT", 4, NYM_TYPE_CHAR, (int32_t)strlen(text), text},
                                  {NULL, 0, 0, 0, NULL}};
    return NymSendData(handle, exporting, NULL);
}

int main(int argc, char **argv) {
    static char greeting[32] = "Hello";
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--greeting") == 0) snprintf(greeting, sizeof greeting, "%s", argv[i + 1]);
    }
    if (NymInstallFunctionContext("Z_GREET", greet, greeting, "Greets NAME; counts the lines of LINES") !=
        0) {
        report("NymInstallFunctionContext");
        return 1;
    }
    fprintf(stderr, "example server, libnym32 %s\n", NymVersion());
    for (;;) {
        const ConnectionHandle handle = NymAcceptLenient(argv);
        if (handle == 0) {
            report("NymAcceptLenient");
            return 1;
        }
        while (NymDispatch(handle) == 0) {
        }
        NymClose(handle);
    }
}
