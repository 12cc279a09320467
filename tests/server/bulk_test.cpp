// bulk_test.cpp --
//
//	What a script that inserts many rows relies on, as doc/msqltcl.md
//	tells it: a client's own transaction (begin ... commit) is seen by
//	others only once committed, survives a failed statement, and dies
//	with its connection; a multi-row insert is one statement, whole or
//	not at all; a writer meeting an open transaction waits for the busy
//	timeout, then fails without losing its connection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gate_fixture.h"

namespace {

class GateBulk : public GateTest {
protected:
    RawClient a, b;

    void SetUp() override {
	GateTest::SetUp();
	open(a);
	useNewDb(a, "bulk");
	ASSERT_EQ(exec(a, "create table t (id int not null primary key, name char(16))"), "");
	open(b);
	ASSERT_EQ(status(b, REQ_INIT_DB, "bulk"), "");
    }

    // The ids in t as client c sees them, in order.
    std::vector<Values> ids(RawClient &c) {
	Result r = query(c, "select id from t order by id");
	EXPECT_EQ(r.error, "");
	return r.rows.records;
    }

    // The header of a statement's reply: "N:0" with N rows changed.
    std::string header(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	return c.readPacket().value_or("<connection lost>");
    }
};

// "(i, 'name i'), ..." for ids from..to-1, and one more for each extra.
std::string
tuples(int from, int to, std::initializer_list<int> extra = {})
{
    std::string s;
    auto add = [&](int i) {
	s += (s.empty() ? "(" : ", (") + std::to_string(i) + ", 'name " + std::to_string(i) + "')";
    };
    for (int i = from; i < to; i++) {
	add(i);
    }
    for (int i : extra) {
	add(i);
    }
    return s;
}

} // namespace

TEST_F(GateBulk, ATransactionsRowsAreSeenTogetherAtItsCommit)
{
    ASSERT_EQ(exec(a, "begin"), "");
    ASSERT_EQ(exec(a, "insert into t values (1, 'one')"), "");
    EXPECT_EQ(ids(a), std::vector<Values>{V({"1"})}) << "its own rows are seen inside";
    EXPECT_EQ(ids(b), std::vector<Values>{}) << "uncommitted rows leaked to another connection";
    // A failed statement takes back only itself; the transaction goes on.
    EXPECT_NE(exec(a, "insert into t values (1, 'again')").find(duplicateKey()),
	      std::string::npos);
    ASSERT_EQ(exec(a, "insert into t values (2, 'two')"), "");
    ASSERT_EQ(exec(a, "commit"), "");
    EXPECT_EQ(ids(b), (std::vector<Values>{V({"1"}), V({"2"})}));

    ASSERT_EQ(exec(a, "begin"), "");
    ASSERT_EQ(exec(a, "insert into t values (3, 'three')"), "");
    ASSERT_EQ(exec(a, "rollback"), "");
    EXPECT_EQ(ids(b), (std::vector<Values>{V({"1"}), V({"2"})}));
}

// Whether the client says goodbye or just goes, its open transaction is
// rolled back and its lock freed for the next writer.
TEST_F(GateBulk, AnOpenTransactionDiesWithItsConnection)
{
    for (bool quit : {true, false}) {
	RawClient c;
	open(c);
	ASSERT_EQ(status(c, REQ_INIT_DB, "bulk"), "");
	ASSERT_EQ(exec(c, "begin"), "");
	ASSERT_EQ(exec(c, "insert into t values (" + std::string(quit ? "10" : "20") + ", 'gone')"), "");
	if (quit) {
	    c.request(REQ_QUIT);
	}
	c.close();
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::string err;
	while ((err = exec(b, "insert into t values (30, 'next')")) != ""
		&& std::chrono::steady_clock::now() < deadline) {
	}
	EXPECT_EQ(err, "") << (quit ? "after quit" : "after a plain close");
	EXPECT_EQ(ids(a), std::vector<Values>{V({"30"})});
	ASSERT_EQ(exec(b, "delete from t"), "");
    }
}

TEST_F(GateBulk, AMultiRowInsertIsOneStatementWholeOrNotAtAll)
{
    EXPECT_EQ(header(a, "insert into t values " + tuples(0, 100)), "100:0\n");
    EXPECT_EQ(query(b, "select count(*), min(id), max(id) from t").rows.records,
	      std::vector<Values>{V({"100", "0", "99"})});
    // One duplicate among new rows: none of them is inserted.
    EXPECT_NE(exec(a, "insert into t values " + tuples(100, 150, {5})).find(duplicateKey()),
	      std::string::npos);
    EXPECT_EQ(query(b, "select count(*) from t where id >= 100").rows.records,
	      std::vector<Values>{V({"0"})});
    // Inside a transaction, several of them commit as one.
    ASSERT_EQ(exec(a, "begin"), "");
    EXPECT_EQ(header(a, "insert into t values " + tuples(100, 200)), "100:0\n");
    EXPECT_EQ(header(a, "insert into t values " + tuples(200, 300)), "100:0\n");
    EXPECT_EQ(query(b, "select count(*) from t").rows.records, std::vector<Values>{V({"100"})});
    ASSERT_EQ(exec(a, "commit"), "");
    EXPECT_EQ(query(b, "select count(*) from t").rows.records, std::vector<Values>{V({"300"})});
}

TEST_F(GateBulk, AWriterMeetingAnOpenTransactionWaitsThenFails)
{
    if (srv.onPostgres()) {
	GTEST_SKIP() << "SQLite's one writer at a time: PostgreSQL locks rows, not the database";
    }
    a.close();
    b.close();
    ASSERT_EQ(srv.stop(), 0);
    startServer({"--busy-timeout", "300"});
    open(a);
    open(b);
    ASSERT_EQ(status(a, REQ_INIT_DB, "bulk"), "");
    ASSERT_EQ(status(b, REQ_INIT_DB, "bulk"), "");

    ASSERT_EQ(exec(a, "begin"), "");
    ASSERT_EQ(exec(a, "insert into t values (1, 'one')"), "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exec(b, "insert into t values (2, 'two')"), "database is locked");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250))
	<< "the writer did not wait for the busy timeout";
    EXPECT_EQ(ids(b), std::vector<Values>{}) << "the refused writer's connection is still usable";
    ASSERT_EQ(exec(a, "commit"), "");
    EXPECT_EQ(exec(b, "insert into t values (2, 'two')"), "");
    EXPECT_EQ(ids(a), (std::vector<Values>{V({"1"}), V({"2"})}));
}
