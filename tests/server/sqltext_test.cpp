// sqltext_test.cpp --
//
//	String literals in the clients' dialect, rewritten for SQLite.

#include <gtest/gtest.h>

#include "sqltext.h"

TEST(TranslateLiterals, RewritesOnlyStringLiterals)
{
    struct {
	const char *in, *out;
    } cases[] = {
	{"select 1", "select 1"},
	{"select 'plain'", "select 'plain'"},
	{R"(select 'O\'Brien')", "select 'O''Brien'"},
	{R"(select 'back\\slash')", R"(select 'back\slash')"},
	{R"(select '\\')", R"(select '\')"},
	{R"(select '\'')", "select ''''"},
	{"select 'it''s'", "select 'it''s'"},
	{R"(select 'a\b')", "select 'ab'"},
	{R"(select 'x', 'y\'z', "q'uoted")", R"(select 'x', 'y''z', "q'uoted")"},
	{"select a -- it's a comment\nfrom t", "select a -- it's a comment\nfrom t"},
	{"select /* it's */ 'a'", "select /* it's */ 'a'"},
	{"select [we'ird], `o'k` from t", "select [we'ird], `o'k` from t"},
	{"select x'00ff'", "select x'00ff'"},
	// Quoted input cannot end its literal early.
	{R"(select 'a\' or 1=1 --')", "select 'a'' or 1=1 --'"},
	// Unterminated: left for SQLite to refuse.
	{"select 'open", "select 'open"},
	{R"(select 'ends\)", R"(select 'ends\)"},
	{"", ""},
    };
    for (auto &k : cases) {
	EXPECT_EQ(translateLiterals(k.in), k.out) << k.in;
    }
}
