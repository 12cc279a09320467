/*
 * requests.c --
 *
 *	The protocol's requests by code: the one table their labels come
 *	from, for the client's traces and the server's log and dispatch.
 */

#include "msql_proto.h"

static const char *const requestNames[] = {
    NULL,
    "Quit",
    "Init DB",
    "Query",
    "DB List",
    "Table List",
    "Field List",
    "Create DB",
    "Drop DB",
    "Reload ACL",
    "Shutdown"
};

/*
 * msqlRequestName --
 *	Returns the label of request code, or null when code names no
 *	request.
 */
const char *
msqlRequestName(int code)
{
    if (code < 0 || (size_t) code >= sizeof requestNames / sizeof requestNames[0]) {
	return NULL;
    }
    return requestNames[code];
}
