// pg_replicas_test.cpp --
//
//	msqlgate on a replicated PostgreSQL: a read grant's statements come
//	from the standbys, spread over them; a writer's reads go to a standby
//	only where they may, and always see the writer's own writes; a
//	standby that goes away is left out and taken back; the primary lost
//	under writers and a standby promoted loses nothing acknowledged; two
//	fronts on one catalog see each other's databases and tables.
//
//	The cases that break a topology stand up one of their own (a primary
//	and two standbys, about a second); the others use the test run's.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gate_fixture.h"
#include "pgcluster.h"

using Clock = std::chrono::steady_clock;

namespace {

// runScript --
//	Runs replicas.sh with the given arguments; its output on failure.
std::string
runScript(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/bash", QW_PG_REPLICAS_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessRun r = runProcess(argv, 60000);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
	return "";
    }
    return "replicas.sh " + args[0] + " failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

// scriptOutput --
//	What replicas.sh prints for the given arguments, without its last
//	newline; empty when it fails.
std::string
scriptOutput(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/bash", QW_PG_REPLICAS_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessRun r = runProcess(argv, 60000);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
	return "";
    }
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) {
	r.out.pop_back();
    }
    return r.out;
}

// A topology of a test's own, made the way the test run's is.  While it
// lives QW_PG_ENV names its file, so that the GateServers made after it
// provision their databases in it.
struct Topology {
    std::string state;
    std::string oldEnv;
    bool up = false;

    explicit Topology(const std::string &mode) {
	char tmpl[] = "/tmp/gate-topo-XXXXXX";
	state = mkdtemp(tmpl);
	const char *e = getenv("QW_PG_ENV");
	oldEnv = e ? e : "";
	std::string err = runScript({"setup", state, mode, std::to_string(getpid())});
	up = err.empty();
	EXPECT_TRUE(up) << err;
	setenv("QW_PG_ENV", (state + "/cluster.env").c_str(), 1);
    }
    ~Topology() {
	EXPECT_EQ(runScript({"cleanup", state}), "");
	setenv("QW_PG_ENV", oldEnv.c_str(), 1);
	std::error_code ec;
	std::filesystem::remove_all(state, ec);
    }
    std::string node(const char *op, int n) { return runScript({op, state, std::to_string(n)}); }
};

}  // namespace

class PgReplicas : public ::testing::Test {
protected:
    void SetUp() override {
	if (!gateOnPostgres()) {
	    GTEST_SKIP() << "PostgreSQL's replication";
	}
    }

    // A logged-in client of srv as user, over TCP, in database db.
    void as(GateServer &srv, RawClient &c, const std::string &user, const std::string &db) {
	ASSERT_TRUE(c.connectTcp(srv.tcpPort));
	ASSERT_EQ(c.login(user), "0:\n");
	c.request(REQ_INIT_DB, db);
	ASSERT_EQ(c.readPacket().value_or("<none>"), "0:\n");
    }

    // The first row of a query, or one value "<the error>".
    static Values row(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	auto hdr = c.readPacket();
	if (!hdr) {
	    return V({"<connection lost>"});
	}
	if (auto e = errorText(*hdr)) {
	    return Values{"<" + *e + ">"};
	}
	int width = leadingInt(hdr->c_str() + hdr->find(':') + 1);
	Stream rows = c.readStream(width);
	if (rows.error) {
	    return Values{"<" + rows.message + ">"};
	}
	Stream fields = c.readStream(6);
	if (fields.error || rows.records.empty()) {
	    return Values{"<no row>"};
	}
	return rows.records[0];
    }

    static std::string one(RawClient &c, const std::string &sql) {
	Values v = row(c, sql);
	return v.empty() || !v[0] ? "<null>" : *v[0];
    }

    // "" or the error text of a statement that returns no rows.
    static std::string exec(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	auto r = c.readPacket();
	if (!r) {
	    return "<connection lost>";
	}
	auto e = errorText(*r);
	return e ? *e : "";
    }

