/*
 * release.h --
 *
 *	Releasing a result that the client library handed over.  Apart from
 *	msqltcl.h so that it needs no Tcl.
 */

#ifndef MSQLTCL_RELEASE_H
#define MSQLTCL_RELEASE_H

#include "msql.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From this many rows on, a result's blocks are merged as they go. */
#define MSQL_LARGE_RESULT_ROWS 1000

void MsqlReleaseResult(m_result *res);

#ifdef __cplusplus
}
#endif

#endif /* MSQLTCL_RELEASE_H */
