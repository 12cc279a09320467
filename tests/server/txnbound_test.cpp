// txnbound_test.cpp --
//
//	A client's own transaction is bounded by its age, not by its
//	silence: one that holds the write lock (or rows it wrote) past
//	--transaction-timeout, or a read snapshot past --snapshot-timeout,
//	is rolled back whether its client keeps asking for things, says
//	nothing, or is running a statement of it; others then get what it
//	held.  Each case starts a second party that must wait for the hold
//	(a writer of the same row, or what must wait for a reader to go)
//	and checks that it got through once the bound was reached, not
//	before and not much after.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "gate_fixture.h"

using Clock = std::chrono::steady_clock;

namespace {

const int BOUND = 2;              // seconds, for both bounds

// Seconds since t0.
double
since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What a transaction holds.
enum Hold { WRITE, SNAPSHOT };
// What its client does meanwhile.
enum Client { CHATTY, SILENT, RUNNING };

struct Case {
    Hold hold;
    Client client;
    const char *name;
};

const Case cases[] = {
    {WRITE, CHATTY, "write lock, client asking every 200 ms"},
    {WRITE, SILENT, "write lock, client silent"},
    {WRITE, RUNNING, "write lock, client running an endless statement"},
    {SNAPSHOT, CHATTY, "snapshot, client asking every 200 ms"},
    {SNAPSHOT, SILENT, "snapshot, client silent"},
    {SNAPSHOT, RUNNING, "snapshot, client running an endless statement"},
};

} // namespace

class TxnBound : public GateTest {
protected:
    RawClient a, b;

    void SetUp() override {}
    void TearDown() override {
	if (HasFailure()) {
	    std::cerr << "server log:\n" << srv.log();
	}
	GateTest::TearDown();
    }

    // Starts the server (anew, if it runs) with the given options, makes
    // database d with a table t of one row (k 1, a 1) unless it is there,
    // and selects it on a and b.
    void startWith(const std::vector<std::string> &options) {
	if (srv.pid > 0) {
	    a.close();
	    b.close();
	    expectCleanStop(srv);
	}
	// The waiting writer must outwait any bound here; the given options
	// come after, to override.
	std::vector<std::string> args = {"--busy-timeout", "30000", "--statement-timeout", "60",
					 "--verbose"};
	args.insert(args.end(), options.begin(), options.end());
	startServer(args);
	open(a);
	open(b);
	if (status(a, REQ_CREATE_DB, "d") == "") {
	    ASSERT_EQ(status(a, REQ_INIT_DB, "d"), "");
	    ASSERT_EQ(exec(a, "create table t (k int, a int, s text)"), "");
	    ASSERT_EQ(exec(a, "insert into t values (1, 1, 'first')"), "");
	}
	ASSERT_EQ(status(a, REQ_INIT_DB, "d"), "");
	ASSERT_EQ(status(b, REQ_INIT_DB, "d"), "");
    }

    std::string run(RawClient &c, const std::string &sql, int timeoutMs = 15000) {
	c.request(REQ_QUERY, sql);
	return reply(c, timeoutMs);
    }

    // Column a of row k 1, seen by b.
    std::string valueOfA() {
	Result r = query(b, "select a from t where k = 1");
	if (!r.error.empty() || r.rows.records.size() != 1) {
	    return "<" + r.error + ">";
	}
	return r.rows.records[0][0].value_or("NULL");
    }

    std::string walPath() const { return srv.dataDir + "/d.db-wal"; }
};

