// selecttext_test.cpp --
//
//	A select's column names read off its text.

#include <gtest/gtest.h>

#include "selecttext.h"

using Names = std::vector<std::string>;

// An expression is named by its own source text, case and inner blanks kept, so "Count( * )" does
// not become "count(*)". An alias wins over that text, with or without "as", and loses its
// quoting: "Q""x" is read as Q"x. Of a union only the first select gives names.
TEST(SelectNames, ExpressionsAliasesAndColumns)
{
    struct {
	const char *sql;
	// One entry per result column, in order. An empty string leaves just that column to the
	// engine, while an empty list leaves them all: in "select a, t.*" the star stands for a number
	// of columns that the text does not tell.
	Names names;
    } cases[] = {
	{"select 1 + 1, 'abc' || 'de', 2.5 * 2", {"1 + 1", "'abc' || 'de'", "2.5 * 2"}},
	{"select count(*) from t", {"count(*)"}},
	{"SELECT Count( * ), max(a)  FROM t WHERE a > 1", {"Count( * )", "max(a)"}},
	// Columns are the engine's to name: its declared name.
	{"select name, t.name, \"Odd\" from t", {"", "", ""}},
	{"select a as Total, b \"Q\"\"x\", c [br]", {"Total", "Q\"x", "br"}},
	{"select a + 1 total, 'x' y, (b) z from t", {"total", "y", "z"}},
	{"select distinct a, b from t order by a", {"", ""}},
	{"select (select max(a) from u), a from t", {"(select max(a) from u)", ""}},
	{"select a is null, not a, case when a then 1 else 0 end from t",
	 {"a is null", "not a", "case when a then 1 else 0 end"}},
	{"select cast(a as int), -a from t", {"cast(a as int)", "-a"}},
	{"select 'it''s, really' from t", {"'it''s, really'"}},
	{"select 1 union select 2", {"1"}},
	{"  /* c */ select a -- x\n from t", {""}},
	// No names to read: the engine's own stand.
	{"select * from t", {}},
	{"select a, t.* from t", {}},
	{"insert into t values (1)", {}},
	{"select 'open", {}},
	{"", {}},
    };
    for (auto &k : cases) {
	EXPECT_EQ(selectNames(k.sql), k.names) << k.sql;
    }
}

// Nulls count as the smallest value, first ascending and last descending, which is SQLite's
// default and the reverse of PostgreSQL's.
TEST(NullsOrderedFirst, EveryOrderByItemPlacesItsNulls)
{
    struct {
	// The two are equal where nothing may be added, as when the item already places its nulls.
	const char *in, *out;
    } cases[] = {
	{"select a from t order by a", "select a from t order by a NULLS FIRST"},
	{"select a from t order by a desc", "select a from t order by a desc NULLS LAST"},
	{"select a from t ORDER BY a ASC, b DESC limit 3",
	 "select a from t ORDER BY a ASC NULLS FIRST, b DESC NULLS LAST limit 3"},
	{"select a from t order by a nulls last", "select a from t order by a nulls last"},
	{"select a from t order by f(a, b) desc, (a)", "select a from t order by f(a, b) desc NULLS LAST, (a) NULLS FIRST"},
	{"select (select b from u order by b desc limit 1) from t order by 1",
	 "select (select b from u order by b desc NULLS LAST limit 1) from t order by 1 NULLS FIRST"},
	{"select a from t order by (select max(b) from u order by c)",
	 "select a from t order by (select max(b) from u order by c NULLS FIRST) NULLS FIRST"},
	{"select rank() over (order by a desc rows unbounded preceding) from t",
	 "select rank() over (order by a desc NULLS LAST rows unbounded preceding) from t"},
	{"select a from t order by a;", "select a from t order by a NULLS FIRST;"},
	{"select 'order by x' from t", "select 'order by x' from t"},
	{"select a from t -- order by a", "select a from t -- order by a"},
	{"select a from t order by a offset 2", "select a from t order by a NULLS FIRST offset 2"},
	{"select a from t order by 'open", "select a from t order by 'open"},
	{"select a from t", "select a from t"},
    };
    for (auto &k : cases) {
	// Comparing the whole text also pins where the words go: after "desc" but before a comma,
	// "limit", "rows" or a closing parenthesis. The comma in f(a, b) ends no item.
	EXPECT_EQ(nullsOrderedFirst(k.in), k.out) << k.in;
    }
}
