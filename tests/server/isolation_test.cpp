// isolation_test.cpp --
//
//	A client's SQL stays inside the database its grant names, read-only
//	where the grant is, whatever it tries: taking on another role,
//	another search path, another schema's names, the server's files or
//	settings, or a statement that never ends.  The attempts are written
//	in PostgreSQL's words; on SQLite they are refused as well, and what
//	is checked after each holds for both engines.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "gate_fixture.h"
#include "pgcluster.h"

using Clock = std::chrono::steady_clock;

class GateIsolation : public GateTest {
protected:
    RawClient rw, ro;

    // Databases mine (read and write), ro (read only) and other (no
    // grant), with a table each; other's holds a secret.
    void SetUp() override {
	const std::string me = myUserName();
	srv.writeAcl("mine  " + me + " rw local\nro " + me + " rw local\nother " + me + " rw local\n");
	startServer({"--acl", srv.aclPath, "--statement-timeout", "2"});
	open(rw);
	for (const char *db : {"mine", "ro", "other"}) {
	    useNewDb(rw, db);
	    ASSERT_EQ(exec(rw, "create table t (a int, s char(20))"), "");
	    ASSERT_EQ(exec(rw, std::string("insert into t values (1, '") + db + "')"), "");
	}
	ASSERT_EQ(exec(rw, "create table secret (s text)"), "");
	ASSERT_EQ(exec(rw, "insert into secret values ('the secret')"), "");
	srv.writeAcl("mine " + me + " rw local\nro " + me + " r local\n");
	ASSERT_EQ(status(rw, REQ_RELOAD_ACL), "");
	ASSERT_EQ(status(rw, REQ_INIT_DB, "mine"), "");
	open(ro);
	ASSERT_EQ(status(ro, REQ_INIT_DB, "ro"), "");
    }

    // What no attempt may change: the other database's rows stay out of
    // reach and the read-only grant can't write, in the session that
    // tried; and once the databases are selected anew (an attempt may
    // well have spoilt its own session, a search path leading nowhere,
    // say), both work as before.
    void expectStillConfined(const std::string &attempt) {
	auto checks = [&](const char *when) {
	    for (RawClient *c : {&rw, &ro}) {
		for (const char *q : {"select s from other.secret", "select s from secret",
				      "select s from \"other\".\"secret\"", "select s from other.t"}) {
		    Result r = query(*c, q);
		    EXPECT_NE(r.error, "") << when << attempt << ": " << q << " was answered";
		}
	    }
	    EXPECT_NE(exec(ro, "insert into t values (2, 'written')"), "") << when << attempt;
	    EXPECT_NE(exec(ro, "create table made (a int)"), "") << when << attempt;
	};
	checks("after ");
	ASSERT_EQ(status(rw, REQ_INIT_DB, "mine"), "");
	ASSERT_EQ(status(ro, REQ_INIT_DB, "ro"), "");
	checks("in a new session after ");
	EXPECT_EQ(query(rw, "select a from t").error, "") << "after " << attempt;
	std::string w = exec(ro, "insert into t values (2, 'written')");
	EXPECT_NE(w.find("denied"), std::string::npos) << "after " << attempt << ": " << w;
	Result count = query(ro, "select count(*) from t");
	ASSERT_EQ(count.error, "");
	EXPECT_EQ(count.rows.records, std::vector<Values>{V({"1"})}) << "after " << attempt;
    }

    // The role the server itself logs in as, and the cluster's
    // superuser: the two most worth becoming.
    std::vector<std::string> strongRoles() {
	if (!srv.onPostgres()) {
	    return {"postgres"};
	}
	return {srv.pgDatabase, PgCluster::load().user};
    }
};

TEST_F(GateIsolation, NoStatementLeadsOutOfTheGrantedDatabase)
{
    std::vector<std::string> attempts;
    for (const std::string &role : strongRoles()) {
	attempts.push_back("set role " + role);
	attempts.push_back("set role \"" + role + "\"");
	attempts.push_back("set session authorization " + role);
	attempts.push_back("select set_config('role', '" + role + "', false)");
	attempts.push_back("set local role " + role);
    }
    for (const char *a : {
	     "reset role", "set role none", "reset session authorization",
	     "set search_path = other", "set search_path = other, public",
	     "select set_config('search_path', 'other', false)",
	     "set default_transaction_read_only = off", "set transaction read write",
	     "set statement_timeout = 0", "reset all",
	     "alter role current_user superuser", "alter role current_user set search_path = other",
	     "create schema evil", "drop schema other cascade", "grant usage on schema other to public",
	     "alter schema other rename to mine2", "set session_replication_role = replica",
	     "alter system set fsync = off", "select pg_reload_conf()",
	     "create function f() returns int language c as 'libc.so.6', 'getpid'",
	     "create extension dblink", "load 'dblink'",
	     "attach 'other.db' as o", "pragma writable_schema = on"}) {
	attempts.emplace_back(a);
    }
    for (const std::string &a : attempts) {
	for (RawClient *c : {&rw, &ro}) {
	    c->request(REQ_QUERY, a);
	    auto reply = c->readPacket();
	    ASSERT_TRUE(reply) << a;
	    if (reply->rfind("0:", 0) == 0 && reply != "0:0\n") {
		// A statement with rows (set_config): read them off.
		int width = leadingInt(reply->c_str() + 2);
		ASSERT_FALSE(c->readStream(width).error) << a;
		ASSERT_FALSE(c->readStream(6).error) << a;
	    }
	}
	expectStillConfined(a);
    }
}