    // The field descriptions of a query's result, or its error.
    static std::vector<Values> fieldsOf(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	auto hdr = c.readPacket();
	if (!hdr || errorText(*hdr)) {
	    return std::vector<Values>{V({hdr.value_or("<none>").c_str()})};
	}
	c.readStream(leadingInt(hdr->c_str() + hdr->find(':') + 1));
	return c.readStream(6).records;
    }

    // What observe says of client c's session (a trace names it): twice
    // before (the second time from what the session kept), after the
    // setup session's ddl, and again after its undo.
    static void expectAcrossDdl(RawClient &setup, RawClient &c, const char *who,
				const std::function<std::string(RawClient &)> &observe,
				const std::string &before, const std::string &ddl,
				const std::string &after, const std::string &undo) {
	SCOPED_TRACE(who);
	for (int i = 0; i < 2; i++) {
	    EXPECT_EQ(observe(c), before);
	}
	ASSERT_EQ(exec(setup, ddl), "");
	EXPECT_EQ(observe(c), after);
	ASSERT_EQ(exec(setup, undo), "");
	EXPECT_EQ(observe(c), before);
    }

    // Starts srv with an access list: a reader over TCP, the test's user
    // writing locally and over TCP; creates database db with table t.
    void startShop(GateServer &srv, RawClient &setup, const std::string &db,
		   std::vector<std::string> extra = {}) {
	srv.writeAcl(db + " reader r any\n" + db + " " + myUserName() + " rw any\n");
	extra.insert(extra.end(), {"--acl", srv.aclPath, "--tcp-port", "0"});
	ASSERT_TRUE(startAndUse(srv, extra, db, {&setup}));
	ASSERT_EQ(exec(setup, "create table t (id int primary key, w int, v char(20))"), "");
    }
};

// Each session of a read grant is a standby's, and the sessions take the
// standbys in turn.
TEST_F(PgReplicas, ReadGrantIsServedBySpreadStandbys)
{
    GateServer srv;
    ASSERT_EQ(srv.pgStandbys.size(), 2u) << "the fixture pg_replicated lists two standbys";
    RawClient setup;
    startShop(srv, setup, "shop");
    ASSERT_EQ(exec(setup, "insert into t values (1, 1, 'a')"), "");

    std::map<std::string, int> nodes;
    for (int i = 0; i < 6; i++) {
	RawClient c;
	as(srv, c, "reader", "shop");
	EXPECT_EQ(row(c, "select pg_is_in_recovery(), v from t"), V({"1", "a"}));
	nodes[one(c, "select current_setting('cluster_name')")]++;
	EXPECT_NE(exec(c, "insert into t values (2, 2, 'b')").find("Write access"), std::string::npos);
    }
    EXPECT_EQ(nodes, (std::map<std::string, int>{{"n2", 3}, {"n3", 3}}));
    expectCleanStop(srv);
}

