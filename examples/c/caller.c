/* An example caller: calls Z_GREET of the example server with NAME and a
 * table LINES of the remaining arguments, and prints the answer.
 *
 *   example-caller DESTINATION NAME [LINE...]
 *
 * Exit status: what NymCallReceive gave (0 done, 1 failed, 2 exception,
 * 3 system exception), or 1 when the connection cannot be opened. */
#include <stdio.h>
#include <string.h>

#include "nym.h"

enum { kWidth = 40 };

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DESTINATION NAME [LINE...]\n", argv[0]);
        return 1;
    }
    ErrorInfo info;
    const ConnectionHandle connection = NymOpenDestination(argv[1]);
    if (connection == 0) {
        NymLastError(&info);
        fprintf(stderr, "cannot open %s: %s\n", argv[1], info.message);
        return 1;
    }
    /* The table is ours: filled here, freed with ItDestroy below. */
    const TableHandle lines = ItCreate("LINES", kWidth, 0, 0);
    for (int i = 3; lines != 0 && i < argc; ++i) {
        char *line = ItAppLine(lines);
        if (line == NULL) break;
        const size_t n = strlen(argv[i]) < kWidth ? strlen(argv[i]) : kWidth;
        memset(line, ' ', kWidth);
        memcpy(line, argv[i], n);
    }
    char text[128] = "";
    ParameterEntry exporting[] = {{"NAME", 4, NYM_TYPE_CHAR, (int32_t)strlen(argv[2]), argv[2]},
                                  {NULL, 0, 0, 0, NULL}};
    ParameterEntry importing[] = {{"TEXT", 4, NYM_TYPE_CHAR, sizeof text - 1, text}, {NULL, 0, 0, 0, NULL}};
    TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, kWidth, lines, 0, NULL}, {NULL, 0, 0, 0, 0, 0, NULL}};
    const char *exception = NULL;
    const int32_t result = NymCallReceive(connection, "Z_GREET", exporting, importing, tables, &exception);
    NymLastError(&info);
    if (result == NYM_CALL_OK) {
        /* The value comes blank-filled to the buffer's size. */
        size_t n = sizeof text - 1;
        text[n] = '\0';
        while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
        printf("%s\n", text);
    } else if (result == NYM_CALL_EXCEPTION || result == NYM_CALL_SYSTEM_EXCEPTION) {
        /* The name stays valid until NymClose; the server's message is in
         * the internal field (its first 127 bytes). */
        printf("exception %s: %s\n", exception, info.internal);
    } else {
        printf("failed: %s (%s)\n", info.message, info.key);
    }
    ItDestroy(lines);
    NymClose(connection);
    return result;
}
