// release_test.cpp --
//
//	How Msqltcl releases a result: a large one leaves none of its blocks
//	on glibc's lists of unmerged small blocks, and those lists take
//	small blocks again afterwards; a small one, or one released where the
//	tunables set the lists' size, goes the plain way.  (That the large
//	one's blocks are merged as they go rather than all at the end is a
//	matter of time, measured by bench/run.)  What glibc keeps unmerged is
//	read from mallinfo2's fsmblks.

#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "release.h"

namespace {

size_t unmergedBytes()
{
    return mallinfo2().fsmblks;
}

// A result laid out as the library makes one: a node, a value array and a
// block per value for each row, all from malloc.
m_result *makeResult(int rows)
{
    m_result *res = static_cast<m_result *>(calloc(1, sizeof(m_result)));
    m_data **tail = &res->queryData;
    for (int r = 0; r < rows; r++) {
	m_data *node = static_cast<m_data *>(calloc(1, sizeof(m_data)));
	node->width = 4;
	node->data = static_cast<char **>(calloc(4, sizeof(char *)));
	for (int i = 0; i < 4; i++) {
	    node->data[i] = strdup(i == 1 ? "customer 00000001 of the bench " : "42");
	}
	*tail = node;
	tail = &node->next;
    }
    res->numRows = rows;
    res->cursor = res->queryData;
    return res;
}

// Whether small blocks released now land on glibc's unmerged lists: not
// where another allocator (a sanitizer's) serves malloc.
bool smallBlocksKeptUnmerged()
{
    std::vector<void *> blocks;
    for (int i = 0; i < 200; i++) {
	blocks.push_back(malloc(24));
    }
    size_t before = unmergedBytes();
    for (void *b : blocks) {
	free(b);
    }
    return unmergedBytes() >= before + 100 * 32;
}

struct ReleaseCase {
    const char *what;
    int rows;
    const char *tunables;	// GLIBC_TUNABLES, or null
    bool merged;		// the result's blocks merged as released
};

class Release : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(Release, MergesLargeResultsAndPutsTheListsBack)
{
    const ReleaseCase &c = GetParam();
    if (!smallBlocksKeptUnmerged()) {
	GTEST_SKIP() << "malloc is not glibc's here";
    }
    if (c.tunables != nullptr) {
	setenv("GLIBC_TUNABLES", c.tunables, 1);
    } else {
	unsetenv("GLIBC_TUNABLES");
    }
    m_result *res = makeResult(c.rows);
    size_t before = unmergedBytes();
    MsqlReleaseResult(res);
    size_t after = unmergedBytes();
    unsetenv("GLIBC_TUNABLES");
    // Six blocks a row, of 32 bytes and more each: kept, they make at
    // least that much; merged, nothing of them stays on the lists.
    size_t kept = (size_t) c.rows * 6 * 32;
    if (c.merged) {
	EXPECT_LT(after, kept / 10) << c.what;
    } else {
	EXPECT_GE(after, before + kept / 2) << c.what;
    }
    EXPECT_TRUE(smallBlocksKeptUnmerged()) << c.what << ": the lists are still off afterwards";
}

INSTANTIATE_TEST_SUITE_P(Results, Release, ::testing::Values(
    ReleaseCase{"one row short of large", MSQL_LARGE_RESULT_ROWS - 1, nullptr, false},
    ReleaseCase{"large", MSQL_LARGE_RESULT_ROWS, nullptr, true},
    ReleaseCase{"large, with the size in the tunables", MSQL_LARGE_RESULT_ROWS,
		"glibc.malloc.mxfast=64", false},
    ReleaseCase{"large, with other tunables", 20 * MSQL_LARGE_RESULT_ROWS,
		"glibc.malloc.tcache_count=7", true}));

}  // namespace
