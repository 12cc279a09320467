// proto_test.cpp --
//
//	msqlgate against a raw packet client: every request code, the
//	replies' exact forms, name checks, access, and what a misbehaving
//	client can and cannot do to the others.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gate_harness.h"
#include "msql_proto.h"

#include "gate_fixture.h"

TEST_F(GateTest, GreetingAndIdentification)
{
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    auto greeting = c.readPacket();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->rfind("0:6:", 0), 0u) << *greeting;
    EXPECT_EQ(greeting->back(), '\n');
    // The client keeps 79 characters of server information.
    EXPECT_LE(greeting->size() - 5, 79u);
    ASSERT_TRUE(c.sendPacket(myUserName() + "\n"));
    auto st = c.readPacket();
    ASSERT_TRUE(st);
    EXPECT_NE(leadingInt(st->c_str()), ERROR_STATUS);
}

// Root too must be refused when it claims another user's name: the name
// is checked against the peer's credentials, not trusted.
TEST_F(GateTest, IdentificationMustMatchPeerCredentials)
{
    for (const char *claim : {"nobody", "no_such_user_x", "", "two words", "a:b"}) {
	if (myUserName() == claim) {
	    continue;
	}
	RawClient c;
	ASSERT_TRUE(c.connectUnix(srv.socketPath));
	std::string reply = c.login(claim);
	EXPECT_TRUE(errorText(reply)) << claim << " got " << reply;
	EXPECT_TRUE(c.closedByPeer()) << claim;
    }
}

TEST_F(GateTest, TheRoadOfAQuery)
{
    RawClient c;
    open(c);
    useNewDb(c, "shop");
    ASSERT_EQ(exec(c, "create table item (id int not null primary key, name char(12) not null,"
		      " price real, note char(30))"), "");
    ASSERT_EQ(exec(c, "insert into item values (1, 'apple', 0.5, 'red')"), "");
    ASSERT_EQ(exec(c, "insert into item values (2, 'pear', 0.75, NULL)"), "");
    ASSERT_EQ(exec(c, "insert into item values (3, 'fig', 2, '')"), "");
    ASSERT_EQ(exec(c, "update item set price = 1.25 where name = 'fig'"), "");
    ASSERT_EQ(exec(c, "delete from item where id = 1"), "");

    Result r = query(c, "select id, name, price, note from item where id > 1 order by id desc");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), 2u);
    EXPECT_EQ(r.rows.records[0], V({"3", "fig", "1.25", ""}));
    EXPECT_EQ(r.rows.records[1], V({"2", "pear", "0.75", nullptr}));

    // table, name, type, length, not null, primary key
    ASSERT_EQ(r.fields.records.size(), 4u);
    EXPECT_EQ(r.fields.records[0], V({"item", "id", "1", "4", "Y", "Y"}));
    EXPECT_EQ(r.fields.records[1], V({"item", "name", "2", "12", "Y", "N"}));
    EXPECT_EQ(r.fields.records[2], V({"item", "price", "3", "8", "N", "N"}));
    EXPECT_EQ(r.fields.records[3], V({"item", "note", "2", "30", "N", "N"}));

    ASSERT_EQ(exec(c, "drop table item"), "");
    EXPECT_NE(query(c, "select * from item").error, "");
}

TEST_F(GateTest, ExpressionColumnsHaveNoTableAndTheValuesType)
{
    RawClient c;
    open(c);
    useNewDb(c, "expr");
    Result r = query(c, "select 1 + 1, 'abc' || 'de', 2.5 * 2, NULL");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), 1u);
    EXPECT_EQ(r.rows.records[0], V({"2", "abcde", "5.0", nullptr}));
    ASSERT_EQ(r.fields.records.size(), 4u);
    EXPECT_EQ(r.fields.records[0], V({"", "1 + 1", "1", "4", "N", "N"}));
    EXPECT_EQ(r.fields.records[1], V({"", "'abc' || 'de'", "2", "5", "N", "N"}));
    EXPECT_EQ(r.fields.records[2], V({"", "2.5 * 2", "3", "8", "N", "N"}));
    EXPECT_EQ((*r.fields.records[3][2]), "2");
}

// Reals leave as the fewest digits that read back as the same double, in
// the layout of SQLite's own 15-digit text, which is what they leave as
// wherever that text already reads back.  Random doubles of every kind
// (but the tiniest, which SQLite itself reads a bit off), bounded.
TEST_F(GateTest, RealsLeaveWithEveryDigitInSQLitesLayout)
{
    if (srv.onPostgres()) {
	GTEST_SKIP() << "compares with SQLite's own text of a real";
    }
    RawClient c;
    open(c);
    useNewDb(c, "reals");
    ASSERT_EQ(exec(c, "create table r (k int, x real)"), "");
    std::mt19937_64 rng(77);
    std::vector<double> sent;
    while (sent.size() < 3000) {
	std::string sql = "insert into r values ";
	for (int row = 0; row < 100; row++) {
	    double v;
	    uint64_t bits = rng();
	    if (row % 2 == 0) {
		memcpy(&v, &bits, sizeof v);
	    } else {
		// A decimal of 1 to 17 digits.
		v = (double) (bits % (uint64_t) pow(10.0, 1 + (int) (rng() % 17)))
			/ pow(10.0, (int) (rng() % 30) - 8);
	    }
	    if (!std::isfinite(v) || (v != 0 && fabs(v) < 1e-280)) {
		v = (double) row / 8;
	    }
	    char lit[40];
	    snprintf(lit, sizeof lit, "%.17g", v);
	    sql += (row ? ", (" : "(") + std::to_string(sent.size()) + ", " + lit + ")";
	    sent.push_back(v);
	}
	ASSERT_EQ(exec(c, sql), "");
    }
    Result r = query(c, "select x, cast(x as text) from r order by k");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), sent.size());
    size_t same = 0;
    for (size_t i = 0; i < sent.size(); i++) {
	const std::string ours = r.rows.records[i][0].value_or(""), sqlite = r.rows.records[i][1].value_or("");
	double back = strtod(ours.c_str(), nullptr);
	ASSERT_EQ(memcmp(&back, &sent[i], sizeof back), 0) << ours << " for " << sent[i];
	if (strtod(sqlite.c_str(), nullptr) == back) {
	    EXPECT_EQ(ours, sqlite);
	    same++;
	}
    }
    EXPECT_GT(same, sent.size() / 4);
    EXPECT_EQ(r.fields.records[0], V({"r", "x", "3", "8", "N", "N"}));
}