// The cases' table: each hold, with its client chatty, silent or running.
TEST_F(TxnBound, AHoldIsRolledBackAtItsBoundAndOthersThenGetIt)
{
    startWith({"--transaction-timeout", std::to_string(BOUND), "--snapshot-timeout",
	       std::to_string(BOUND)});
    const bool pg = srv.onPostgres();
    const double late = 3 * BOUND + 3;      // seconds: the generous upper bound
    for (const Case &tc : cases) {
	SCOPED_TRACE(tc.name);
	const char *optionName = tc.hold == WRITE ? "--transaction-timeout" : "--snapshot-timeout";
	// The hold, taken at t0 at the earliest.
	Clock::time_point t0 = Clock::now();
	if (tc.hold == WRITE) {
	    ASSERT_EQ(run(a, pg ? "begin" : "begin immediate"), "");
	    ASSERT_EQ(run(a, "update t set a = a + 100 where k = 1"), "");
	} else {
	    ASSERT_EQ(run(a, "begin"), "");
	    ASSERT_EQ(run(a, "select count(*) from t"), "");
	}
	if (tc.hold == SNAPSHOT && !pg) {
	    // A writer beside the reader: the log grows past its snapshot.
	    for (int i = 0; i < 20; i++) {
		ASSERT_EQ(exec(b, "insert into t values (" + std::to_string(100 + i) + ", 0, "
				      + repeatSql('w', 16000) + ")"),
			  "");
	    }
	}

	// Who waits for the hold: a writer of the same row; a checkpoint
	// that must have every reader gone (and then empties the log); on
	// PostgreSQL a change of the table that the reader's lock holds up.
	std::string waited = "<not done>";
	double waitedFor = -1;
	std::thread waiter([&] {
	    if (tc.hold == WRITE) {
		waited = run(b, "update t set a = a + 10 where k = 1", (int) (late * 1000) + 5000);
	    } else if (pg) {
		waited = run(b, "alter table t add column extra int", (int) (late * 1000) + 5000);
	    } else {
		sqlite3 *db = nullptr;
		int rc = sqlite3_open_v2((srv.dataDir + "/d.db").c_str(), &db, SQLITE_OPEN_READWRITE,
					 nullptr);
		if (rc == SQLITE_OK) {
		    // A first read finds the log.  The busy handler waits for
		    // the readers; another checkpoint under way is busy at
		    // once, and tried again.
		    sqlite3_busy_timeout(db, (int) (late * 1000) + 5000);
		    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
		}
		if (rc == SQLITE_OK) {
		    while ((rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
							   nullptr)) == SQLITE_BUSY
			   && since(t0) < late + 5) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		    }
		}
		waited = rc == SQLITE_OK ? "" : std::string("checkpoint: ") + sqlite3_errstr(rc);
		sqlite3_close(db);
	    }
	    waitedFor = since(t0);
	});

	// The hold's own client, until its transaction is rolled back.
	std::string told;
	double toldAfter = -1;
	if (tc.client == CHATTY) {
	    const char *ask = tc.hold == WRITE ? "select 1" : "select count(*) from t";
	    while (since(t0) < late + 2) {
		std::string r = run(a, ask);
		if (!r.empty()) {
		    told = r;
		    toldAfter = since(t0);
		    break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	    }
	} else if (tc.client == SILENT) {
	    // Speaks again only once the other party got through.
	    waiter.join();
	    told = run(a, "select 1");
	} else {
	    told = run(a, pg ? "select pg_sleep(60)"
			     : "with recursive c(x) as (select 1 union all select x + 1 from c)"
			       " select count(*) from c",
		       (int) (late * 1000) + 5000);
	    toldAfter = since(t0);
	}
	if (waiter.joinable()) {
	    waiter.join();
	}

	EXPECT_NE(told.find(optionName), std::string::npos) << told;
	EXPECT_NE(told.find("rolled back"), std::string::npos) << told;
	if (tc.client != SILENT) {
	    EXPECT_GE(toldAfter, BOUND - 0.1);
	    EXPECT_LE(toldAfter, late);
	}
	EXPECT_EQ(waited, "");
	EXPECT_GE(waitedFor, BOUND - 0.1) << "the other party did not wait for the hold";
	EXPECT_LE(waitedFor, late);
	if (tc.hold == SNAPSHOT && !pg) {
	    struct stat st;
	    EXPECT_TRUE(stat(walPath().c_str(), &st) != 0 || st.st_size == 0)
		    << "the log was not emptied: " << st.st_size << " bytes";
	}

	// Said once; the connection goes on, outside a transaction: what it
	// wrote is gone, and a new transaction commits.
	EXPECT_EQ(run(a, "select 1"), "");
	EXPECT_EQ(valueOfA(), tc.hold == WRITE ? "11" : "1");
	ASSERT_EQ(run(a, "begin"), "");
	ASSERT_EQ(run(a, "update t set a = 1 where k = 1"), "");
	ASSERT_EQ(run(a, "commit"), "");
	EXPECT_EQ(valueOfA(), "1");
	if (tc.hold == SNAPSHOT && pg) {
	    ASSERT_EQ(run(b, "alter table t drop column extra"), "");
	}
    }
}

// A bound of 0 is none; and each bound applies to its own hold alone: a
// transaction that read, then wrote, is a writer (a restore that looks
// first is not cut short by the readers' bound).
TEST_F(TxnBound, ZeroTurnsABoundOff)
{
    struct {
	const char *transactionTimeout, *snapshotTimeout;
	bool reads, writes;
    } offs[] = {
	{"0", "0", false, true},
	{"0", "0", true, false},
	{"0", "1", true, true},
	{"1", "0", true, false},
    };
    for (auto &off : offs) {
	SCOPED_TRACE(std::string("--transaction-timeout ") + off.transactionTimeout
		     + " --snapshot-timeout " + off.snapshotTimeout);
	startWith({"--transaction-timeout", off.transactionTimeout, "--snapshot-timeout",
		   off.snapshotTimeout});
	ASSERT_EQ(run(a, off.writes && !srv.onPostgres() ? "begin immediate" : "begin"), "");
	if (off.reads) {
	    ASSERT_EQ(run(a, "select count(*) from t"), "");
	}
	if (off.writes) {
	    ASSERT_EQ(run(a, "update t set a = a + 1 where k = 1"), "");
	}
	Clock::time_point t0 = Clock::now();
	while (since(t0) < 2.5) {
	    ASSERT_EQ(run(a, "select count(*) from t"), "");
	    std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	ASSERT_EQ(run(a, "commit"), "");
	if (off.writes) {
	    EXPECT_EQ(valueOfA(), "2");
	    ASSERT_EQ(exec(a, "update t set a = 1 where k = 1"), "");
	}
    }
}

// SQLite: writers queue on a lock of the server's own before they wait for
// SQLite's.  A client whose own transaction holds SQLite's write lock
// must not queue behind writers that wait for it: they wait for its
// commit, and it would wait for them to give up.
TEST_F(TxnBound, TheHolderOfTheWriteLockDoesNotQueueBehindItsWaiters)
{
    startWith({"--busy-timeout", "4000"});
    if (srv.onPostgres()) {
	GTEST_SKIP() << "PostgreSQL locks rows: there is no write lock to queue for";
    }
    ASSERT_EQ(run(a, "begin immediate"), "");
    std::string waited = "<not done>";
    std::thread waiter([&] { waited = run(b, "insert into t values (2, 2, 'b')"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(run(a, "insert into t values (3, 3, 'a')"), "");
    EXPECT_EQ(run(a, "commit"), "");
    EXPECT_LT(since(t0), 2.0) << "the holder waited for its waiter";
    waiter.join();
    EXPECT_EQ(waited, "");
    Result r = query(b, "select k from t order by k");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, (std::vector<Values>{V({"1"}), V({"2"}), V({"3"})}));
}
