// sqltext_test.cpp --
//
//	String literals in the clients' dialect, rewritten for the engines;
//	the text of reals; files split into statements; column types made to
//	behave alike on every engine.

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>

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
	// "/*/" opens a comment; it does not close one.
	{R"(select /*/ 'a\'b' */ 1)", R"(select /*/ 'a\'b' */ 1)"},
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

// What SQLite writes for a real today and what we send: the same layout,
// but every digit that the double needs.
TEST(RealText, SQLitesLayoutWithEveryDigitNeeded)
{
    struct {
	double v;
	const char *sqlite;       // SQLite 3.40's own text, for the record
	const char *ours;
    } cases[] = {
	{3.0, "3.0", "3.0"},
	{100000.0, "100000.0", "100000.0"},
	{-2.5, "-2.5", "-2.5"},
	{0.5, "0.5", "0.5"},
	{1e14, "100000000000000.0", "100000000000000.0"},
	{1e15, "1.0e+15", "1.0e+15"},
	{1e16, "1.0e+16", "1.0e+16"},
	{1e20, "1.0e+20", "1.0e+20"},
	{1e100, "1.0e+100", "1.0e+100"},
	{0.1, "0.1", "0.1"},
	{0.0, "0.0", "0.0"},
	{1e-4, "0.0001", "0.0001"},
	{1e-5, "1.0e-05", "1.0e-05"},
	{0.00012345, "0.00012345", "0.00012345"},
	{-1.5e-7, "-1.5e-07", "-1.5e-07"},
	{123456789012345.0, "123456789012345.0", "123456789012345.0"},
	{12345.678, "12345.678", "12345.678"},
	// At the edges of the values written from a decimal of a few places.
	{999999999.9999, "999999999.9999", "999999999.9999"},
	{1e9, "1000000000.0", "1000000000.0"},
	{-0.0001, "-0.0001", "-0.0001"},
	{0.00015, "0.00015", "0.00015"},
	{0.12345, "0.12345", "0.12345"},
	{-123.4567, "-123.4567", "-123.4567"},
	{-7.0, "-7.0", "-7.0"},
	{HUGE_VAL, "Inf", "Inf"},
	{-HUGE_VAL, "-Inf", "-Inf"},
	// 16 and 17 significant digits: SQLite's text reads back as another
	// double, ours as the same.
	{0.1 + 0.2, "0.3", "0.30000000000000004"},
	{100.0 / 7, "14.2857142857143", "14.285714285714286"},
	{1.0 / 3, "0.333333333333333", "0.3333333333333333"},
	{1.2345678901234567, "1.23456789012346", "1.2345678901234567"},
	{1234567890123456.0, "1.23456789012346e+15", "1.234567890123456e+15"},
	{12345678901234567.0, "1.23456789012346e+16", "1.2345678901234568e+16"},
	{123456789012345.6, "123456789012346.0", "123456789012345.6"},
	{99999999999999.98, "100000000000000.0", "99999999999999.98"},
	// Rounded to 15 digits it would reach the next power of ten.
	{999999999999999.9, "1.0e+15", "999999999999999.9"},
	{9007199254740993.0, "9.00719925474099e+15", "9.007199254740992e+15"},
	{1.7976931348623157e308, "1.79769313486232e+308", "1.7976931348623157e+308"},
	{2.2250738585072014e-308, "2.2250738585072e-308", "2.2250738585072014e-308"},
	// The smallest subnormal has one bit: one digit is all it needs.
	{5e-324, "4.94065645841247e-324", "5.0e-324"},
	// SQLite drops a negative zero's sign; ours reads back as it was.
	{-0.0, "0.0", "-0.0"},
    };
    for (auto &k : cases) {
	EXPECT_EQ(realText(k.v), k.ours) << k.sqlite;
	char buf[REAL_TEXT_SIZE];
	EXPECT_EQ(realTextTo(k.v, buf), strlen(k.ours));
	EXPECT_STREQ(buf, k.ours);
    }
    EXPECT_EQ(realText(NAN), "NaN");
}