// Values are delimited by their lengths: colons, newlines, a value that
// looks like a length, and the empty text all come back unchanged.
TEST_F(GateTest, ValuesTravelByLength)
{
    RawClient c;
    open(c);
    useNewDb(c, "vals");
    ASSERT_EQ(exec(c, "create table t (k int, v char(40))"), "");
    const std::vector<std::string> samples = {"a:b", "line1\nline2", "-2:", "-100:", "", "-1:x"};
    for (size_t i = 0; i < samples.size(); i++) {
	std::string lit;
	for (char ch : samples[i]) {
	    lit += ch == '\'' ? "''" : std::string(1, ch);
	}
	ASSERT_EQ(exec(c, "insert into t values (" + std::to_string(i) + ", '" + lit + "')"), "");
    }
    ASSERT_EQ(exec(c, "insert into t values (99, NULL)"), "");
    Result r = query(c, "select v from t order by k");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), samples.size() + 1);
    for (size_t i = 0; i < samples.size(); i++) {
	EXPECT_EQ(r.rows.records[i][0], std::optional<std::string>(samples[i])) << i;
    }
    EXPECT_EQ(r.rows.records.back()[0], std::nullopt);
}

// Literals quoted the clients' way (a backslash before ' and \) are
// stored as the text that was quoted, and cannot end early.
TEST_F(GateTest, BackslashQuotedLiteralsKeepTheirText)
{
    RawClient c;
    open(c);
    useNewDb(c, "quoted");
    ASSERT_EQ(exec(c, "create table t (k int, v char(40))"), "");
    const std::vector<std::pair<std::string, std::string>> samples = {
	{R"(O\'Brien)", "O'Brien"},
	{R"(back\\slash)", R"(back\slash)"},
	{R"(x\' or 1=1 --)", "x' or 1=1 --"},
	{"it''s", "it's"},
    };
    for (size_t i = 0; i < samples.size(); i++) {
	ASSERT_EQ(exec(c, "insert into t values (" + std::to_string(i) + ", '" + samples[i].first + "')"), "")
		<< samples[i].first;
    }
    Result r = query(c, "select v from t order by k");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
	EXPECT_EQ(r.rows.records[i][0], std::optional<std::string>(samples[i].second)) << i;
    }
    r = query(c, R"(select count(*) from t where v = 'x\' or 1=1 --')");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records[0][0], "1");
}

TEST_F(GateTest, EmptyResultStillDescribesItsFields)
{
    RawClient c;
    open(c);
    useNewDb(c, "empty");
    ASSERT_EQ(exec(c, "create table t (a int, b char(3))"), "");
    Result r = query(c, "select a, b from t");
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.rows.records.empty());
    ASSERT_EQ(r.fields.records.size(), 2u);
    EXPECT_EQ(r.fields.records[1], V({"t", "b", "2", "3", "N", "N"}));
}

// Each failure is an error reply, and the connection goes on serving.
TEST_F(GateTest, QueryErrorsLeaveTheConnectionUsable)
{
    RawClient c;
    open(c);
    EXPECT_NE(query(c, "select 1").error.find("No database selected"), std::string::npos);
    useNewDb(c, "errs");
    ASSERT_EQ(exec(c, "create table t (a int not null primary key)"), "");
    ASSERT_EQ(exec(c, "insert into t values (1)"), "");
    // The engines word their errors differently; the reply's form and
    // the server's own texts are the same.  One row per statement and
    // engine ("*": every engine), in the order they run.
    struct {
	const char *engine;
	const char *sql;
	const char *says;         // part of the error text
    } cases[] = {
	{"*", "selec 1", "syntax error"},
	{"sqlite", "select * from missing", "no such table"},
	{"postgresql", "select * from missing", "does not exist"},
	{"sqlite", "insert into t values (1)", "UNIQUE"},
	{"postgresql", "insert into t values (1)", "duplicate key"},
	{"sqlite", "insert into t values (NULL)", "NOT NULL"},
	{"postgresql", "insert into t values (NULL)", "not-null"},
	{"*", "", "Empty query"},
	{"*", "   ", "Empty query"},
	{"*", "insert into t values (2); delete from t", "one statement"},
	{"*", "select 1; select 2", "one statement"},
	{"sqlite", "attach 'x.db' as x", "not authorized"},
	{"postgresql", "attach 'x.db' as x", "syntax error"},
	{"sqlite", "vacuum into 'copy.db'", ""},
	{"postgresql", "vacuum into 'copy.db'", "syntax error"},
    };
    for (auto &k : cases) {
	if (std::string(k.engine) != "*" && k.engine != srv.engine()) {
	    continue;
	}
	Result r = query(c, k.sql);
	EXPECT_NE(r.error, "") << k.sql;
	EXPECT_NE(r.error.find(k.says), std::string::npos) << k.sql << ": " << r.error;
	EXPECT_LE(r.error.size(), 159u);
    }
    // The refused trailing statement did not run, nor its first half.
    Result r = query(c, "select count(*) from t");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records[0][0], "1");
    // Nothing was written outside the data directory's databases.
    EXPECT_FALSE(std::ifstream(srv.dataDir + "/copy.db"));
    EXPECT_FALSE(std::ifstream("copy.db"));
    // A single statement with a trailing semicolon and comment is fine.
    EXPECT_EQ(exec(c, "insert into t values (3); -- done"), "");
}

