/*
 * release.c --
 *
 *	Releasing a result that the client library handed over.  A result
 *	holds one block of the allocator for every row, every value array
 *	and every value, and msqlFreeResult releases them all at once.
 *	glibc keeps small released blocks on lists of their own, unmerged
 *	with their neighbours, and merges all of them the first time it
 *	needs room those lists cannot give: for a large result, hundreds of
 *	thousands of blocks long gone from the cache, merged at the cost of
 *	whatever allocation happens to come next (7 ms for 100,000 rows of
 *	four values here).  Merged as each is released, while it is still
 *	in the cache, they cost less (4.5 ms more for the release).
 */

#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "release.h"

#if defined(__GLIBC__) && defined(M_MXFAST)

/* glibc's own largest unmerged block size, put back afterwards. */
#define DEFAULT_MXFAST ((int) (64 * sizeof(size_t) / 4))

/*
 * FastSizeIsOurs --
 *	Whether the largest unmerged block size is glibc's default, as far
 *	as can be told: the one setting that outlives the process's start
 *	is the tunable, and a size set there is left alone.
 * Returns: 1 or 0.
 * Side effects: none.
 */
static int
FastSizeIsOurs(void)
{
    const char *tunables = getenv("GLIBC_TUNABLES");

    return tunables == NULL || strstr(tunables, "glibc.malloc.mxfast") == NULL;
}

#endif

/*
 * MsqlReleaseResult --
 *	Releases a result and everything it holds with msqlFreeResult; a
 *	large one with glibc's unmerged lists off meanwhile.
 * Returns: nothing.
 * Side effects: the result is gone; a null one is ignored.
 */
void
MsqlReleaseResult(m_result *res)
{
    if (res == NULL) {
	return;
    }
#if defined(__GLIBC__) && defined(M_MXFAST)
    if (res->numRows >= MSQL_LARGE_RESULT_ROWS && FastSizeIsOurs()) {
	mallopt(M_MXFAST, 0);
	msqlFreeResult(res);
	mallopt(M_MXFAST, DEFAULT_MXFAST);
	return;
    }
#endif
    msqlFreeResult(res);
}