// significantDigits --
//	The digits of a real's text from its first non-zero digit to its
//	last non-zero one, without the point and the exponent.
static std::string
significantDigits(const std::string &text)
{
    std::string d;
    for (char ch : text) {
	if (ch == 'e' || ch == 'E') {
	    break;
	}
	if (isdigit((unsigned char) ch) && !(d.empty() && ch == '0')) {
	    d += ch;
	}
    }
    while (!d.empty() && d.back() == '0') {
	d.pop_back();
    }
    return d;
}

// decimalExponent --
//	The power of ten of the first significant digit of a real's text.
static int
decimalExponent(const std::string &t)
{
    size_t e = t.find('e');
    std::string mantissa = t.substr(0, e);
    size_t point = mantissa.find('.');
    size_t first = mantissa.find_first_of("123456789");
    if (first == std::string::npos) {
	return 0;
    }
    int x = first < point ? (int) (point - first) - 1 : -(int) (first - point);
    return e == std::string::npos ? x : x + atoi(t.c_str() + e + 1);
}

// The text of random doubles of every kind: whatever bit pattern, a
// short decimal at any scale, a money amount.  Each reads back as the
// same double, has no digit it could do without, and is laid out as
// SQLite lays out its 15-digit text; where that text already reads back,
// the digits are the same.
TEST(RealText, ReadsBackBitForBitWithTheFewestDigits)
{
    std::mt19937_64 rng(20240611);
    int sameAs15 = 0;
    for (int i = 0; i < 300000; i++) {
	double v;
	uint64_t bits = rng();
	switch (i % 3) {
	case 0:
	    memcpy(&v, &bits, sizeof v);
	    break;
	case 1:
	    v = (double) (bits % 100000000000000000ULL) / pow(10.0, (int) (rng() % 44) - 12);
	    break;
	default:
	    v = (double) (int64_t) (bits % 2000001) / 100.0 - 10000.0;
	    break;
	}
	if (!isfinite(v)) {
	    continue;
	}
	std::string t = realText(v);
	double back = strtod(t.c_str(), nullptr);
	ASSERT_EQ(memcmp(&back, &v, sizeof v), 0) << t;

	// Layout: a digit on each side of the point; an exponent of two
	// digits or more exactly when the decimal exponent is outside
	// [-4, 15), and then one digit before the point.
	std::string digits = significantDigits(t);
	size_t e = t.find('e'), point = t.find('.');
	ASSERT_NE(point, std::string::npos) << t;
	ASSERT_TRUE(isdigit((unsigned char) t[point - 1]) && isdigit((unsigned char) t[point + 1])) << t;
	int x = decimalExponent(t);
	ASSERT_EQ(e != std::string::npos, x < -4 || x >= 15) << t;
	if (e != std::string::npos) {
	    ASSERT_GE(t.size() - e, 4u) << t;
	    ASSERT_EQ(point, (size_t) (t[0] == '-') + 1) << t;
	}

	// Fewest digits: one digit less never reads back.
	if (digits.size() > 1) {
	    char shorter[40];
	    snprintf(shorter, sizeof shorter, "%.*e", (int) digits.size() - 2, v);
	    ASSERT_NE(strtod(shorter, nullptr), v) << t << " could be " << shorter;
	}
	char fifteen[40];
	snprintf(fifteen, sizeof fifteen, "%.15g", v);
	if (strtod(fifteen, nullptr) == v && isnormal(v)) {
	    ASSERT_EQ(digits, significantDigits(fifteen)) << t;
	    sameAs15++;
	}
    }
    // The three kinds between them reach both branches.
    EXPECT_GT(sameAs15, 50000);
}

// Every number of digits, each power of ten and the number before it,
// the largest value: the text std::to_string gives.
TEST(DecimalText, EveryLengthAndEachPowerOfTen)
{
    std::vector<unsigned long long> values = {0, UINT64_MAX, UINT64_MAX - 1, 1234567890123456789ULL};
    for (unsigned long long p = 1; p <= 10000000000000000000ULL; p *= 10) {
	values.push_back(p);
	values.push_back(p - 1);
	values.push_back(p + 1);
	if (p == 10000000000000000000ULL) {
	    break;
	}
    }
    for (unsigned long long v : values) {
	char buf[DECIMAL_TEXT_SIZE + 1];
	memset(buf, '#', sizeof buf);
	size_t n = decimalTo(v, buf);
	EXPECT_EQ(std::string(buf, n), std::to_string(v));
	// Nothing written past the digits.
	EXPECT_EQ(buf[n], '#') << v;
    }
}