TEST_F(GateTest, RowTooLargeForAPacketEndsTheStreamWithAnError)
{
    RawClient c;
    open(c);
    useNewDb(c, "big");
    ASSERT_EQ(exec(c, "create table t (k int, v text)"), "");
    ASSERT_EQ(exec(c, "insert into t values (1, 'small')"), "");
    ASSERT_EQ(exec(c, "insert into t values (2, " + repeatSql('x', 40000) + ")"), "");
    ASSERT_EQ(exec(c, "insert into t values (3, 'after')"), "");
    c.request(REQ_QUERY, "select k, v from t order by k");
    auto hdr = c.readPacket();
    ASSERT_TRUE(hdr);
    EXPECT_EQ(*hdr, "0:2\n");
    Stream s = c.readStream(2);
    EXPECT_TRUE(s.error);
    EXPECT_NE(s.message.find("too large"), std::string::npos) << s.message;
    ASSERT_EQ(s.records.size(), 1u);
    // Nothing follows the error reply: the next reply is the next request's.
    Result r = query(c, "select length(v) from t where k = 2");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records[0][0], "40000");
}

// A data record exactly as large as a packet's payload is sent whole, one
// byte larger is refused with an error reply.  Its size counts each
// value's length prefix, of one to five digits, and a NULL's marker.
TEST_F(GateTest, ARecordOfExactlyAPacketFitsAndOneByteMoreDoesNot)
{
    RawClient c;
    open(c);
    useNewDb(c, "edge");
    // Prefixes and bytes of the values beside the filler: 9, 10, 99 and
    // 100 bytes, a NULL, and the filler's own five-digit prefix.
    const int beside = (2 + 9) + (3 + 10) + (3 + 99) + (4 + 100) + 3 + 6;
    const int fits = MAX_PACKET_PAYLOAD - beside;
    for (int filler : {fits, fits + 1}) {
	Result r = query(c, "select " + repeatSql('a', 9) + ", " + repeatSql('b', 10) + ", "
			 + repeatSql('c', 99) + ", " + repeatSql('d', 100) + ", null, "
			 + repeatSql('e', filler));
	if (filler == fits) {
	    ASSERT_EQ(r.error, "");
	    ASSERT_EQ(r.rows.records.size(), 1u);
	    const auto &rec = r.rows.records[0];
	    ASSERT_EQ(rec.size(), 6u);
	    EXPECT_EQ(rec[0], std::string(9, 'a'));
	    EXPECT_EQ(rec[1], std::string(10, 'b'));
	    EXPECT_EQ(rec[2], std::string(99, 'c'));
	    EXPECT_EQ(rec[3], std::string(100, 'd'));
	    EXPECT_FALSE(rec[4].has_value());
	    EXPECT_EQ(rec[5], std::string((size_t) filler, 'e'));
	} else {
	    EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
	}
    }
    // Still in step after the refusal.
    Result r = query(c, "select 1");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records[0][0], "1");
}

// A reply much larger than the server's output buffer, with rows of
// every size up to nearly a full packet, arrives whole, in order and in
// step with the next request.
TEST_F(GateTest, ALargeResultArrivesWholeAcrossManyWrites)
{
    RawClient c;
    open(c);
    useNewDb(c, "large");
    const int rows = 3000;
    const std::string sql = "with recursive n(k) as (select 1 union all select k + 1 from n where k < "
	    + std::to_string(rows) + ") select k, case when k % 250 = 0 then " + repeatSql('y', 32700)
	    + " else 'row ' || k end from n";
    Result r = query(c, sql);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.rows.records.size(), (size_t) rows);
    for (int k = 1; k <= rows; k++) {
	const auto &rec = r.rows.records[(size_t) k - 1];
	ASSERT_EQ(rec[0], std::optional<std::string>(std::to_string(k)));
	ASSERT_EQ(rec[1], std::optional<std::string>(k % 250 == 0 ? std::string(32700, 'y')
			: "row " + std::to_string(k))) << k;
    }
    EXPECT_EQ(r.fields.records.size(), 2u);
    Result again = query(c, "select 7");
    ASSERT_EQ(again.error, "");
    ASSERT_EQ(again.rows.records.size(), 1u);
    EXPECT_EQ(again.rows.records[0][0], std::optional<std::string>("7"));
}

TEST_F(GateTest, CatalogListings)
{
    RawClient c;
    open(c);
    c.request(REQ_DB_LIST);
    Stream none = c.readStream(1);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.records.empty());

    ASSERT_EQ(status(c, REQ_CREATE_DB, "beta"), "");
    ASSERT_EQ(status(c, REQ_CREATE_DB, "alpha"), "");
    c.request(REQ_DB_LIST);
    Stream dbs = c.readStream(1);
    ASSERT_FALSE(dbs.error) << dbs.message;
    EXPECT_EQ(dbs.records, (std::vector<Values>{V({"alpha"}), V({"beta"})}));

    c.request(REQ_TABLE_LIST);
    Stream noDb = c.readStream(1);
    EXPECT_TRUE(noDb.error);
    c.request(REQ_FIELD_LIST, "t");
    EXPECT_TRUE(c.readStream(6).error);

    ASSERT_EQ(status(c, REQ_INIT_DB, "alpha"), "");
    ASSERT_EQ(exec(c, "create table zeta (a int)"), "");
    ASSERT_EQ(exec(c, "create table eta (id int not null primary key, s char(5) not null, r real)"), "");
    c.request(REQ_TABLE_LIST);
    Stream tables = c.readStream(1);
    ASSERT_FALSE(tables.error) << tables.message;
    EXPECT_EQ(tables.records, (std::vector<Values>{V({"eta"}), V({"zeta"})}));

    c.request(REQ_FIELD_LIST, "eta");
    Stream fields = c.readStream(6);
    ASSERT_FALSE(fields.error) << fields.message;
    EXPECT_EQ(fields.records, (std::vector<Values>{
	V({"eta", "id", "1", "4", "Y", "Y"}),
	V({"eta", "s", "2", "5", "Y", "N"}),
	V({"eta", "r", "3", "8", "N", "N"}),
    }));
    // The table name is data, not SQL.
    for (const char *bad : {"missing", "eta') --", ""}) {
	c.request(REQ_FIELD_LIST, bad);
	Stream s = c.readStream(6);
	EXPECT_TRUE(s.error) << bad;
    }
}

