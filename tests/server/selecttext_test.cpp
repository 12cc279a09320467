// selecttext_test.cpp --
//
//	A select's column names read off its text, and which of a writer's
//	statements may run on a standby.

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

// expectEach --
//	Each text's answer from f, against the one given.
static void
expectEach(bool (*f)(const std::string &), std::initializer_list<std::pair<const char *, bool>> cases)
{
    for (const auto &k : cases) {
	EXPECT_EQ(f(k.first), k.second) << k.first;
    }
}

// Which of a writer's statements a standby's session could answer as its
// own would: the ones that read nothing a session holds.
TEST(WritersReads, OnlyPlainSelectsMayLeaveThePrimary)
{
    expectEach(plainSelect, {
	{"select * from t where id = 5", true},
	{"SELECT count(*), max(a) FROM t WHERE a IN (1, 2) AND exists (select 1 from u)", true},
	{"select lower(name) || 'x(' from t", true},           // a parenthesis in a literal
	{"select 'it''s', cast(a as int) from t", true},
	{"select current_setting('cluster_name')", true},
	{" ( select a from t )", true},
	{"select nextval('s')", false},                       // a sequence's value is the session's
	{"select pg_advisory_lock(1)", false},
	{"select set_config('work_mem', '1GB', false)", false},
	{"select \"lower\"(a) from t", false},                 // a quoted name, called
	{"select a into newt from t", false},
	{"select a from t for update", false},
	{"select a from t /* (x) */", false},
	{"select a from t -- comment", false},
	{"select $1", false},
	{"select e'\\'' || lower(a) from t", false},
	{"select f(a) from t", false},
	{"insert into t values (1)", false},
	{"with x as (select 1) select * from x", false},
	{"", false},
    });
}

TEST(WritersReads, WhatASessionKeepsPinsItsReadsToThePrimary)
{
    expectEach(leavesSessionState, {
	{"insert into t values (1)", false},
	{"create table t (a int)", false},
	{"set work_mem = '1GB'", false},                      // reset after each statement
	{"begin", false},
	{"create temp table x (a int)", true},
	{"CREATE TEMPORARY TABLE x (a int)", true},
	{"create table pg_temp.x (a int)", true},
	{"select a into temp x from t", true},
	{"declare c cursor with hold for select 1", true},
	{"prepare p as select 1", true},
	{"listen ch", true},
	{"lock table t", true},
    });
}

// Which literals of a plain select its bound form takes out: integers
// right after a comparison, as the type PostgreSQL gives the literal;
// none where only a literal may stand, or in a literal or a quoted name.
TEST(WritersReads, ABoundSelectTakesOutOnlyComparedIntegers)
{
    struct Case {
	const char *sql;
	const char *text;                  // null: no bound form
	std::vector<std::string> values;
	std::vector<unsigned> types;
    } cases[] = {
	{"select * from tp where id = 5", "select * from tp where id = $1", {"5"}, {23}},
	{"select a from t where b>=2147483647 and c <> 2147483648 and d!=007",
	 "select a from t where b>=$1 and c <> $2 and d!=$3", {"2147483647", "2147483648", "7"},
	 {23, 20, 23}},
	{"select a = 1, b < 9223372036854775807 from t", "select a = $1, b < $2 from t",
	 {"1", "9223372036854775807"}, {23, 20}},
	{"select a from t where b = 9223372036854775808", nullptr, {}, {}},   // numeric
	{"select a from t where b = 5.0 or c = 5e3 or d = .5 or e = -5", nullptr, {}, {}},
	{"select a from t where b = 'x = 5' and \"c = 5\" = 'y'", nullptr, {}, {}},
	{"select cast(a as varchar(20)) from t order by 1 limit 5 offset 2", nullptr, {}, {}},
	{"select a from t where b @> 5 or c + 5 = d", nullptr, {}, {}},
	{"select a from t where b = x5", nullptr, {}, {}},
	{"select a from t where b = 5 for update", nullptr, {}, {}},  // not a plain select
	{"insert into t values (1)", nullptr, {}, {}},
    };
    for (const Case &k : cases) {
	BoundSelect b;
	bool bound = boundSelect(k.sql, &b);
	EXPECT_EQ(bound, k.text != nullptr) << k.sql;
	if (bound && k.text != nullptr) {
	    EXPECT_EQ(b.text, k.text) << k.sql;
	    EXPECT_EQ(b.values, k.values) << k.sql;
	    EXPECT_EQ(b.types, k.types) << k.sql;
	}
    }
}