TEST(SplitStatements, CutsAtSemicolonsOutsideLiteralsNamesAndComments)
{
    struct {
	const char *in;
	std::vector<std::string> out;
    } cases[] = {
	{"", {}},
	{"select 1", {"select 1"}},
	{"select 1;", {"select 1"}},
	{"create table t (a int);\ninsert into t values (1);\n", {"create table t (a int)", "insert into t values (1)"}},
	{"  select 1 ;  select 2  ", {"select 1", "select 2"}},
	// Empty statements, and ones of blanks and comments only, go.
	{";;\n;select 1;;", {"select 1"}},
	{"select 1;\n-- the end; really\n", {"select 1"}},
	{"select 1; /* a; b */ ;", {"select 1"}},
	// A comment stays with its statement.
	{"-- first; one\nselect 1; select 2", {"-- first; one\nselect 1", "select 2"}},
	{"select /* ; */ 1; select 2", {"select /* ; */ 1", "select 2"}},
	// Literals: doubled quotes and backslashes as clients write them.
	{"insert into t values ('a;b'); select 2", {"insert into t values ('a;b')", "select 2"}},
	{"insert into t values ('it''s; ok'); select 2", {"insert into t values ('it''s; ok')", "select 2"}},
	{R"(insert into t values ('it\'s; ok'); select 2)", {R"(insert into t values ('it\'s; ok'))", "select 2"}},
	{R"(insert into t values ('a\\'); select 2)", {R"(insert into t values ('a\\'))", "select 2"}},
	// Quoted names.
	{"select \"a;b\" from t; select 2", {"select \"a;b\" from t", "select 2"}},
	{"select `a;b`, [c;d] from t; select 2", {"select `a;b`, [c;d] from t", "select 2"}},
	{"select \"it's\" from t; select 'x'", {"select \"it's\" from t", "select 'x'"}},
	// Never closed: the rest belongs to it.
	{"select 'open; select 2", {"select 'open; select 2"}},
	{"select 1 /* open; select 2", {"select 1 /* open; select 2"}},
	// No semicolon at the end of the last statement.
	{"select 1;\nselect 2\n", {"select 1", "select 2"}},
    };
    for (auto &k : cases) {
	EXPECT_EQ(splitStatements(k.in), k.out) << k.in;
    }
}

// The SQLite form of a char(N) column's length check.
static std::string
sqliteCheck(const std::string &column, int n)
{
    std::string quoted;
    for (char ch : column) {
	quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    }
    std::string len = std::to_string(n);
    return " CONSTRAINT \"" + quoted + " too long for char(" + len + ")\" CHECK (length(\"" + quoted
	   + "\") <= " + len + ")";
}

// What PostgreSQL's text columns get, for SQLite's byte order.
static const std::string C = " COLLATE \"C\"";

struct RewriteCase {
    std::string in, sqlite, postgresql;
};

static void
expectRewrites(const std::vector<RewriteCase> &cases)
{
    for (const RewriteCase &k : cases) {
	EXPECT_EQ(rewriteColumnTypes(k.in, DIALECT_SQLITE), k.sqlite) << k.in;
	EXPECT_EQ(rewriteColumnTypes(k.in, DIALECT_POSTGRESQL), k.postgresql) << k.in;
    }
}