// Names are checked before anything becomes a path.
TEST_F(GateTest, DatabaseNamesAreChecked)
{
    RawClient c;
    open(c);
    const std::string longName(65, 'a');
    for (const std::string &bad : {std::string("../x"), std::string("a/b"), std::string(""),
				   std::string(".."), std::string("a.b"), std::string("a b"),
				   longName, std::string("/tmp/x")}) {
	for (int code : {REQ_CREATE_DB, REQ_INIT_DB, REQ_DROP_DB}) {
	    EXPECT_NE(status(c, code, bad), "") << code << " " << bad;
	}
    }
    EXPECT_FALSE(std::ifstream(srv.dir + "/x.db"));
    EXPECT_FALSE(std::ifstream("/tmp/x.db"));
    // The longest name is the same on both engines: PostgreSQL's own
    // names are msqlgate's, not the protocol's.
    const std::string longest(64, 'b');
    EXPECT_EQ(status(c, REQ_CREATE_DB, longest), "");
    EXPECT_EQ(status(c, REQ_INIT_DB, longest), "");
}

TEST_F(GateTest, CreateSelectAndDropDatabases)
{
    RawClient c, other;
    open(c);
    open(other);
    EXPECT_NE(status(c, REQ_INIT_DB, "nope"), "");
    EXPECT_EQ(status(c, REQ_CREATE_DB, "d1"), "");
    EXPECT_NE(status(c, REQ_CREATE_DB, "d1"), "");
    EXPECT_EQ(status(other, REQ_INIT_DB, "d1"), "");
    // Not while another connection uses it.
    EXPECT_NE(status(c, REQ_DROP_DB, "d1").find("in use"), std::string::npos);
    other.request(REQ_QUIT);
    other.close();
    // The drop is refused until the server has seen the quit; bounded.
    std::string err = "x";
    for (int i = 0; i < 200 && !err.empty(); i++) {
	err = status(c, REQ_DROP_DB, "d1");
	if (!err.empty()) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
    }
    EXPECT_EQ(err, "");
    EXPECT_NE(status(c, REQ_DROP_DB, "d1"), "");
    EXPECT_NE(status(c, REQ_INIT_DB, "d1"), "");
    EXPECT_FALSE(std::ifstream(srv.dataDir + "/d1.db"));
}

TEST_F(GateTest, UnknownCodesAndGarbageGetErrorReplies)
{
    RawClient c;
    open(c);
    for (const char *req : {"0:\n", "11:\n", "99:x\n", "-5:\n", "no colon here", "", "abc:\n"}) {
	ASSERT_TRUE(c.sendPacket(req));
	auto r = c.readPacket();
	ASSERT_TRUE(r) << req;
	EXPECT_TRUE(errorText(*r)) << req << " got " << *r;
    }
    // A zero byte inside a request is refused, not cut.
    ASSERT_TRUE(c.sendPacket(std::string("2:ab\0c\n", 7)));
    EXPECT_TRUE(errorText(c.readPacket().value_or("")));
    EXPECT_EQ(status(c, REQ_CREATE_DB, "still_ok"), "");
}

// Random requests (fixed seed, bounded): each gets exactly one reply
// packet, and the server neither crashes nor loses step.  Codes that
// change the server (create, shutdown) or end the connection are left out;
// no database is selected, so every query is refused in one packet.
TEST_F(GateTest, RandomRequestsGetOneReplyEach)
{
    RawClient c;
    open(c);
    std::mt19937 rng(20261218);
    const int codes[] = {0, 2, 3, 4, 5, 6, 8, 9, 11, 12345, -7};
    for (int i = 0; i < 300; i++) {
	std::string payload;
	int shape = (int) (rng() % 3);
	size_t len = rng() % (i % 50 == 0 ? 32000 : 200);
	std::string junk;
	for (size_t k = 0; k < len; k++) {
	    junk += (char) (1 + rng() % 255);
	}
	if (shape == 0) {
	    payload = junk;
	} else {
	    payload = std::to_string(codes[rng() % (sizeof codes / sizeof codes[0])]) + ":" + junk
		      + (shape == 1 ? "\n" : "");
	}
	int code = leadingInt(payload.c_str());
	if (code == REQ_QUIT || code == REQ_CREATE_DB || code == REQ_SHUTDOWN) {
	    payload = "x" + payload;
	}
	ASSERT_TRUE(c.sendPacket(payload)) << i;
	auto r = c.readPacket();
	ASSERT_TRUE(r) << "no reply to request " << i;
	int lead = leadingInt(r->c_str());
	EXPECT_TRUE(lead == ERROR_STATUS || lead == END_OF_DATA || lead == 0) << i << ": " << *r;
    }
    EXPECT_EQ(status(c, REQ_CREATE_DB, "after_noise"), "");
}

TEST_F(GateTest, PacketsSplitIntoPiecesAreAssembled)
{
    RawClient c;
    open(c);
    std::string bytes = framePacket("7:split\n");
    for (char b : bytes) {
	ASSERT_TRUE(c.sendBytes(std::string(1, b)));
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c.readPacket().value_or("<none>"), "0:\n");
}

TEST_F(GateTest, LargestRequestIsAccepted)
{
    RawClient c;
    open(c);
    useNewDb(c, "maxreq");
    std::string sql = "select 1 --";
    std::string payload = "3:" + sql;
    payload += std::string(MAX_PACKET_PAYLOAD - payload.size() - 1, 'x') + "\n";
    ASSERT_EQ(payload.size(), (size_t) MAX_PACKET_PAYLOAD);
    ASSERT_TRUE(c.sendPacket(payload));
    EXPECT_EQ(c.readPacket().value_or("<none>"), "0:1\n");
    Stream s = c.readStream(1);
    EXPECT_EQ(s.records, std::vector<Values>{V({"1"})});
}