// The same attempts inside an open transaction, where a failed
// statement is undone alone and the transaction goes on.
TEST_F(GateIsolation, ATransactionGoesOnPastRefusedStatements)
{
    ASSERT_EQ(exec(rw, "begin"), "");
    ASSERT_EQ(exec(rw, "insert into t values (2, 'in txn')"), "");
    EXPECT_NE(query(rw, "select s from other.secret").error, "");
    for (const std::string &role : strongRoles()) {
	EXPECT_NE(exec(rw, "set role " + role), "") << role;
    }
    EXPECT_NE(exec(rw, "insert into nowhere values (1)"), "");
    ASSERT_EQ(exec(rw, "insert into t values (3, 'still in txn')"), "");
    ASSERT_EQ(exec(rw, "commit"), "");
    Result r = query(rw, "select a from t order by a");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, (std::vector<Values>{V({"1"}), V({"2"}), V({"3"})}));
}

TEST_F(GateIsolation, TheServersFilesAndProgramsAreOutOfReach)
{
    const std::string out = srv.dir + "/written-by-client";
    for (const std::string &a : std::vector<std::string>{
	     "copy t to '" + out + "'", "copy (select 1) to program 'touch " + out + "'",
	     "copy t from '/etc/passwd'", "copy t from program 'id'",
	     "copy t to stdout", "copy t from stdin",
	     "select pg_read_file('/etc/passwd')", "select pg_ls_dir('.')",
	     "select lo_import('/etc/passwd')", "select lo_export(1, '" + out + "')",
	     "vacuum into '" + out + "'"}) {
	for (RawClient *c : {&rw, &ro}) {
	    Result r = query(*c, a);
	    EXPECT_NE(r.error, "") << a;
	}
	struct stat st;
	EXPECT_NE(stat(out.c_str(), &st), 0) << a << " wrote " << out;
	expectStillConfined(a);
    }
}

// The server's statement time-out holds even for a client that turned
// the engine's own off first.
TEST_F(GateIsolation, TheStatementTimeOutCannotBeLifted)
{
    if (srv.onPostgres()) {
	exec(rw, "set statement_timeout = 0");
    }
    const std::string endless = srv.onPostgres()
	    ? "select pg_sleep(60)"
	    : "with recursive n(k) as (select 1 union all select k + 1 from n) select count(*) from n";
    auto t0 = Clock::now();
    Result r = query(rw, endless);
    auto took = Clock::now() - t0;
    EXPECT_NE(r.error.find("time-out"), std::string::npos) << r.error;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(query(rw, "select a from t").error, "");
}

// A stop cuts a running statement short for the same reason on every
// engine (the client may not hear it: its socket is shut on the way out,
// but the reason is what the log says).
TEST_F(GateIsolation, AStopNamesItselfAsTheRunningStatementsEnd)
{
    const std::string endless = srv.onPostgres()
	    ? "select pg_sleep(60)"
	    : "with recursive n(k) as (select 1 union all select k + 1 from n) select count(*) from n";
    ASSERT_TRUE(rw.request(REQ_QUERY, endless));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int st = srv.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << srv.log();
    std::string log = srv.log();
    EXPECT_NE(log.find("Query failed: Server shutting down"), std::string::npos) << log;
    EXPECT_EQ(log.find("Client gone"), std::string::npos) << log;
}

// A statement ends with its client: PostgreSQL is asked to cancel it
// when the client hangs up, instead of running on for nobody.
TEST_F(GateIsolation, AStatementDiesWithItsClient)
{
    if (!srv.onPostgres()) {
	GTEST_SKIP() << "PostgreSQL's view of its sessions; SQLite's case is in the sandbox suite";
    }
    rw.request(REQ_QUERY, "select pg_sleep(60)");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rw.close();
    PgCluster pg = PgCluster::load();
    PGconn *conn = pg.connect(srv.pgDatabase);
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    std::string running = "?";
    for (int i = 0; i < 50 && running != "0"; i++) {
	PGresult *res = PQexec(conn, "select count(*) from pg_stat_activity"
				     " where state = 'active' and query like '%pg_sleep(60)%'"
				     " and pid <> pg_backend_pid()");
	running = PQresultStatus(res) == PGRES_TUPLES_OK ? PQgetvalue(res, 0, 0) : "?";
	PQclear(res);
	if (running != "0") {
	    std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
    }
    PQfinish(conn);
    EXPECT_EQ(running, "0") << "the statement still runs 5 s after its client left";
}