TEST(RewriteColumnTypes, ColumnTypesOfCreateTable)
{
    expectRewrites({
	{"create table t (a int, b char(5), c real, d text)",
	 "create table t (a int, b char(5)" + sqliteCheck("b", 5) + ", c real, d text)",
	 "create table t (a int, b varchar(5)" + C + ", c double precision, d text" + C + ")"},
	{"CREATE TABLE T (Name CHARACTER(12) NOT NULL, Price REAL)",
	 "CREATE TABLE T (Name CHARACTER(12)" + sqliteCheck("Name", 12) + " NOT NULL, Price REAL)",
	 "CREATE TABLE T (Name varchar(12)" + C + " NOT NULL, Price double precision)"},
	// Plain char: one character on PostgreSQL, padded; any text is meant.
	{"create table t (flag char, c character not null)",
	 "create table t (flag char, c character not null)",
	 "create table t (flag text" + C + ", c text" + C + " not null)"},
	{"create table t (v character varying(9), w char varying(3), x varchar(4))",
	 "create table t (v character varying(9), w char varying(3), x varchar(4))",
	 "create table t (v character varying(9), w char varying(3), x varchar(4)" + C + ")"},
	// Blanks and comments inside the type.
	{"create table t (a char ( 7 ) primary key)",
	 "create table t (a char ( 7 )" + sqliteCheck("a", 7) + " primary key)",
	 "create table t (a varchar ( 7 )" + C + " primary key)"},
	{"create table t (a char/* n */(2))",
	 "create table t (a char/* n */(2)" + sqliteCheck("a", 2) + ")",
	 "create table t (a varchar/* n */(2)" + C + ")"},
	// The variants of create table, and qualified names.
	{"create temp table t (a char(1))",
	 "create temp table t (a char(1)" + sqliteCheck("a", 1) + ")",
	 "create temp table t (a varchar(1)" + C + ")"},
	{"Create Temporary Table If Not Exists main.t (a real)",
	 "Create Temporary Table If Not Exists main.t (a real)",
	 "Create Temporary Table If Not Exists main.t (a double precision)"},
	{"create table if not exists \"my table\" (a char(3))",
	 "create table if not exists \"my table\" (a char(3)" + sqliteCheck("a", 3) + ")",
	 "create table if not exists \"my table\" (a varchar(3)" + C + ")"},
	{"  -- leading comment\ncreate table t(a char(2))",
	 "  -- leading comment\ncreate table t(a char(2)" + sqliteCheck("a", 2) + ")",
	 "  -- leading comment\ncreate table t(a varchar(2)" + C + ")"},
    });
}