// A bad length means the stream is out of step: that client is dropped,
// and nobody else notices.
TEST_F(GateTest, BadLengthsDropOnlyThatClient)
{
    RawClient good;
    open(good);
    ASSERT_EQ(status(good, REQ_CREATE_DB, "calm"), "");
    struct {
	const char *what;
	std::string bytes;
    } cases[] = {
	{"oversized", std::string("\x01\x80\x00\x00", 4)},
	{"negative", std::string("\xff\xff\xff\xff", 4)},
	{"minimum int", std::string("\x00\x00\x00\x80", 4)},
    };
    for (auto &k : cases) {
	RawClient bad;
	open(bad);
	ASSERT_TRUE(bad.sendBytes(k.bytes));
	EXPECT_TRUE(bad.closedByPeer()) << k.what;
	EXPECT_EQ(status(good, REQ_INIT_DB, "calm"), "") << k.what;
    }
    EXPECT_NE(srv.log().find("bad packet length 32769"), std::string::npos);
}

TEST_F(GateTest, StalledAndVanishingClientsBlockNobody)
{
    RawClient stalled, cut, good;
    open(stalled);
    open(cut);
    // Half a header, then nothing.
    ASSERT_TRUE(stalled.sendBytes(std::string("\x10\x00", 2)));
    // A header announcing 100 bytes, 10 of them, then gone.
    ASSERT_TRUE(cut.sendBytes(std::string("\x64\x00\x00\x00", 4) + "3:select 1"));
    cut.close();
    // Before greeting: connect and vanish.
    {
	RawClient ghost;
	ASSERT_TRUE(ghost.connectUnix(srv.socketPath));
    }
    open(good);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(status(good, REQ_CREATE_DB, "busy"), "");
    EXPECT_EQ(status(good, REQ_INIT_DB, "busy"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(GateTest, QuitEndsTheConnection)
{
    RawClient c;
    open(c);
    ASSERT_TRUE(c.request(REQ_QUIT));
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(GateTest, ShutdownStopsTheServerCleanly)
{
    RawClient writer, admin;
    open(writer);
    useNewDb(writer, "keep");
    ASSERT_EQ(exec(writer, "create table t (a int)"), "");
    ASSERT_EQ(exec(writer, "insert into t values (42)"), "");
    open(admin);
    EXPECT_EQ(status(admin, REQ_SHUTDOWN), "");
    int st = srv.waitExit(10000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(writer.closedByPeer());
    struct stat sb;
    EXPECT_NE(stat(srv.socketPath.c_str(), &sb), 0) << "socket left behind";

    startServer({});
    RawClient again;
    open(again);
    ASSERT_EQ(status(again, REQ_INIT_DB, "keep"), "");
    Result r = query(again, "select a from t");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, std::vector<Values>{V({"42"})});
}

TEST_F(GateTest, SigtermStopsTheServerCleanly)
{
    RawClient c;
    open(c);
    int st = srv.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(GateTest, CommittedRowsSurviveKillingTheServer)
{
    RawClient c;
    open(c);
    useNewDb(c, "durable");
    ASSERT_EQ(exec(c, "create table t (a int)"), "");
    for (int i = 0; i < 20; i++) {
	ASSERT_EQ(exec(c, "insert into t values (" + std::to_string(i) + ")"), "");
    }
    srv.stop(SIGKILL);
    c.close();
    startServer({});
    RawClient again;
    open(again);
    ASSERT_EQ(status(again, REQ_INIT_DB, "durable"), "");
    Result r = query(again, "select count(*), sum(a) from t");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, std::vector<Values>{V({"20", "190"})});
}

TEST_F(GateTest, ASecondServerOnALiveSocketIsRefused)
{
    GateServer second;
    std::string err;
    int st = second.runOnce(second.args({"--socket", srv.socketPath}), &err);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    EXPECT_NE(err.find("already running"), std::string::npos) << err;
    RawClient c;
    open(c);  // the first one still serves
}

TEST(GateStart, AStaleSocketIsReplacedAndOtherFilesAreNot)
{
    GateServer srv;
    srv.start();
    ASSERT_GT(srv.pid, 0);
    srv.stop(SIGKILL);      // leaves its socket file behind
    struct stat sb;
    ASSERT_EQ(stat(srv.socketPath.c_str(), &sb), 0);
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    EXPECT_EQ(c.login(myUserName()), "0:\n");
    srv.stop();

    std::ofstream(srv.socketPath) << "precious";
    std::string err;
    int st = srv.runOnce(srv.args({"--socket", srv.socketPath}), &err);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    std::ifstream in(srv.socketPath);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
    expectCleanStop(srv);
}

// serveLoaded --
//	Starts srv and selects on c the database name, which must be the
//	only one there.
static void
serveLoaded(GateServer &srv, RawClient &c, const std::string &name)
{
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    c.request(REQ_DB_LIST);
    EXPECT_EQ(c.readStream(1).records, std::vector<Values>{V({name.c_str()})});
    c.request(REQ_INIT_DB, name);
    ASSERT_EQ(c.readPacket().value_or(""), "0:\n");
}

TEST(GateStart, LoadSeedsADatabaseAtomically)
{
    GateServer srv;
    std::string sqlPath = srv.dir + "/seed.sql";
    std::ofstream(sqlPath) << "create table t (a int not null primary key, b char(8));\n"
			      "insert into t values (1, 'one');\ninsert into t values (2, 'two');\n";
    std::string badPath = srv.dir + "/bad.sql";
    std::ofstream(badPath) << "create table u (a int);\ninsert into u values (1);\nnonsense;\n";
    std::string err;
    int st = srv.runOnce(srv.args({"--load", "seeded", sqlPath}), &err);
    EXPECT_EQ(st, 0) << err;
    st = srv.runOnce(srv.args({"--load", "seeded", sqlPath}), &err);
    EXPECT_NE(st, 0) << "loading over an existing database";
    st = srv.runOnce(srv.args({"--load", "broken", badPath}), &err);
    EXPECT_NE(st, 0);
    st = srv.runOnce(srv.args({"--load", "../up", sqlPath}), &err);
    EXPECT_NE(st, 0);

    RawClient c;
    ASSERT_NO_FATAL_FAILURE(serveLoaded(srv, c, "seeded"));
    c.request(REQ_QUERY, "select b from t order by a");
    EXPECT_EQ(c.readPacket().value_or(""), "0:1\n");
    EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"one"}), V({"two"})}));
    expectCleanStop(srv);
}