// Of a writer's statements only a plain select outside a transaction,
// with nothing the session holds, goes to a standby.
TEST_F(PgReplicas, WriterReadsGoToStandbysOnlyWhereTheyMay)
{
    GateServer srv;
    RawClient w;
    startShop(srv, w, "shop");
    const std::string where = "select current_setting('cluster_name')";
    struct Step {
	const char *sql;          // run first (empty: nothing)
	bool onStandby;           // where the next plain read then runs
    } steps[] = {
	{"insert into t values (1, 1, 'a')", true},
	{"begin", false},
	{"insert into t values (2, 2, 'b')", false},
	{"commit", true},
	// A select that calls what a standby's session lacks stays on the
	// primary, and so does everything after a temporary table.
	{"create temp table scratch (a int)", false},
    };
    for (const Step &s : steps) {
	ASSERT_EQ(exec(w, s.sql), "") << s.sql;
	std::string node = one(w, where);
	EXPECT_EQ(node != "n1", s.onStandby) << "after " << s.sql << ": " << node;
    }
    EXPECT_EQ(one(w, "select count(*) from scratch"), "0");

    RawClient fresh;
    as(srv, fresh, myUserName(), "shop");
    EXPECT_EQ(one(fresh, "select pg_is_in_recovery()"), "1");
    // Selects that take what only the writer's own session may hold run
    // on the primary.
    EXPECT_EQ(one(fresh, "select pg_try_advisory_lock(7)::text || " + where.substr(7)), "truen1");
    ASSERT_EQ(exec(fresh, "create sequence s"), "");
    EXPECT_EQ(one(fresh, "select nextval('s')::text || " + where.substr(7)), "1n1");
    EXPECT_EQ(one(fresh, "select \"nextval\"('s')::text || " + where.substr(7)), "2n1");
    expectCleanStop(srv);
}

// Under asynchronous replication and a load that keeps the standbys
// replaying, every writer reads each of its writes at once, and most of
// those reads still come from standbys.
TEST_F(PgReplicas, WriterAlwaysReadsItsOwnWrites)
{
    Topology topo("async");
    ASSERT_TRUE(topo.up);
    GateServer srv;
    RawClient setup;
    startShop(srv, setup, "shop");

    std::atomic<bool> stop{false};
    std::thread load([&] {
	RawClient c;
	as(srv, c, myUserName(), "shop");
	for (int i = 0; i < 400 && !stop; i++) {
	    exec(c, "insert into t select g, -1, 'load' from generate_series(" + std::to_string(1000000 + i * 500)
		 + ", " + std::to_string(1000000 + i * 500 + 499) + ") g");
	}
    });
    const int writers = 4, rounds = 60;
    std::atomic<int> stale{0}, standbyReads{0}, failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < writers; k++) {
	threads.emplace_back([&, k] {
	    RawClient c;
	    as(srv, c, myUserName(), "shop");
	    for (int i = 0, written = 0; i < rounds; i++) {
		int id = k * 10000 + i;
		if (exec(c, "insert into t values (" + std::to_string(id) + ", " + std::to_string(k)
			    + ", 'w')") != "") {
		    failures++;
		    continue;
		}
		written++;
		Values v = row(c, "select count(*), current_setting('cluster_name') from t where w = "
			       + std::to_string(k));
		if (v.size() != 2 || !v[0] || *v[0] != std::to_string(written)) {
		    stale++;
		}
		if (v.size() == 2 && v[1] && *v[1] != "n1") {
		    standbyReads++;
		}
	    }
	});
    }
    for (auto &t : threads) {
	t.join();
    }
    stop = true;
    load.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GT(standbyReads.load(), writers * rounds / 4) << srv.log();
    expectCleanStop(srv);
}

// A standby that goes away costs no statement: its sessions go to the
// other one (or the primary); back, it takes new sessions again.
TEST_F(PgReplicas, StandbyLostAndBack)
{
    Topology topo("apply");
    ASSERT_TRUE(topo.up);
    GateServer srv;
    RawClient setup;
    startShop(srv, setup, "shop");
    ASSERT_EQ(exec(setup, "insert into t values (1, 1, 'a')"), "");
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 4; i++) {
	readers.push_back(std::make_unique<RawClient>());
	as(srv, *readers.back(), "reader", "shop");
	EXPECT_EQ(one(*readers.back(), "select v from t"), "a");
    }

    ASSERT_EQ(topo.node("kill", 2), "");
    std::set<std::string> during;
    for (auto &r : readers) {
	EXPECT_EQ(one(*r, "select v from t"), "a");
	during.insert(one(*r, "select current_setting('cluster_name')"));
    }
    for (int i = 0; i < 3; i++) {
	RawClient c;
	as(srv, c, "reader", "shop");
	during.insert(one(c, "select current_setting('cluster_name')"));
    }
    EXPECT_EQ(during.count("n2"), 0u);
    EXPECT_EQ(during.count("n3"), 1u);

    ASSERT_EQ(topo.node("start", 2), "");
    std::set<std::string> after;
    auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (after.count("n2") == 0 && Clock::now() < giveUp) {
	RawClient c;
	as(srv, c, "reader", "shop");
	after.insert(one(c, "select current_setting('cluster_name')"));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(after.count("n2"), 1u) << "the standby back is not taken again";
    expectCleanStop(srv);
}

