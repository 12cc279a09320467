/*
 * trace.c --
 *
 *	The library's trace output: the categories ZOZIROD_DEBUG names, and
 *	one line per trace on standard output.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

int debugLevel;
int debugInit;

/*
 * msqlInitDebug --
 *	Reads ZOZIROD_DEBUG and switches on the trace categories it names,
 *	printing the banner and one line per matching token.  Called once
 *	per process, by the first msqlConnect.
 */
void
msqlInitDebug(void)
{
    static const struct {
	const char *token;
	int bit;
	const char *line;
    } levels[] = {
	{"msql_query", DEBUG_QUERY, "Debug level : query\n"},
	{"msql_api", DEBUG_API, "Debug level : api\n"},
	{"msql_malloc", DEBUG_MALLOC, "Debug level : malloc\n"},
    };
    const char *value = getenv("ZOZIROD_DEBUG");
    char *copy;
    char *save = NULL;
    char *tok;
    size_t i;

    if (value == NULL) {
	return;
    }
    copy = copyText(value);
    printf("\n-------------------------------------------------------\n");
    printf("ZOZIROD_DEBUG found. libmsql started with the following:-\n\n");
    for (tok = copy ? strtok_r(copy, ":", &save) : NULL; tok != NULL;
	    tok = strtok_r(NULL, ":", &save)) {
	for (i = 0; i < sizeof levels / sizeof levels[0]; i++) {
	    if (strcmp(tok, levels[i].token) == 0) {
		debugLevel |= levels[i].bit;
		printf("%s", levels[i].line);
	    }
	}
    }
    free(copy);
    printf("\n-------------------------------------------------------\n\n");
}

/*
 * msqlDebug --
 *	Prints "[libmsql] " and the formatted text on standard output and
 *	flushes it, when module shares a category with debugLevel.  A text
 *	longer than the 1024-byte buffer is cut and ends in "...\n", so that
 *	the output stays one line per trace.
 */
void
msqlDebug(int module, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    int n;

    if ((module & debugLevel) == 0) {
	return;
    }
    if (fmt == NULL) {
	return;
    }
    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
	return;
    }
    if ((size_t) n >= sizeof buf) {
	memcpy(buf + sizeof buf - 5, "...\n", 5);
    }
    printf("[libmsql] %s", buf);
    fflush(stdout);
}