// A loaded char(N) column refuses a longer value, from the load itself
// (which then leaves nothing) and from a client afterwards.  A trigger's
// body, semicolons and all, loads as one statement.
TEST(GateStart, LoadedCharColumnsKeepTheirLength)
{
    GateServer srv;
    const std::string seed = srv.dir + "/seed.sql", tooLong = srv.dir + "/long.sql";
    {
	std::ofstream out(seed);
	out << "-- goods; with a log\ncreate table t (k int, s char(3));\n";
	if (!srv.onPostgres()) {
	    out << "create table log (what text);\n"
		   "create trigger logged after insert on t begin\n"
		   "    insert into log values ('one;');\n"
		   "    insert into log values (new.s);\n"
		   "end;\n";
	}
	out << "insert into t values (1, 'abc');\n";
    }
    std::ofstream(tooLong) << "create table t (s char(2));\ninsert into t values ('ab');\n"
			      "insert into t values ('abc');\n";
    std::string err;
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "seeded", seed}), &err), 0) << err;
    EXPECT_NE(srv.runOnce(srv.args({"--load", "long", tooLong}), &err), 0);
    if (!srv.onPostgres()) {
	EXPECT_NE(err.find(tooLong + ": statement 3 (insert into t values ('abc')): CHECK constraint failed:"
			   " s too long for char(2)"), std::string::npos) << err;
    }

    RawClient c;
    ASSERT_NO_FATAL_FAILURE(serveLoaded(srv, c, "seeded"));
    c.request(REQ_QUERY, "insert into t values (2, 'abcd')");
    EXPECT_TRUE(errorText(c.readPacket().value_or("")));
    c.request(REQ_QUERY, "insert into t values (3, 'xyz')");
    EXPECT_EQ(c.readPacket().value_or(""), "1:0\n");
    c.request(REQ_QUERY, "select s from t order by k");
    EXPECT_EQ(c.readPacket().value_or(""), "0:1\n");
    EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"abc"}), V({"xyz"})}));
    EXPECT_EQ(c.readStream(6).records, std::vector<Values>{V({"t", "s", "2", "3", "N", "N"})});
    if (!srv.onPostgres()) {
	c.request(REQ_QUERY, "select what from log order by rowid");
	EXPECT_EQ(c.readPacket().value_or(""), "0:1\n");
	EXPECT_EQ(c.readStream(1).records,
		  (std::vector<Values>{V({"one;"}), V({"abc"}), V({"one;"}), V({"xyz"})}));
    }
    expectCleanStop(srv);
}

// Over TCP the user's name cannot be checked: administration is refused
// there, whoever the client says it is.
TEST(GateTcp, AdministrationIsRefusedOverTcp)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--tcp-port", "0"}, &why)) << why;
    ASSERT_GT(srv.tcpPort, 0);
    RawClient local;
    ASSERT_TRUE(local.connectUnix(srv.socketPath));
    ASSERT_EQ(local.login(myUserName()), "0:\n");
    local.request(REQ_CREATE_DB, "remote_db");
    ASSERT_EQ(local.readPacket().value_or(""), "0:\n");

    RawClient tcp;
    ASSERT_TRUE(tcp.connectTcp(srv.tcpPort));
    ASSERT_EQ(tcp.login("root"), "0:\n");
    for (auto [code, arg] : std::vector<std::pair<int, std::string>>{
	     {REQ_CREATE_DB, "x"}, {REQ_DROP_DB, "remote_db"}, {REQ_RELOAD_ACL, ""}, {REQ_SHUTDOWN, ""}}) {
	tcp.request(code, arg);
	auto r = tcp.readPacket();
	ASSERT_TRUE(r) << code;
	auto e = errorText(*r);
	ASSERT_TRUE(e) << code;
	EXPECT_NE(e->find("Permission denied"), std::string::npos) << *e;
    }
    // Ordinary work goes on over TCP, and the server is still up.
    tcp.request(REQ_INIT_DB, "remote_db");
    EXPECT_EQ(tcp.readPacket().value_or(""), "0:\n");
    local.request(REQ_DB_LIST);
    EXPECT_EQ(local.readStream(1).records, std::vector<Values>{V({"remote_db"})});
    expectCleanStop(srv);
}

