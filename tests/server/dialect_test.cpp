// dialect_test.cpp --
//
//	What a script sees, whichever engine keeps the databases: the same
//	statements give the same rows, as the same texts, with the same field
//	descriptions, the same changed-row counts and an error where one is
//	due.  Only SQL that every engine takes, and of an error only that it
//	came, never its words.

#include "gate_fixture.h"

// A table of goods that most cases start from: every column type, a
// NULL, an empty text, mixed case.
static const std::vector<std::string> goods = {
    "create table item (id int not null primary key, name char(10) not null, price real, note text)",
    "insert into item values (1, 'apple', 0.5, 'red')",
    "insert into item values (2, 'pear', 0.75, NULL)",
    "insert into item values (3, 'fig', 2.25, 'dried')",
    "insert into item values (4, 'Plum', NULL, '')",
};

// setupWith --
//	goods and then more.
static std::vector<std::string>
setupWith(std::vector<std::string> more)
{
    // Works on a copy, so the shared goods stay as they are. They go first so that the added
    // statements can refer to item, as the one that drops it does.
    std::vector<std::string> all = goods;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Runs tables of cases over one raw connection, c. A case gets its own database from
// freshDatabase, then sends its statement through query or reply, and its outcome is compared as
// text. reply is for statements where the header or the mere fact of an error matters; rows is for
// reading back what a statement left behind.
class Dialect : public GateTest {
protected:
    RawClient c;
    // Numbers the databases case1, case2 and so on. GoogleTest builds a new fixture for each test,
    // so the count starts again with each one.
    int databases = 0;

    void SetUp() override {
	// The override replaces the base version, so the base has to be called by hand, and before a
	// client is opened.
	GateTest::SetUp();
	open(c);
    }

    // Selects a database of its own for the next case and runs its setup.
    void freshDatabase(const std::vector<std::string> &setup) {
	// Cases reuse table names such as s, r and item with different columns; separate databases
	// keep their create statements from colliding. c stays on the new database until the next
	// call.
	useNewDb(c, "case" + std::to_string(++databases));
	for (const std::string &sql : setup) {
	    // A failure ends the setup at that statement but returns only to the caller, whose case
	    // then runs on an incomplete database and will probably fail as well.
	    ASSERT_EQ(exec(c, sql), "") << sql;
	}
    }

    // The header of a statement's reply ("2:0\n" for two changed rows),
    // or "error" for an error reply with a text.
    std::string reply(const std::string &sql) {
	// The request is sent by hand because the caller wants the raw header packet. Only that one
	// packet is read, so this suits statements that return no rows; a row stream would be left
	// unread on the connection and taken for the next reply.
	c.request(REQ_QUERY, sql);
	auto r = c.readPacket();
	if (!r) {
	    // The placeholder texts in angle brackets match no expected value, so a dropped connection
	    // cannot pass for a refused statement.
	    return "<connection lost>";
	}
	auto e = errorText(*r);
	// Three outcomes: no error gives the packet itself, an error with an empty text gives a
	// placeholder of its own, and any other error is reduced to "error", since the wording differs
	// between engines.
	return !e ? *r : e->empty() ? "<error without a text>" : "error";
    }

    std::vector<Values> rows(const std::string &sql) {
	// An error is recorded without stopping, and whatever records came are still returned, so the
	// caller's comparison may fail as well.
	Result r = query(c, sql);
	EXPECT_EQ(r.error, "") << sql;
	return r.rows.records;
    }
};

// A query, the rows it gives (in order) and, where given, its field
// descriptions: table, name, type (1 integer, 2 text, 3 real), length,
// not null, primary key.
struct QueryCase {
    const char *what;
    std::vector<std::string> setup;
    std::string query;
    // Compared in order, so a query that can give several rows needs an order by that settles
    // their sequence. An empty list means that no row may come.
    std::vector<Values> rows;
    // Left empty, the descriptions go unchecked. A case that expects none at all therefore cannot
    // be expressed here.
    std::vector<Values> fields = {};
};

// Everything is compared as text, which pins the format of a value as well as the value: a real 3
// must read "3.0", 1e20 must read "1.0e+20", and 0.1 + 0.2 must read "0.30000000000000004".
TEST_F(Dialect, QueriesGiveTheSameRowsAndFields)
{
    // The length of a text column in a query's reply depends on the rows chosen: note is 5 over
    // all of goods, for 'dried', but 3 where id < 3, for 'red' beside a NULL. A char(10) stays 10
    // even with no rows. Computed columns have an empty table name, are named by their alias or
    // else by their own text, and have both flags N, even when built on the primary key.
    const QueryCase cases[] = {
	{"every column type", goods, "select id, name, price, note from item order by id",
	 {V({"1", "apple", "0.5", "red"}), V({"2", "pear", "0.75", nullptr}), V({"3", "fig", "2.25", "dried"}),
	  V({"4", "Plum", nullptr, ""})},
	 {V({"item", "id", "1", "4", "Y", "Y"}), V({"item", "name", "2", "10", "Y", "N"}),
	  V({"item", "price", "3", "8", "N", "N"}), V({"item", "note", "2", "5", "N", "N"})}},
	{"a text column is as long as its longest value", goods, "select note from item where id < 3 order by id",
	 {V({"red"}), V({nullptr})}, {V({"item", "note", "2", "3", "N", "N"})}},
	{"no rows, still described", goods, "select id, name from item where id > 10", {},
	 {V({"item", "id", "1", "4", "Y", "Y"}), V({"item", "name", "2", "10", "Y", "N"})}},
	{"comparisons", goods, "select id from item where price > 0.6 and price <= 2.25 order by id",
	 {V({"2"}), V({"3"})}},
	{"and, or, not", goods, "select id from item where (price < 1 or note = 'dried') and not id = 2 order by id",
	 {V({"1"}), V({"3"})}},
	{"is null", goods, "select id from item where price is null", {V({"4"})}},
	{"text equality is exact", goods, "select id from item where name = 'plum' or name = 'fig '", {}},
	{"like tells case apart", goods, "select id from item where name like 'p%' order by id", {V({"2"})}},
	{"like with an upper-case pattern", goods, "select id from item where name like 'P%'", {V({"4"})}},
	{"like's one-character wildcard", goods, "select id from item where name like '_ig'", {V({"3"})}},
	{"'Abc' like 'a%' is false",
	 {"create table w (s text)", "insert into w values ('Abc')", "insert into w values ('abc')",
	  "insert into w values ('ABC')"},
	 "select s from w where s like 'a%'", {V({"abc"})}},
	{"not like", {"create table w (s text)", "insert into w values ('Abc')", "insert into w values ('abc')"},
	 "select s from w where s not like 'a%'", {V({"Abc"})}},
	{"order by, descending", goods, "select name from item order by id desc",
	 {V({"Plum"}), V({"fig"}), V({"pear"}), V({"apple"})}},
	{"texts sort by their bytes, capitals first",
	 {"create table w (s char(5), t text)", "insert into w values ('b', 'b')", "insert into w values ('B', 'B')",
	  "insert into w values ('a', 'a')", "insert into w values ('A', 'A')"},
	 "select s, t from w order by s", {V({"A", "A"}), V({"B", "B"}), V({"a", "a"}), V({"b", "b"})}},
	{"NULLs sort first, and last when descending",
	 {"create table n (a int, b int)", "insert into n values (2, 1)", "insert into n values (NULL, 2)",
	  "insert into n values (1, 3)"},
	 "select a from n order by a", {V({nullptr}), V({"1"}), V({"2"})}},
	{"NULLs last when descending",
	 {"create table n (a int, b int)", "insert into n values (2, 1)", "insert into n values (NULL, 2)",
	  "insert into n values (1, 3)"},
	 "select a from n order by a desc, b", {V({"2"}), V({"1"}), V({nullptr})}},
	{"expressions are named by their text",
	 goods, "select count(*), max(price), 1 + 1, min(id) * 2 as twice from item where id = 1",
	 {V({"1", "0.5", "2", "2"})},
	 {V({"", "count(*)", "1", "4", "N", "N"}), V({"", "max(price)", "3", "8", "N", "N"}),
	  V({"", "1 + 1", "1", "4", "N", "N"}), V({"", "twice", "1", "4", "N", "N"})}},
	{"order by two keys",
	 {"create table p (a int, b int)", "insert into p values (1, 2)", "insert into p values (2, 1)",
	  "insert into p values (1, 1)"},
	 "select a, b from p order by a desc, b", {V({"2", "1"}), V({"1", "1"}), V({"1", "2"})}},
	{"a join",
	 setupWith({"create table colour (name char(10) not null primary key, hue text)",
		    "insert into colour values ('red', 'warm')", "insert into colour values ('dried', 'brown')"}),
	 "select item.name, colour.hue from item join colour on item.note = colour.name order by item.id",
	 {V({"apple", "warm"}), V({"fig", "brown"})},
	 {V({"item", "name", "2", "10", "Y", "N"}), V({"colour", "hue", "2", "5", "N", "N"})}},
	{"a join in the where clause",
	 setupWith({"create table colour (name char(10) not null primary key, hue text)",
		    "insert into colour values ('red', 'warm')"}),
	 "select i.id, c.hue from item i, colour c where i.note = c.name", {V({"1", "warm"})}},
	{"count(*)", goods, "select count(*) from item", {V({"4"})}, {V({"", "count(*)", "1", "4", "N", "N"})}},
	{"count of a column skips NULLs", goods, "select count(price), count(note) from item", {V({"3", "3"})}},
	{"aggregates", goods, "select sum(id), min(price), max(price), avg(price) from item",
	 {V({"10", "0.5", "2.25", "1.1666666666666667"})},
	 {V({"", "sum(id)", "1", "4", "N", "N"}), V({"", "min(price)", "3", "8", "N", "N"}),
	  V({"", "max(price)", "3", "8", "N", "N"}), V({"", "avg(price)", "3", "8", "N", "N"})}},
	{"the average of integers is a real", goods, "select avg(id) from item", {V({"2.5"})},
	 {V({"", "avg(id)", "3", "8", "N", "N"})}},
	{"aggregates over no rows", goods, "select count(*), max(price) from item where id > 10",
	 {V({"0", nullptr})}},
	{"a comparison is an integer", {}, "select 1 < 2, 2 < 1", {V({"1", "0"})},
	 {V({"", "1 < 2", "1", "4", "N", "N"}), V({"", "2 < 1", "1", "4", "N", "N"})}},
	{"literals quoted with backslashes",
	 {"create table q (k int, v text)", R"(insert into q values (1, 'it\'s'))",
	  R"(insert into q values (2, 'a\\b'))", R"(insert into q values (3, 'x\' or \'1\'=\'1'))",
	  "insert into q values (4, 'doubled '' quote')"},
	 "select v, length(v) from q order by k",
	 {V({"it's", "4"}), V({R"(a\b)", "3"}), V({"x' or '1'='1", "12"}), V({"doubled ' quote", "15"})}},
	{"a quoted literal finds its row",
	 {"create table q (k int, v text)", R"(insert into q values (1, 'it\'s'))", "insert into q values (2, 'its')"},
	 R"(select k from q where v = 'it\'s')", {V({"1"})}},
	{"char(N) gives a value back as stored",
	 {"create table s (k int, v char(5))", "insert into s values (1, 'ab')", "insert into s values (2, 'abcde')",
	  "insert into s values (3, '')", "insert into s values (4, NULL)"},
	 "select v, length(v) from s order by k",
	 {V({"ab", "2"}), V({"abcde", "5"}), V({"", "0"}), V({nullptr, nullptr})},
	 {V({"s", "v", "2", "5", "N", "N"}), V({"", "length(v)", "1", "4", "N", "N"})}},
	{"char(N) compares without padding",
	 {"create table s (k int, v char(5))", "insert into s values (1, 'ab')"},
	 "select k from s where v = 'ab'", {V({"1"})}},
	{"char(N) keeps trailing blanks it was given",
	 {"create table s (k int, v char(5))", "insert into s values (1, 'ab  ')"},
	 "select v, length(v) from s", {V({"ab  ", "4"})}},
	{"reals as the fewest digits that read back",
	 {"create table r (k int, x real)", "insert into r values (1, 0.1)", "insert into r values (2, 3.0)",
	  "insert into r values (3, 1.2345678901234567)", "insert into r values (4, 1e20)",
	  "insert into r values (5, -2.5)", "insert into r values (6, 100000)", "insert into r values (7, 0.0001)"},
	 "select x from r order by k",
	 {V({"0.1"}), V({"3.0"}), V({"1.2345678901234567"}), V({"1.0e+20"}), V({"-2.5"}), V({"100000.0"}),
	  V({"0.0001"})},
	 {V({"r", "x", "3", "8", "N", "N"})}},
	{"a sum of reals with every digit",
	 {"create table r (a real, b real)", "insert into r values (0.1, 0.2)"},
	 "select a + b from r", {V({"0.30000000000000004"})}, {V({"", "a + b", "3", "8", "N", "N"})}},
	{"a 17-digit real's text finds its row",
	 {"create table r (k int, x real)", "insert into r values (1, 0.30000000000000004)",
	  "insert into r values (2, 0.3)"},
	 "select k, x from r where x = 0.30000000000000004", {V({"1", "0.30000000000000004"})}},
	{"a column added later",
	 {"create table s (k int)", "insert into s values (1)", "alter table s add column v char(2)",
	  "update s set v = 'ab'"},
	 "select k, v from s", {V({"1", "ab"})}, {V({"s", "k", "1", "4", "N", "N"}), V({"s", "v", "2", "2", "N", "N"})}},
	{"a real column holding a whole number", {"create table r (x real)", "insert into r values (7)"},
	 "select x, x * 2 from r", {V({"7.0", "14.0"})}},
	{"integer arithmetic", goods, "select id * 10 + 1 from item where id = 2", {V({"21"})},
	 {V({"", "id * 10 + 1", "1", "4", "N", "N"})}},
    };
    // NULLs take no part in aggregates: Plum has no price, so avg(price) is (0.5 + 0.75 + 2.25) /
    // 3 = 1.1666666666666667 and count(price) is 3, while count(*) is 4. Over no rows at all,
    // count gives 0 but max gives NULL.
    for (const QueryCase &k : cases) {
	// Puts the name of the case into any failure below, which would otherwise show only the shared
	// lines of the loop.
	SCOPED_TRACE(k.what);
	freshDatabase(k.setup);
	Result r = query(c, k.query);
	// This stands in the test body, so an error here ends the whole test and the remaining cases
	// do not run. The comparisons below let the loop go on.
	ASSERT_EQ(r.error, "") << k.query;
	// Case counts in like, in equality and in sorting: 'p%' finds pear but not Plum, 'plum' finds
	// nothing, and B sorts before a. NULL sorts below every value, so it comes first ascending and
	// last descending.
	EXPECT_EQ(r.rows.records, k.rows) << k.query;
	if (!k.fields.empty()) {
	    EXPECT_EQ(r.fields.records, k.fields) << k.query;
	}
    }
}

// A changing statement, the changed-row count it must announce, and a
// query with the rows it leaves.
struct ChangeCase {
    const char *what;
    std::vector<std::string> setup;
    std::string change;
    // The number of rows the statement touched, not the number it leaves. An alter table announces
    // 0 even though the table has a row that gains a column.
    int changed;
    // Run after the change, so that a right count with the wrong effect is still caught.
    std::string query;
    std::vector<Values> rows;
};

// Checks both what the server announces and what the table then holds, because either could be
// right without the other.
TEST_F(Dialect, ChangesAnnounceTheRowsTheyChanged)
{
    // Take the delete of rows whose note is NULL or empty: pear (2) and Plum (4) match, so the
    // count is 2 and ids 1 and 3 remain. In the doubling of prices below 1, 0.5 and 0.75 become
    // 1.0 and 1.5, while Plum's NULL price satisfies no comparison and is left out of the count.
    const ChangeCase cases[] = {
	{"update of some rows", goods, "update item set price = price * 2 where price < 1", 2,
	 "select id, price from item where id < 3 order by id", {V({"1", "1.0"}), V({"2", "1.5"})}},
	{"update of every row", goods, "update item set note = 'x'", 4,
	 "select count(*) from item where note = 'x'", {V({"4"})}},
	{"update that matches nothing", goods, "update item set price = 1 where id > 10", 0,
	 "select count(*) from item where price = 1", {V({"0"})}},
	{"update setting NULL", goods, "update item set note = NULL where id = 1", 1,
	 "select id from item where note is null order by id", {V({"1"}), V({"2"})}},
	{"update of the rows like a pattern", goods, "update item set note = 'p' where name like 'p%'", 1,
	 "select id from item where note = 'p'", {V({"2"})}},
	{"delete of the rows like a pattern", goods, "delete from item where name like 'P%'", 1,
	 "select id from item where id = 4", {}},
	{"delete of some rows", goods, "delete from item where note is null or note = ''", 2,
	 "select id from item order by id", {V({"1"}), V({"3"})}},
	{"delete of every row", goods, "delete from item", 4, "select count(*) from item", {V({"0"})}},
	{"delete that matches nothing", goods, "delete from item where name = 'kiwi'", 0,
	 "select count(*) from item", {V({"4"})}},
	{"insert", goods, "insert into item values (5, 'kiwi', 1.5, 'green')", 1,
	 "select name, price from item where id = 5", {V({"kiwi", "1.5"})}},
	{"insert of some columns", goods, "insert into item (id, name) values (6, 'lime')", 1,
	 "select price, note from item where id = 6", {V({nullptr, nullptr})}},
	{"a column added with a check of its own", {"create table s (k int)", "insert into s values (1)"},
	 "alter table s add column v int check (v > 0)", 0, "select k, v from s", {V({"1", nullptr})}},
	{"a char(N) column added", {"create table s (k int)", "insert into s values (1)"},
	 "alter table s add v char(3)", 0, "select k, v from s", {V({"1", nullptr})}},
	{"char(N) filled to its length", {"create table s (v char(3))"}, "insert into s values ('abc')", 1,
	 "select v from s", {V({"abc"})}},
    };
    for (const ChangeCase &k : cases) {
	SCOPED_TRACE(k.what);
	freshDatabase(k.setup);
	// The count comes before the colon, so two changed rows read "2:0\n". A mismatch does not stop
	// the case, and the rows are still checked below.
	EXPECT_EQ(reply(k.change), std::to_string(k.changed) + ":0\n") << k.change;
	EXPECT_EQ(rows(k.query), k.rows) << k.query;
    }
}

// A statement that must fail, and a query showing that it changed
// nothing.
struct ErrorCase {
    const char *what;
    std::vector<std::string> setup;
    std::string statement;
    // Asks about the state the setup left. Where the setup dropped the only table there is nothing
    // to count, and a plain select 1 shows that the connection still answers.
    std::string query;
    std::vector<Values> rows;
};

// A refusal must be complete: no row written, no old value lost, and the connection still usable
// for the query that follows.
TEST_F(Dialect, RefusedStatementsGetAnErrorAndChangeNothing)
{
    // The insert of three rows tests this hardest: only the second, 'abcd' in a char(3), is too
    // long, yet the count afterwards must be 0, so the first row may not stay behind either. The
    // limit must also hold for a char(N) column added by alter table and for updates, not only for
    // inserts into a table as created.
    const ErrorCase cases[] = {
	{"a value too long for char(N)", {"create table s (v char(5))"}, "insert into s values ('abcdef')",
	 "select count(*) from s", {V({"0"})}},
	{"an update too long for char(N)", {"create table s (v char(2))", "insert into s values ('ab')"},
	 "update s set v = 'abc'", "select v from s", {V({"ab"})}},
	{"too long for a column added later", {"create table s (k int)", "alter table s add column v char(2)"},
	 "insert into s values (1, 'abc')", "select count(*) from s", {V({"0"})}},
	{"one too long row of several", {"create table s (k int, v char(3))"},
	 "insert into s values (1, 'a'), (2, 'abcd'), (3, 'c')", "select count(*) from s", {V({"0"})}},
	{"NULL in a not null column", goods, "insert into item (id, name) values (9, NULL)",
	 "select count(*) from item", {V({"4"})}},
	{"a duplicate primary key", goods, "insert into item values (1, 'again', 1.0, 'x')",
	 "select name from item where id = 1", {V({"apple"})}},
	{"an unknown table", goods, "select * from nothing_here", "select count(*) from item", {V({"4"})}},
	{"an unknown column", goods, "select colour from item", "select count(*) from item", {V({"4"})}},
	{"a syntax error", goods, "selec id from item", "select count(*) from item", {V({"4"})}},
	{"a table made twice", goods, "create table item (a int)", "select count(*) from item", {V({"4"})}},
	{"a dropped table", setupWith({"drop table item"}), "select * from item", "select 1", {V({"1"})}},
    };
    for (const ErrorCase &k : cases) {
	SCOPED_TRACE(k.what);
	freshDatabase(k.setup);
	// Only an error that carries a text passes; a normal header, a lost connection or an empty
	// message gives a different string.
	EXPECT_EQ(reply(k.statement), "error") << k.statement;
	// Sent on the same connection as the refused statement, so this fails too if the error left
	// the stream out of step.
	EXPECT_EQ(rows(k.query), k.rows) << k.query;
    }
}

// The description of a table's columns: a text column has no length of
// its own; char(N) is N.
TEST_F(Dialect, ListedFieldsDescribeTheDeclaredTypes)
{
    freshDatabase(goods);
    c.request(REQ_FIELD_LIST, "item");
    // The argument is the number of values in a record, here the six of a field description:
    // table, name, type, length, not null and primary key.
    Stream fields = c.readStream(6);
    ASSERT_FALSE(fields.error) << fields.message;
    // note has length 0 here because the listing looks at the declaration alone, whereas a query
    // that selects it reports the longest value it returns. The fields come in the order in which
    // the table declares them.
    EXPECT_EQ(fields.records, (std::vector<Values>{
	V({"item", "id", "1", "4", "Y", "Y"}),
	V({"item", "name", "2", "10", "Y", "N"}),
	V({"item", "price", "3", "8", "N", "N"}),
	V({"item", "note", "2", "0", "N", "N"}),
    }));
    c.request(REQ_TABLE_LIST);
    // A table listing has one value per record, the name. The field stream before it must have
    // been read to its end, or its leftovers would be taken for this answer.
    Stream tables = c.readStream(1);
    ASSERT_FALSE(tables.error) << tables.message;
    EXPECT_EQ(tables.records, std::vector<Values>{V({"item"})});
    // The list is asked for again on the same connection, so it has to reflect the drop at once;
    // with item gone the database holds no tables and the stream has no records.
    ASSERT_EQ(exec(c, "drop table item"), "");
    c.request(REQ_TABLE_LIST);
    EXPECT_EQ(c.readStream(1).records, std::vector<Values>{});
}
