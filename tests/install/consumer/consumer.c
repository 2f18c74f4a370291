/* A program of another project, built against an installed libnym32: it
 * includes nym.h as C, links the library and uses internal tables, which
 * need no connection. */
#include <nym.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    TableHandle table = ItCreate("LINES", 12, 0, 0);
    if (table == 0) return 1;
    char *line = ItAppLine(table);
    if (line == NULL) return 1;
    memcpy(line, "hello nym   ", 12);
    const char *first = ItGetLine(table, 1);
    if (first == NULL || ItLeng(table) != 12 || memcmp(first, "hello nym   ", 12) != 0) return 1;
    puts("consumer ok");
    return 0;
}