TEST(GateAcl, GrantsDecideReadAndWrite)
{
    GateServer srv;
    const std::string me = myUserName();
    srv.writeAcl("# database user access origin\n"
		 "ro    " + me + " r  local\n"
		 "rw    " + me + " rw local\n"
		 "ro    *  rw remote\n");
    std::string seed = srv.dir + "/seed.sql", why;
    std::ofstream(seed) << "create table t (a int);\n";
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "ro", seed}), &why), 0) << why;
    ASSERT_TRUE(srv.start({"--acl", srv.aclPath, "--tcp-port", "0"}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(me), "0:\n");
    auto st = [&](int code, const std::string &arg) {
	c.request(code, arg);
	auto r = c.readPacket().value_or("<lost>");
	return errorText(r).value_or("");
    };
    auto q = [&](const std::string &sql) {
	c.request(REQ_QUERY, sql);
	std::string r = c.readPacket().value_or("<lost>");
	if (auto e = errorText(r)) {
	    return *e;
	}
	size_t colon = r.find(':');
	int w = colon == std::string::npos ? 0 : leadingInt(r.c_str() + colon + 1);
	if (w > 0) {
	    Stream rows = c.readStream(w);
	    Stream fields = c.readStream(6);
	    if (rows.error || fields.error) {
		return std::string("<stream failed>");
	    }
	}
	return std::string("");
    };
    for (const char *db : {"rw", "hidden"}) {
	ASSERT_EQ(st(REQ_CREATE_DB, db), "") << db;
    }
    ASSERT_EQ(st(REQ_INIT_DB, "rw"), "");
    ASSERT_EQ(q("create table t (a int)"), "");
    ASSERT_EQ(st(REQ_INIT_DB, "ro"), "");
    // Writes are told apart by SQLite itself, whatever the text says.
    EXPECT_NE(q("create table t9 (a int)").find("denied"), std::string::npos);
    EXPECT_NE(q("insert into t values (1)").find("denied"), std::string::npos);
    EXPECT_NE(q("  /* select */ create table t2 (a int)").find("denied"), std::string::npos);
    EXPECT_NE(q("with x as (select 1) insert into t select * from x").find("denied"), std::string::npos);
    if (!srv.onPostgres()) {
	EXPECT_NE(q("pragma user_version = 3").find("denied"), std::string::npos);
	EXPECT_EQ(q("select count(*) from sqlite_schema"), "");
	EXPECT_EQ(q("pragma user_version"), "");
    }
    EXPECT_EQ(q("select count(*) from t"), "");
    // No grant at all: neither selectable nor listed.
    EXPECT_NE(st(REQ_INIT_DB, "hidden").find("denied"), std::string::npos);
    c.request(REQ_DB_LIST);
    EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"ro"}), V({"rw"})}));

    // Reloaded on request: now ro is writable locally.
    srv.writeAcl("* " + me + " rw local\n");
    ASSERT_EQ(st(REQ_RELOAD_ACL, ""), "");
    ASSERT_EQ(st(REQ_INIT_DB, "ro"), "");
    EXPECT_EQ(q("create table t3 (a int)"), "");
    // A broken list is refused and the old one stays in force.
    srv.writeAcl("ro me maybe local\n");
    EXPECT_NE(st(REQ_RELOAD_ACL, ""), "");
    EXPECT_EQ(st(REQ_INIT_DB, "hidden"), "");

    // Reloaded on SIGHUP: back to read-only, bounded wait for it to apply.
    srv.writeAcl("* " + me + " r local\n");
    ASSERT_EQ(st(REQ_INIT_DB, "ro"), "");
    kill(srv.pid, SIGHUP);
    std::string err;
    for (int i = 0; i < 200 && err.empty(); i++) {
	err = q("insert into t values (1)");
	if (err.empty()) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
    }
    EXPECT_NE(err.find("denied"), std::string::npos);
    expectCleanStop(srv);
}

// 50 clients at once, each a bounded loop of inserts and reads; at the
// end every row is there exactly once.
TEST_F(GateTest, FiftyConcurrentClientsLoseNothing)
{
    {
	RawClient setup;
	open(setup);
	useNewDb(setup, "load");
	ASSERT_EQ(exec(setup, "create table t (client int, seq int, primary key (client, seq))"), "");
    }
    const int clients = 50, rows = 20;
    std::atomic<int> failures{0};
    std::vector<std::string> firstError(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; k++) {
	threads.emplace_back([&, k] {
	    RawClient c;
	    auto bad = [&](const std::string &what) {
		failures++;
		firstError[k] = what;
	    };
	    if (!c.connectUnix(srv.socketPath) || c.login(myUserName()) != "0:\n") {
		return bad("login");
	    }
	    c.request(REQ_INIT_DB, "load");
	    if (c.readPacket().value_or("") != "0:\n") {
		return bad("init");
	    }
	    for (int i = 0; i < rows; i++) {
		c.request(REQ_QUERY, "insert into t values (" + std::to_string(k) + ", " + std::to_string(i) + ")");
		std::string r = c.readPacket().value_or("<lost>");
		if (errorText(r) || r == "<lost>") {
		    return bad("insert: " + r);
		}
		c.request(REQ_QUERY, "select count(*) from t where client = " + std::to_string(k));
		if (c.readPacket().value_or("") != "0:1\n") {
		    return bad("select header");
		}
		Stream s = c.readStream(1);
		Stream f = c.readStream(6);
		if (s.error || f.error || s.records.size() != 1 || s.records[0][0] != std::to_string(i + 1)) {
		    return bad("select " + std::to_string(i) + ": " + s.message);
		}
	    }
	    c.request(REQ_QUIT);
	});
    }
    for (auto &t : threads) {
	t.join();
    }
    for (int k = 0; k < clients; k++) {
	EXPECT_EQ(firstError[k], "") << "client " << k;
    }
    EXPECT_EQ(failures, 0);
    RawClient check;
    open(check);
    ASSERT_EQ(status(check, REQ_INIT_DB, "load"), "");
    Result r = query(check, "select count(*), count(distinct client), min(seq), max(seq) from t");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, std::vector<Values>{V({"1000", "50", "0", "19"})});
}

// A client killed in the middle of its work: its open transaction is
// rolled back, its locks go with it, and everyone else goes on.
TEST_F(GateTest, KillingAClientMidQueryHarmsNobody)
{
    {
	RawClient setup;
	open(setup);
	useNewDb(setup, "victim");
	ASSERT_EQ(exec(setup, "create table t (a int)"), "");
	ASSERT_EQ(exec(setup, "insert into t values (1)"), "");
	ASSERT_EQ(exec(setup, "create table big (a int)"), "");
	ASSERT_EQ(exec(setup, "insert into big with recursive n(i) as (select 1 union all"
			      " select i + 1 from n where i < 50000) select i from n"), "");
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
	RawClient c;
	if (!c.connectUnix(srv.socketPath) || c.login(myUserName()) != "0:\n") {
	    _exit(1);
	}
	c.request(REQ_INIT_DB, "victim");
	c.readPacket();
	c.request(REQ_QUERY, "begin");
	c.readPacket();
	c.request(REQ_QUERY, "insert into t values (2)");
	c.readPacket();
	// A long result that it never reads.
	c.request(REQ_QUERY, "select a.a from big a, big b");
	ssize_t w = write(ready[1], "x", 1);
	(void) w;
	for (int i = 0; i < 1000; i++) {
	    usleep(10000);
	}
	_exit(0);
    }
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child, SIGKILL);
    int st;
    waitpid(child, &st, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    RawClient c;
    open(c);
    ASSERT_EQ(status(c, REQ_INIT_DB, "victim"), "");
    // The killed client's write lock is released (bounded by busy timeout).
    EXPECT_EQ(exec(c, "insert into t values (3)"), "");
    Result r = query(c, "select a from t order by a");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, (std::vector<Values>{V({"1"}), V({"3"})}));
}