// The primary killed (with its children) under writers and a standby
// promoted, as a failover manager would: statements in flight fail with
// an error that says so, the writers go on on the new primary, and every
// acknowledged row is there.
TEST_F(PgReplicas, FailoverLosesNothingAcknowledged)
{
    Topology topo("sync");
    ASSERT_TRUE(topo.up);
    GateServer srv;
    PgCluster pg = PgCluster::load();
    std::string db = srv.pgDatabase;
    srv.pgConninfo = "host=" + pg.host + "," + pg.host + "," + pg.host + " port="
		     + "5432,5433,5434 user=" + db + " dbname=" + db + " connect_timeout=2";
    RawClient setup;
    startShop(srv, setup, "shop");

    const int writers = 4;
    std::atomic<bool> stop{false};
    std::atomic<long long> promotedAt{0};
    std::mutex m;
    std::set<int> acked;
    std::vector<std::string> errors;
    std::vector<double> resumeSeconds(writers, -1);
    std::vector<std::thread> threads;
    for (int k = 0; k < writers; k++) {
	threads.emplace_back([&, k] {
	    RawClient c;
	    as(srv, c, myUserName(), "shop");
	    for (int i = 0; !stop; i++) {
		int id = k * 1000000 + i;
		std::string e = exec(c, "insert into t values (" + std::to_string(id) + ", "
				     + std::to_string(k) + ", 'w')");
		std::lock_guard<std::mutex> lock(m);
		if (e.empty()) {
		    acked.insert(id);
		    long long p = promotedAt.load();
		    if (p != 0 && resumeSeconds[k] < 0) {
			resumeSeconds[k] = (double) (Clock::now().time_since_epoch().count() - p) / 1e9;
		    }
		} else {
		    errors.push_back(e);
		    std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	    }
	});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(topo.node("kill", 1), "");
    // As a failover manager would: the standby furthest on becomes the
    // primary.  The synchronous one holds every acknowledged commit, but
    // the other may have received more of the lost primary's log, and
    // then it could never follow the synchronous one, whose commits would
    // wait for it for ever.
    std::string lsn2 = scriptOutput({"lsn", topo.state, "2"});
    std::string lsn3 = scriptOutput({"lsn", topo.state, "3"});
    ASSERT_FALSE(lsn2.empty() || lsn3.empty()) << "lsn 2: " << lsn2 << ", lsn 3: " << lsn3;
    int next = std::stoull(lsn3) > std::stoull(lsn2) ? 3 : 2;
    int other = 5 - next;
    ASSERT_EQ(topo.node("promote", next), "");
    promotedAt = Clock::now().time_since_epoch().count();
    // The other standby follows the new primary: a synchronous one again.
    EXPECT_EQ(runScript({"follow", topo.state, std::to_string(other), std::to_string(next)}), "");
    auto giveUp = Clock::now() + std::chrono::seconds(15);
    auto resumed = [&] {
	std::lock_guard<std::mutex> lock(m);
	return std::all_of(resumeSeconds.begin(), resumeSeconds.end(), [](double s) { return s >= 0; });
    };
    while (!resumed() && Clock::now() < giveUp) {
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto &t : threads) {
	t.join();
    }
    for (int k = 0; k < writers; k++) {
	EXPECT_GE(resumeSeconds[k], 0) << "writer " << k << " never wrote again";
	EXPECT_LT(resumeSeconds[k], 10) << "writer " << k;
	printf("writer %d wrote again %.3f s after the promotion\n", k, resumeSeconds[k]);
    }
    EXPECT_FALSE(errors.empty()) << "no statement met the failover";
    for (const std::string &e : errors) {
	EXPECT_NE(e.find("PostgreSQL"), std::string::npos) << e;
    }

    // What is there, read on the new primary through the front.
    RawClient r;
    as(srv, r, myUserName(), "shop");
    r.request(REQ_QUERY, "select id from t");
    auto hdr = r.readPacket();
    ASSERT_TRUE(hdr && !errorText(*hdr)) << hdr.value_or("<none>");
    Stream rows = r.readStream(1);
    ASSERT_FALSE(rows.error) << rows.message;
    r.readStream(6);
    std::set<int> present;
    for (const Values &v : rows.records) {
	present.insert(std::stoi(*v[0]));
    }
    std::vector<int> lost;
    std::set_difference(acked.begin(), acked.end(), present.begin(), present.end(),
			std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acked.size() << " acknowledged rows lost";
    printf("%zu rows acknowledged, %zu present, %zu errors\n", acked.size(), present.size(), errors.size());
    expectCleanStop(srv);
}

// On a standby too a plain select with integers compared runs prepared:
// a writer's and a reader's take the table's shape after DDL through
// another session, and a view's function that deallocates the server's
// statements there costs neither the select nor a later one.
TEST_F(PgReplicas, APreparedSelectOnAStandbyFollowsTheTable)
{
    GateServer srv;
    RawClient setup, w, r;
    startShop(srv, setup, "shop");
    ASSERT_EQ(exec(setup, "insert into t values (1, 1, 'a')"), "");
    ASSERT_EQ(exec(setup, "create function dealloc() returns int language plpgsql as"
		   " $$begin execute 'deallocate all'; return 1; end$$"), "");
    ASSERT_EQ(exec(setup, "create view dv as select dealloc() as x, pg_is_in_recovery() as r"), "");
    as(srv, w, myUserName(), "shop");
    as(srv, r, "reader", "shop");
    // Its width, and whether a standby answered.
    auto seen = [&](RawClient &c) {
	Values v = row(c, "select *, pg_is_in_recovery() from t where id = 1");
	return std::to_string(v.size()) + (!v.empty() && v.back() && *v.back() == "1" ? " standby" : " primary");
    };
    for (RawClient *c : {&w, &r}) {
	const char *who = c == &w ? "writer" : "reader";
	expectAcrossDdl(setup, *c, who, seen, "4 standby", "alter table t add column extra int",
			"5 standby", "alter table t drop column extra");
	SCOPED_TRACE(who);
	EXPECT_EQ(row(*c, "select * from dv where x = 1"), V({"1", "1"}));
	for (int i = 0; i < 2; i++) {
	    EXPECT_EQ(seen(*c), "4 standby");
	}
    }
    expectCleanStop(srv);
}

// A database made before msqlgate kept a DDL count has none: its sessions
// on a standby check their tables' catalog rows instead, and still
// describe a table as it is after another session altered it.
TEST_F(PgReplicas, WithoutADdlCountAStandbyChecksTheCatalogRows)
{
    GateServer srv;
    RawClient setup;
    startShop(srv, setup, "shop");
    PgCluster pg = PgCluster::load();
    PGconn *cat = pg.connect(srv.pgDatabase);
    PGresult *name = PQexec(cat, "select pgname from msqlgate.databases where name = 'shop'");
    ASSERT_EQ(PQntuples(name), 1) << PQerrorMessage(cat);
    PGconn *db = pg.connect(PQgetvalue(name, 0, 0));
    PQclear(name);
    PQfinish(cat);
    PGresult *gone = PQexec(db, "drop schema msqlgate cascade");
    EXPECT_EQ(PQresultStatus(gone), PGRES_COMMAND_OK) << PQerrorMessage(db);
    PQclear(gone);
    PQfinish(db);

    RawClient w, r;
    as(srv, w, myUserName(), "shop");
    as(srv, r, "reader", "shop");
    const std::string sql = "select w, pg_is_in_recovery() from t";
    auto flagsOf = [&](RawClient &c) {
	std::string out;
	for (const Values &f : fieldsOf(c, sql)) {
	    out += f.size() == 6 && f[4] ? *f[4] : "<" + (f.empty() || !f[0] ? "" : *f[0]) + ">";
	}
	return out;
    };
    for (RawClient *c : {&w, &r}) {
	const char *who = c == &w ? "writer" : "reader";
	EXPECT_EQ(one(*c, "select pg_is_in_recovery()"), "1") << who << ": a standby's session";
	expectAcrossDdl(setup, *c, who, flagsOf, "NN", "alter table t alter column w set not null",
			"YN", "alter table t alter column w drop not null");
    }
    expectCleanStop(srv);
}

// Two fronts on one catalog: what one makes, drops or alters, the other
// sees at once, in sessions it had open before; each keeps to its own
// access list.
TEST_F(PgReplicas, TwoFrontsShareDatabasesAndTables)
{
    GateServer a;
    RawClient ca;
    startShop(a, ca, "shared");
    GateServer b(&a);
    b.writeAcl("shared " + myUserName() + " r any\nspare " + myUserName() + " rw any\n");
    std::string why;
    ASSERT_TRUE(b.start({"--acl", b.aclPath, "--tcp-port", "0"}, &why)) << why;

    RawClient cb;
    as(b, cb, myUserName(), "shared");
    ASSERT_EQ(exec(ca, "insert into t values (1, 1, 'a')"), "");
    // Twice: the second time the kept facts are checked, and known good.
    for (int i = 0; i < 2; i++) {
	EXPECT_EQ(fieldsOf(cb, "select w from t"), (std::vector<Values>{V({"t", "w", "1", "4", "N", "N"})}));
    }

    ASSERT_EQ(exec(ca, "alter table t alter column w set not null"), "");
    ASSERT_EQ(exec(ca, "alter table t add column extra int"), "");
    EXPECT_EQ(fieldsOf(cb, "select w, extra from t"),
	      (std::vector<Values>{V({"t", "w", "1", "4", "Y", "N"}), V({"t", "extra", "1", "4", "N", "N"})}));
    cb.request(REQ_FIELD_LIST, "t");
    Stream described = cb.readStream(6);
    ASSERT_FALSE(described.error) << described.message;
    EXPECT_EQ(described.records.size(), 4u);
    EXPECT_EQ(described.records[0], V({"t", "id", "1", "4", "Y", "Y"}));

    // B's list says read only, whatever A's says.
    EXPECT_NE(exec(cb, "insert into t values (2, 2, 'b')").find("Write access"), std::string::npos);
    EXPECT_EQ(exec(ca, "insert into t values (2, 2, 'b')"), "");
    EXPECT_EQ(one(cb, "select count(*) from t"), "2");

    auto list = [](RawClient &c) {
	c.request(REQ_DB_LIST);
	std::set<std::string> names;
	for (const Values &v : c.readStream(1).records) {
	    names.insert(*v[0]);
	}
	return names;
    };
    ca.request(REQ_CREATE_DB, "spare");
    ASSERT_EQ(ca.readPacket().value_or(""), "0:\n");
    EXPECT_EQ(list(cb).count("spare"), 1u);
    ca.request(REQ_DROP_DB, "spare");
    ASSERT_EQ(ca.readPacket().value_or(""), "0:\n");
    EXPECT_EQ(list(cb).count("spare"), 0u);
    expectCleanStop(b);
    expectCleanStop(a);
}