TEST(RewriteColumnTypes, NamesLiteralsCommentsAndConstraintsStay)
{
    expectRewrites({
	// real and char as column names, and as both name and type.
	{"create table t (real int, char text)", "create table t (real int, char text)",
	 "create table t (real int, char text" + C + ")"},
	{"create table t (real real, char char(4))",
	 "create table t (real real, char char(4)" + sqliteCheck("char", 4) + ")",
	 "create table t (real double precision, char varchar(4)" + C + ")"},
	{"create table t (realm int, chars char(2), reals real_number)",
	 "create table t (realm int, chars char(2)" + sqliteCheck("chars", 2) + ", reals real_number)",
	 "create table t (realm int, chars varchar(2)" + C + ", reals real_number)"},
	// Quoted column names, in every quoting.
	{"create table t (\"my col\" char(5), [b c] char(2), `d``e` real, \"q\"\"x\" char(1))",
	 "create table t (\"my col\" char(5)" + sqliteCheck("my col", 5) + ", [b c] char(2)"
		 + sqliteCheck("b c", 2) + ", `d``e` real, \"q\"\"x\" char(1)" + sqliteCheck("q\"x", 1) + ")",
	 "create table t (\"my col\" varchar(5)" + C + ", [b c] varchar(2)" + C + ", `d``e` double precision,"
		 " \"q\"\"x\" varchar(1)" + C + ")"},
	// Inside literals and comments nothing changes.
	{"create table t (a text default 'char(5), b real', b int) -- c char(5)",
	 "create table t (a text default 'char(5), b real', b int) -- c char(5)",
	 "create table t (a text" + C + " default 'char(5), b real', b int) -- c char(5)"},
	{"create table t (a text default 'it''s, real', /* b real, */ c char(2))",
	 "create table t (a text default 'it''s, real', /* b real, */ c char(2)" + sqliteCheck("c", 2) + ")",
	 "create table t (a text" + C + " default 'it''s, real', /* b real, */ c varchar(2)" + C + ")"},
	// Nested parentheses in a default or a check hold no column.
	{"create table t (a int default (abs(-1) + (2)), b char(3) check (b in ('x,y', 'z')), c real)",
	 "create table t (a int default (abs(-1) + (2)), b char(3)" + sqliteCheck("b", 3)
		 + " check (b in ('x,y', 'z')), c real)",
	 "create table t (a int default (abs(-1) + (2)), b varchar(3)" + C + " check (b in ('x,y', 'z')),"
		 " c double precision)"},
	// Table constraints are no columns, whatever they name.
	{"create table t (a char(2), b real, primary key (a, b), unique (b), check (b > 0),"
	 " constraint k foreign key (a) references u (x), constraint c check (length(a) > 0))",
	 "create table t (a char(2)" + sqliteCheck("a", 2) + ", b real, primary key (a, b), unique (b),"
		 " check (b > 0), constraint k foreign key (a) references u (x),"
		 " constraint c check (length(a) > 0))",
	 "create table t (a varchar(2)" + C + ", b double precision, primary key (a, b), unique (b),"
		 " check (b > 0), constraint k foreign key (a) references u (x),"
		 " constraint c check (length(a) > 0))"},
	// A collation the client chose stays the only one.
	{"create table t (a text collate \"de-x-icu\", b char(2) COLLATE \"C\")",
	 "create table t (a text collate \"de-x-icu\", b char(2)" + sqliteCheck("b", 2) + " COLLATE \"C\")",
	 "create table t (a text collate \"de-x-icu\", b varchar(2) COLLATE \"C\")"},
	// A quoted type is a type of its own name.
	{"create table t (a \"char\", b \"real\")", "create table t (a \"char\", b \"real\")",
	 "create table t (a \"char\", b \"real\")"},
	// No length or a length that is no number: left to the engine.
	{"create table t (a char(n), b char(1, 2), c char())", "create table t (a char(n), b char(1, 2), c char())",
	 "create table t (a char(n), b char(1, 2), c char())"},
    });
}

TEST(RewriteColumnTypes, AlterTableAddAndOtherStatements)
{
    expectRewrites({
	{"alter table t add column c char(3)",
	 "alter table t add column c char(3)" + sqliteCheck("c", 3),
	 "alter table t add column c varchar(3)" + C},
	{"ALTER TABLE main.t ADD \"n\" REAL NOT NULL DEFAULT 0",
	 "ALTER TABLE main.t ADD \"n\" REAL NOT NULL DEFAULT 0",
	 "ALTER TABLE main.t ADD \"n\" double precision NOT NULL DEFAULT 0"},
	{"alter table t add column if not exists c char(3)",
	 "alter table t add column if not exists c char(3)" + sqliteCheck("c", 3),
	 "alter table t add column if not exists c varchar(3)" + C},
	{"alter table t add constraint k check (a > 0)", "alter table t add constraint k check (a > 0)",
	 "alter table t add constraint k check (a > 0)"},
	{"alter table t rename column a to real", "alter table t rename column a to real",
	 "alter table t rename column a to real"},
	// Anything else stays as it is.
	{"select cast(a as real), 'char(5)' from t", "select cast(a as real), 'char(5)' from t",
	 "select cast(a as real), 'char(5)' from t"},
	{"insert into t (a) values ('create table u (b char(5))')",
	 "insert into t (a) values ('create table u (b char(5))')",
	 "insert into t (a) values ('create table u (b char(5))')"},
	{"create index i on t (a)", "create index i on t (a)", "create index i on t (a)"},
	{"create view v as select cast(a as real) from t", "create view v as select cast(a as real) from t",
	 "create view v as select cast(a as real) from t"},
	{"create table u as select a from t", "create table u as select a from t",
	 "create table u as select a from t"},
	{"create table", "create table", "create table"},
	{"create table t (a char(5)", "create table t (a char(5)" + sqliteCheck("a", 5), "create table t (a varchar(5)" + C},
	{"", "", ""},
    });
}