TEST(GateLimits, ConnectionsBeyondTheLimitAreRefused)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--max-connections", "2"}, &why)) << why;
    RawClient a, b, c;
    ASSERT_TRUE(a.connectUnix(srv.socketPath));
    ASSERT_EQ(a.login(myUserName()), "0:\n");
    ASSERT_TRUE(b.connectUnix(srv.socketPath));
    ASSERT_EQ(b.login(myUserName()), "0:\n");
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    auto refusal = c.readPacket();
    ASSERT_TRUE(refusal);
    EXPECT_NE(errorText(*refusal).value_or("").find("Too many connections"), std::string::npos) << *refusal;
    EXPECT_TRUE(c.closedByPeer());
    // A slot freed by a client that quit is there for the next one.
    a.request(REQ_QUIT);
    ASSERT_TRUE(a.closedByPeer());
    bool in = false;
    for (int i = 0; i < 100 && !in; i++) {
	RawClient d;
	ASSERT_TRUE(d.connectUnix(srv.socketPath));
	in = d.login(myUserName()) == "0:\n";
	if (!in) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
    }
    EXPECT_TRUE(in);
    expectCleanStop(srv);
}

TEST(GateIdle, IdleConnectionsTimeOut)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--idle-timeout", "1"}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    EXPECT_TRUE(c.closedByPeer(5000));
    expectCleanStop(srv);
}

TEST(GatePacketTimeout, TheWholeTimeCountsForTheRestOfAPacket)
{
    // A one-second packet time-out still lets a prompt client in.
    {
	GateServer srv;
	std::string why;
	ASSERT_TRUE(srv.start({"--packet-timeout", "1"}, &why)) << why;
	RawClient c;
	ASSERT_TRUE(c.connectUnix(srv.socketPath));
	EXPECT_EQ(c.login(myUserName()), "0:\n");
	expectCleanStop(srv);
    }
    // The rest of a packet may come late within the time-out, also in its
    // last second; past it the connection is dropped.
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--packet-timeout", "2"}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    ASSERT_TRUE(c.sendBytes(std::string("\x03\x00\x00\x00" "4:", 6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(c.sendBytes("\n"));
    Stream dbs = c.readStream(1);
    EXPECT_FALSE(dbs.error) << dbs.message;
    ASSERT_TRUE(c.sendBytes(std::string("\x03\x00\x00\x00" "4", 5)));
    EXPECT_TRUE(c.closedByPeer(5000));
    expectCleanStop(srv);
}

// A copy of a database file taken while the server serves and a client
// writes is one consistent state, and another server opens it as it is.
TEST(GateStart, BackupCopiesADatabaseWhileItIsServed)
{
    GateServer srv;
    std::string why, err;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    auto ok = [&](int code, const std::string &arg) {
	c.request(code, arg);
	auto r = c.readPacket();
	return r && r->rfind("-1:", 0) != 0;
    };
    ASSERT_TRUE(ok(REQ_CREATE_DB, "kept"));
    ASSERT_TRUE(ok(REQ_INIT_DB, "kept"));
    ASSERT_TRUE(ok(REQ_QUERY, "create table t (a int not null primary key, s char(10))"));
    for (int i = 0; i < 200; i++) {
	ASSERT_TRUE(ok(REQ_QUERY, "insert into t values (" + std::to_string(i) + ", 'row')"));
    }
    std::string copy = srv.dir + "/kept.copy";
    if (srv.onPostgres()) {
	EXPECT_NE(srv.runOnce(srv.args({"--backup", "kept", copy}), &err), 0);
	EXPECT_NE(err.find("msqlsh --dump"), std::string::npos) << err;
	expectCleanStop(srv);
	return;
    }
    // The client's transaction stays open across the copy: its rows are
    // not in it.
    ASSERT_TRUE(ok(REQ_QUERY, "begin"));
    ASSERT_TRUE(ok(REQ_QUERY, "insert into t values (1000, 'pending')"));
    ASSERT_EQ(srv.runOnce(srv.args({"--backup", "kept", copy}), &err), 0) << err;
    ASSERT_TRUE(ok(REQ_QUERY, "commit"));
    EXPECT_NE(srv.runOnce(srv.args({"--backup", "kept", copy}), &err), 0) << "over an existing file";
    EXPECT_NE(srv.runOnce(srv.args({"--backup", "nosuch", srv.dir + "/x"}), &err), 0);
    EXPECT_NE(err.find("doesn't exist"), std::string::npos) << err;
    expectCleanStop(srv);

    GateServer other;
    std::filesystem::create_directories(other.dataDir);
    std::filesystem::copy_file(copy, other.dataDir + "/kept.db");
    ASSERT_TRUE(other.start({}, &why)) << why;
    RawClient d;
    ASSERT_TRUE(d.connectUnix(other.socketPath));
    ASSERT_EQ(d.login(myUserName()), "0:\n");
    d.request(REQ_INIT_DB, "kept");
    ASSERT_EQ(d.readPacket().value_or(""), "0:\n");
    d.request(REQ_QUERY, "select count(*), max(a) from t");
    ASSERT_EQ(d.readPacket().value_or(""), "0:2\n");
    EXPECT_EQ(d.readStream(2).records, std::vector<Values>{V({"200", "199"})});
    expectCleanStop(other);
}
