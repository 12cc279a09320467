/*
 * msql_priv.h --
 *
 *	What the parts of the client library share beyond the protocol's
 *	own definition: trace categories and labels.
 */

#ifndef MSQL_PRIV_H
#define MSQL_PRIV_H

#include <stddef.h>

#include "msql_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __GNUC__
#define MSQL_MAYBE_UNUSED __attribute__((unused))
#else
#define MSQL_MAYBE_UNUSED
#endif

/* Labels of memory-block kinds, indexed 0 to 3; read by nothing here. */
static const char *const blockTags[] MSQL_MAYBE_UNUSED = {
    "ERROR : Unknown block tag",
    "malloc()",
    "mmap()",
    "ERROR : Unknown block tag"
};

/* Trace categories. */
#define DEBUG_QUERY		1
#define DEBUG_API		2
#define DEBUG_MALLOC		4

#ifdef __cplusplus
}
#endif

#endif /* MSQL_PRIV_H */
