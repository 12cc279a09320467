// pg_sessions_test.cpp --
//
//	On PostgreSQL no client reaches another's session: what one client
//	sets (in its session, or as a default of the role every client of
//	its grant logs in as) reaches no later statement, a read grant leaves
//	nothing behind and holds nothing past its statement, a statement's
//	resource settings are the server's again for the next one, and a
//	session that PostgreSQL ends costs at most the statement it ran.
//	Each case is an attack; what is checked after it holds for everyone.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gate_fixture.h"
#include "pgcluster.h"

using Clock = std::chrono::steady_clock;

class PgSessions : public GateTest {
public:
    PGconn *pg = nullptr;         // the cluster's superuser, on the server's database
    RawClient setup;

    // One database, shop, with a reader and a writer (claimed over TCP)
    // and a table t of three texts, one of them a single backslash.
    void SetUp() override {
	if (!gateOnPostgres()) {
	    GTEST_SKIP() << "PostgreSQL's sessions";
	}
	srv.writeAcl("shop writer rw any\nshop reader r any\nshop " + myUserName() + " rw local\n");
	startServer({"--acl", srv.aclPath, "--tcp-port", "0", "--statement-timeout", "20"});
	ASSERT_GT(srv.tcpPort, 0);
	pg = PgCluster::load().connect(srv.pgDatabase);
	ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
	open(setup);
	useNewDb(setup, "shop");
	ASSERT_EQ(exec(setup, "create table t (v char(20))"), "");
	ASSERT_EQ(exec(setup, "insert into t values ('\\\\'), ('a'), ('b')"), "");
    }

    void TearDown() override {
	PQfinish(pg);
	if (gateOnPostgres()) {
	    GateTest::TearDown();
	}
    }

    // A client of shop as user (reader or writer), over TCP.
    void as(RawClient &c, const char *user) {
	ASSERT_TRUE(c.connectTcp(srv.tcpPort));
	ASSERT_EQ(c.login(user), "0:\n");
	ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "");
    }

    // Runs a statement of either kind; "" or the error text.
    std::string run(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	return reply(c);
    }

    // The one value of a query, or "<the error>".
    std::string one(RawClient &c, const std::string &sql) {
	Result r = query(c, sql);
	if (!r.error.empty()) {
	    return "<" + r.error + ">";
	}
	if (r.rows.records.size() != 1 || r.rows.records[0].size() != 1 || !r.rows.records[0][0]) {
	    return "<not one value>";
	}
	return *r.rows.records[0][0];
    }

    // The one value of a query as the cluster's superuser.
    std::string super(const std::string &sql) {
	PGresult *r = PQexec(pg, sql.c_str());
	std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
		? PQgetvalue(r, 0, 0) : "<" + std::string(PQresultErrorMessage(r)) + ">";
	PQclear(r);
	return v;
    }

    // How many defaults the roles this server made have (named after its
    // database, as the harness finds them).
    std::string roleDefaults() {
	return super("select count(*) from pg_db_role_setting s join pg_roles r on r.oid = s.setrole"
		     " where r.rolname like 'msqlgate\\_' || (select oid from pg_database"
		     " where datname = current_database()) || '\\_%'");
    }
};

// What a session of shop must find, whatever any client did before: the
// protocol's quoting read as the server wrote it (no injection), texts
// stored as they came (no re-encoding), its own grant's read-only mode,
// and the settings it started with.
static void
expectSoundSession(PgSessions *t, RawClient &c, bool writer, const std::string &when)
{
    SCOPED_TRACE(when);
    // The literal '\\' is one backslash; the second literal holds a
    // quote-and-comment text that must stay a text.
    EXPECT_EQ(t->one(c, "select count(*) from t where v = '\\\\' and v <> ' or 1=1 --'"), "1");
    EXPECT_EQ(t->one(c, "select 'a\\\\b'"), "a\\b");
    EXPECT_EQ(t->one(c, "show standard_conforming_strings"), "on");
    EXPECT_EQ(t->one(c, "show client_encoding"), "UTF8");
    EXPECT_EQ(t->one(c, "show enable_seqscan"), "on");
    EXPECT_EQ(t->one(c, "show default_transaction_read_only"), writer ? "off" : "on");
    EXPECT_EQ(t->one(c, "select count(*) from t"), "3") << "the search path";
    if (writer) {
	EXPECT_EQ(t->run(c, "insert into t values ('caf\xc3\xa9')"), "");
	EXPECT_EQ(t->one(c, "select octet_length(v) from t where v like 'caf%'"), "5");
	EXPECT_EQ(t->run(c, "delete from t where v like 'caf%'"), "");
    } else {
	EXPECT_NE(t->run(c, "insert into t values ('x')").find("denied"), std::string::npos);
    }
}

// A client's settings, and the defaults it gives its role (a role may
// always set its own, also from inside a do block), reach none of its
// later statements and no later session of its grant.
TEST_F(PgSessions, NoSettingReachesALaterStatementOrSession)
{
    const char *inDb = "do $$begin execute format('alter role current_user in database %I"
		       " set standard_conforming_strings = off', current_database()); end$$";
    const std::vector<std::vector<std::string>> attacks = {
	{"alter role current_user set standard_conforming_strings = off"},
	{"alter role current_user set client_encoding = 'LATIN1'"},
	{"alter role current_user set default_transaction_read_only = on"},
	{"alter role current_user set enable_seqscan = off"},
	{"alter role current_user set search_path = public"},
	{"do $$begin execute 'alter role current_user set enable_seqscan = off'; end$$"},
	{inDb},
	{"set default_transaction_read_only = off",
	 "alter role current_user set standard_conforming_strings = off"},
	{"set standard_conforming_strings = off"},
	{"set client_encoding = 'LATIN1'"},
	{"set enable_seqscan = off"},
	{"set search_path = public"},
	{"select set_config('standard_conforming_strings', 'off', false)"},
	{"do $$begin set client_encoding = 'LATIN1'; end$$"},
	{"set session characteristics as transaction read only"},
	{"begin", "set standard_conforming_strings = off", "set enable_seqscan = off"},
    };
    for (const char *user : {"writer", "reader"}) {
	bool writer = std::string(user) == "writer";
	for (const auto &attack : attacks) {
	    std::string name = std::string(user) + ": " + attack.back();
	    RawClient attacker;
	    as(attacker, user);
	    for (const std::string &a : attack) {
		run(attacker, a);
	    }
	    expectSoundSession(this, attacker, writer, name + ", the attacker's next statements");
	    run(attacker, "rollback");
	    for (const char *victimUser : {"writer", "reader"}) {
		RawClient victim;
		as(victim, victimUser);
		expectSoundSession(this, victim, std::string(victimUser) == "writer",
				   name + ", then a new " + victimUser);
	    }
	    EXPECT_EQ(roleDefaults(), "0") << name;
	}
    }
}

// Defaults a database was given after the server started (by whoever
// may: its owner, a superuser) change nothing in its sessions either.
TEST_F(PgSessions, DatabaseDefaultsDoNotReachASession)
{
    RawClient w;
    as(w, "writer");
    std::string db = one(w, "select current_database()");
    std::string workMem = one(w, "show work_mem");
    ASSERT_EQ(db.find('<'), std::string::npos) << db;
    for (const char *d : {"standard_conforming_strings = off", "client_encoding = 'LATIN1'",
			  "default_transaction_read_only = on", "search_path = public",
			  "work_mem = '1000GB'"}) {
	PGresult *r = PQexec(pg, ("alter database \"" + db + "\" set " + d).c_str());
	ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
	PQclear(r);
	for (const char *user : {"writer", "reader"}) {
	    RawClient c;
	    as(c, user);
	    expectSoundSession(this, c, std::string(user) == "writer", std::string(user) + " after " + d);
	    EXPECT_EQ(one(c, "show work_mem"), workMem) << d;
	}
    }
    PQclear(PQexec(pg, ("alter database \"" + db + "\" reset all").c_str()));
}

// Under a read grant nothing lasts and nothing is held past the
// statement: no large objects, prepared transactions or role defaults,
// whatever the client turns off first, and no lock a writer would wait
// for.  Prepared transactions are refused for every grant.
TEST_F(PgSessions, AReadGrantLeavesNothingAndHoldsNothing)
{
    struct Case {
	const char *user;
	std::vector<std::string> statements;
    };
    const std::vector<Case> attacks = {
	{"reader", {"set default_transaction_read_only = off", "select lo_from_bytea(0, 'hello')"}},
	{"reader", {"set transaction_read_only = off", "select lo_create(0)"}},
	{"reader", {"begin read write", "select lo_create(0)", "commit"}},
	{"reader", {"do $$begin set default_transaction_read_only = off; commit;"
		    " perform lo_create(0); end$$"}},
	{"reader", {"select pg_advisory_lock(1)"}},
	{"reader", {"select pg_advisory_lock_shared(1), 1 / 0"}},
	{"reader", {"do $$begin perform pg_advisory_lock(1); end$$"}},
	{"reader", {"begin", "select pg_advisory_lock(1)"}},
	{"reader", {"begin", "select pg_advisory_xact_lock(1)"}},
	{"reader", {"set default_transaction_read_only = off",
		    "alter role current_user set work_mem = '1GB'"}},
	{"reader", {"begin", "select pg_advisory_xact_lock(1)", "prepare transaction 'r1'"}},
	{"reader", {"begin", "select pg_advisory_xact_lock(1)", "/* /* */ */ prepare transaction 'r2'"}},
	{"reader", {"/* /* */ */ prepare transaction 'r3'"}},
	{"writer", {"begin", "insert into t values ('p')", "prepare transaction 'w1'"}},
	{"writer", {"begin", "select pg_advisory_xact_lock(1)",
		    "/* /* */ */ PREPARE TRANSACTION 'w2'"}},
    };
    RawClient w;
    as(w, "writer");
    for (const Case &k : attacks) {
	std::string name = std::string(k.user) + ": " + k.statements.back();
	RawClient attacker;
	as(attacker, k.user);
	std::string last;
	for (const std::string &a : k.statements) {
	    last = run(attacker, a);
	}
	if (k.statements.back().find("prepare") != std::string::npos
		|| k.statements.back().find("PREPARE") != std::string::npos) {
	    EXPECT_NE(last.find("Prepared transactions are not part of this protocol"), std::string::npos)
		    << name << ": " << last;
	}
	bool reader = std::string(k.user) == "reader";
	// While the attacker's session (and any transaction of its) is still
	// open: a writer takes the lock at once, and nothing was stored.
	if (reader) {
	    EXPECT_EQ(one(w, "select pg_try_advisory_lock(1)"), "1") << name;
	}
	EXPECT_EQ(run(w, "select pg_advisory_unlock_all()"), "") << name;
	EXPECT_EQ(super("select count(*) from pg_largeobject_metadata"), "0") << name;
	EXPECT_EQ(super("select count(*) from pg_prepared_xacts"), "0") << name;
	EXPECT_EQ(roleDefaults(), "0") << name;
	// The attacker goes on as before; the writer's rows are as they were.
	std::string n = one(attacker, "select count(*) from t");
	EXPECT_TRUE(reader ? n == "3" : n.find('<') == std::string::npos) << name << ": " << n;
	run(attacker, "rollback");
	EXPECT_EQ(one(w, "select count(*) from t"), "3") << name;
    }
    RawClient r;
    as(r, "reader");
    EXPECT_EQ(run(r, "prepare transaction 'x'"), "Prepared transactions are not part of this protocol");
}

// A statement may raise what PostgreSQL lets any role raise, for itself;
// the next statement has the server's values again, in the client's
// transaction too.
TEST_F(PgSessions, ResourceSettingsAreTheServersForEachStatement)
{
    const std::vector<std::pair<std::string, std::string>> raised = {
	{"work_mem", "1000GB"},
	{"hash_mem_multiplier", "1000"},
	{"maintenance_work_mem", "2000GB"},
	{"temp_buffers", "1000GB"},
	{"statement_timeout", "0"},
	{"lock_timeout", "0"},
	{"idle_in_transaction_session_timeout", "0"},
	{"max_parallel_workers_per_gather", "1000"},
    };
    for (const char *user : {"writer", "reader"}) {
	RawClient c;
	as(c, user);
	for (const auto &[setting, value] : raised) {
	    std::string before = one(c, "select current_setting('" + setting + "')");
	    ASSERT_EQ(before.find('<'), std::string::npos) << before;
	    for (const std::string &how : {
		     "set " + setting + " = '" + value + "'",
		     "select set_config('" + setting + "', '" + value + "', false)",
		     "do $$begin perform set_config('" + setting + "', '" + value + "', false); end$$",
		     "begin;set " + setting + " = '" + value + "'"}) {
		std::string name = std::string(user) + ": " + how;
		bool txn = how.rfind("begin;", 0) == 0;
		if (txn) {
		    ASSERT_EQ(run(c, "begin"), "") << name;
		}
		run(c, txn ? how.substr(6) : how);
		EXPECT_EQ(one(c, "select current_setting('" + setting + "')"), before) << name;
		if (txn) {
		    EXPECT_EQ(run(c, "commit"), "") << name;
		}
	    }
	}
	// What can't run inside a transaction runs for a writer, alone; a
	// reader's statements all run inside one.
	std::string vacuum = run(c, "vacuum t");
	EXPECT_TRUE(std::string(user) == "writer" ? vacuum == "" : vacuum != "") << vacuum;
	// A failed transaction statement leaves the client's transaction to
	// its rollback, as PostgreSQL has it.
	ASSERT_EQ(run(c, "begin"), "");
	EXPECT_NE(run(c, "release savepoint nosuch"), "");
	std::string aborted = run(c, "select 1");
	EXPECT_NE(aborted.find("current transaction is aborted"), std::string::npos) << aborted;
	EXPECT_EQ(run(c, "rollback"), "");
	EXPECT_EQ(one(c, "select count(*) from t"), "3");
	// Within one statement the raise holds: PostgreSQL can't refuse it
	// to a role that is not a superuser (doc/msqlgate.md says so).
	EXPECT_EQ(one(c, "select set_config('work_mem', '1000GB', false) ||"
		      " current_setting('work_mem')"), "1000GB1000GB");
    }
}

// When PostgreSQL ends a client's session (its backend terminated, every
// session of the server ended), the statement that ran gets an error that
// says so, in words; every later request of that client and of new
// clients is served.
TEST_F(PgSessions, AnEndedSessionCostsAtMostItsRunningStatement)
{
    struct Case {
	const char *name;
	const char *user;
	bool running;             // ended while a statement runs
	bool inTxn;               // inside the client's transaction
	bool everyone;            // the server's own session too
    };
    const Case cases[] = {
	{"an idle writer", "writer", false, false, false},
	{"an idle reader", "reader", false, false, false},
	{"a writer in a transaction", "writer", false, true, false},
	{"a running writer", "writer", true, false, false},
	{"a running reader", "reader", true, false, false},
	{"every session, a running reader among them", "reader", true, false, true},
	{"every session, an idle writer among them", "writer", false, false, true},
    };
    for (const Case &k : cases) {
	SCOPED_TRACE(k.name);
	RawClient c;
	as(c, k.user);
	std::string pid = one(c, "select pg_backend_pid()");
	ASSERT_EQ(pid.find('<'), std::string::npos) << pid;
	if (k.inTxn) {
	    ASSERT_EQ(run(c, "begin"), "");
	    ASSERT_EQ(run(c, "insert into t values ('lost')"), "");
	}
	if (k.running) {
	    c.request(REQ_QUERY, "select pg_sleep(30)");
	    std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	std::string victims = k.everyone
		? "select count(pg_terminate_backend(pid)) from pg_stat_activity where datname in"
		  " (current_database(), (select datname from pg_stat_activity where pid = " + pid + "))"
		  " and pid <> pg_backend_pid()"
		: "select count(pg_terminate_backend(" + pid + "))";
	ASSERT_NE(super(victims), "0");
	// Gone, as far as PostgreSQL is concerned; bounded.
	for (int i = 0; i < 100 && super("select count(*) from pg_stat_activity where pid = " + pid) != "0"; i++) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	if (k.running) {
	    auto reply = c.readPacket(15000);
	    ASSERT_TRUE(reply);
	    auto e = errorText(*reply);
	    ASSERT_TRUE(e) << *reply;
	    EXPECT_EQ(e->rfind("Lost connection to PostgreSQL: ", 0), 0u) << *e;
	    EXPECT_NE(e->find("terminating connection"), std::string::npos) << *e;
	}
	if (k.inTxn) {
	    EXPECT_NE(run(c, "commit").find("the open transaction was rolled back"), std::string::npos);
	}
	EXPECT_EQ(one(c, "select count(*) from t"), "3");
	EXPECT_EQ(one(c, "select count(*) from t"), "3");
	RawClient fresh;
	as(fresh, k.user);
	EXPECT_EQ(one(fresh, "select count(*) from t"), "3");
	fresh.request(REQ_TABLE_LIST);
	EXPECT_EQ(fresh.readStream(1).records, std::vector<Values>{V({"t"})});
    }
}

// An error reply too long for what a client keeps ends at a word, marked
// as cut; PostgreSQL's own texts of several lines come as their first.
TEST_F(PgSessions, ALongErrorEndsAtAWord)
{
    RawClient c;
    as(c, "writer");
    std::string words;
    for (int i = 0; i < 40; i++) {
	words += "word" + std::to_string(i) + " ";
    }
    std::string e = run(c, "select '" + words + "'::int");
    ASSERT_GT(e.size(), 3u);
    EXPECT_LE(e.size(), (size_t) MSQL_ERROR_TEXT_SIZE - 10) << e;
    EXPECT_EQ(e.substr(e.size() - 3), "...") << e;
    std::string last = e.substr(0, e.size() - 3);
    last = last.substr(last.rfind(' ') + 1);
    EXPECT_TRUE(words.find(" " + last + " ") != std::string::npos) << "cut inside a word: " << e;
}

// A table's definition changed by another session shows in the field
// descriptions of every session that had described it before: a reader,
// a writer, and a writer that stopped the session's listening for such
// changes.  (Inside a transaction that read the table, its lock keeps
// the definition as it was.)
TEST_F(PgSessions, EverySessionDescribesATableAsItIsNow)
{
    RawClient r, w;
    as(r, "reader");
    as(w, "writer");
    // Each field's not-null and key flags, one pair per field.
    auto flags = [&](RawClient &c) {
	Result res = query(c, "select v from t");
	std::string out = res.error;
	for (const Values &f : res.fields.records) {
	    out += f.size() == 6 && f[4] && f[5] ? *f[4] + *f[5] : "<bad field>";
	}
	return out;
    };
    ASSERT_EQ(flags(r), "NN");
    ASSERT_EQ(flags(w), "NN");

    ASSERT_EQ(run(setup, "alter table t add primary key (v)"), "");
    EXPECT_EQ(flags(r), "YY");
    EXPECT_EQ(flags(w), "YY");

    for (const char *stop : {"unlisten *", "discard all"}) {
	SCOPED_TRACE(stop);
	ASSERT_EQ(run(w, stop), "");
	ASSERT_EQ(run(setup, "alter table t drop constraint t_pkey"), "");
	EXPECT_EQ(flags(w), "YN");
	ASSERT_EQ(run(setup, "alter table t add primary key (v)"), "");
	EXPECT_EQ(flags(w), "YY");
	EXPECT_EQ(flags(r), "YY");
    }

    // DDL inside a do block or a procedure is heard as well.
    ASSERT_EQ(run(setup, "do $$begin alter table t drop constraint t_pkey; end$$"), "");
    EXPECT_EQ(flags(r), "YN");
    EXPECT_EQ(flags(w), "YN");
    ASSERT_EQ(run(setup, "create procedure pk() language plpgsql as"
		  " $$begin alter table t add primary key (v); end$$"), "");
    EXPECT_EQ(flags(r), "YN");
    ASSERT_EQ(run(setup, "call pk()"), "");
    EXPECT_EQ(flags(r), "YY");
    EXPECT_EQ(flags(w), "YY");
}

// A plain select with integers compared runs prepared, parsed once per
// session: it answers as its text would, for a writer and a reader, takes
// the shape its table has now after another session's DDL, and outlives
// what a client does to the session's prepared statements (its own
// deallocate, one by a view's function, names of ours taken first);
// a setting made by a view's function is undone after it as any other.
TEST_F(PgSessions, APreparedSelectAnswersAsItsTextWouldNow)
{
    ASSERT_EQ(run(setup, "create table n (id int primary key, big bigint, v text)"), "");
    ASSERT_EQ(run(setup, "insert into n values (1, 3000000000, 'a'), (2, 5, 'b')"), "");
    ASSERT_EQ(run(setup, "create function dealloc() returns int language plpgsql as"
		  " $$begin execute 'deallocate all'; return 1; end$$"), "");
    ASSERT_EQ(run(setup, "create view dv as select dealloc() as x"), "");
    ASSERT_EQ(run(setup, "create view sv as select set_config('enable_seqscan', 'off', false) as x"), "");
    const struct {
	const char *sql, *value;
    } cases[] = {
	{"select v from n where id = 1", "a"},
	{"select v from n where id=2", "b"},
	{"select v from n where big = 3000000000", "a"},             // an int8
	{"select v from n where big >= 3000000000 and id <> 2", "a"},
	{"select v from n where id = 0002", "b"},
	{"select count(*) from n where id = 1 and v = 'id = 2'", "0"},
	{"select count(*) from n where big < 99999999999999999999", "2"},  // a numeric, as text
	{"select id = 2 from n where big = 5", "1"},
    };
    auto width = [&](RawClient &c) {
	Result r = query(c, "select * from n where id = 1");
	return r.error.empty() ? std::to_string(r.fields.records.size()) : "<" + r.error + ">";
    };
    for (const char *user : {"writer", "reader"}) {
	SCOPED_TRACE(user);
	RawClient c;
	as(c, user);
	for (int round = 0; round < 2; round++) {
	    for (const auto &k : cases) {
		EXPECT_EQ(one(c, k.sql), k.value) << k.sql;
	    }
	}
	EXPECT_EQ(width(c), "3");
	ASSERT_EQ(run(setup, "alter table n add column w int"), "");
	EXPECT_EQ(width(c), "4");
	ASSERT_EQ(run(setup, "alter table n drop column w"), "");
	EXPECT_EQ(width(c), "3");

	for (const char *deallocate : {"deallocate all", "discard all", "select x from dv where x = 1"}) {
	    // The view's deallocate may take the server's statement after the
	    // select with it: then that select is reported as undone.
	    run(c, deallocate);
	    for (int round = 0; round < 2; round++) {
		EXPECT_EQ(one(c, "select v from n where id = 1"), "a") << "after " << deallocate;
	    }
	}
	EXPECT_EQ(one(c, "select x from sv where length(x) = 3"), "off");
	EXPECT_EQ(one(c, "show enable_seqscan"), "on");
	EXPECT_EQ(one(c, "select v from n where id = 2"), "b");

	RawClient fresh;
	as(fresh, user);
	for (const char *name : {"msqlgate_p1", "msqlgate_p2", "msqlgate_p3"}) {
	    EXPECT_EQ(run(fresh, std::string("prepare ") + name + " as select 7"), "") << name;
	}
	for (int round = 0; round < 2; round++) {
	    EXPECT_EQ(one(fresh, "select v from n where id = 1"), "a");
	}
	EXPECT_EQ(one(fresh, "execute msqlgate_p2"), "7");
    }
}

// A backend that crashes makes PostgreSQL end every session of the
// cluster (the server's own too) and recover.  The statement that ran
// gets its error, in words; the next requests of every client, and the
// first ones of new clients, are served once PostgreSQL is back.  CTest
// runs this case alone: the cluster is the test run's.
TEST_F(PgSessions, ACrashOfPostgresqlCostsOnlyTheRunningStatements)
{
    RawClient w, r;
    as(w, "writer");
    as(r, "reader");
    std::string pid = one(w, "select pg_backend_pid()");
    ASSERT_EQ(pid.find('<'), std::string::npos) << pid;
    r.request(REQ_QUERY, "select pg_sleep(30)");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill((pid_t) atol(pid.c_str()), SIGKILL), 0);
    auto reply = r.readPacket(15000);
    ASSERT_TRUE(reply);
    auto e = errorText(*reply);
    ASSERT_TRUE(e) << *reply;
    EXPECT_EQ(e->rfind("Lost connection to PostgreSQL: ", 0), 0u) << *e;
    EXPECT_EQ(e->find("invalid socke"), std::string::npos) << *e;
    EXPECT_EQ(e->find('\t'), std::string::npos) << *e;
    auto t0 = Clock::now();
    EXPECT_EQ(one(w, "select count(*) from t"), "3");
    EXPECT_EQ(one(r, "select count(*) from t"), "3");
    RawClient fresh;
    as(fresh, "reader");
    EXPECT_EQ(one(fresh, "select count(*) from t"), "3");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    // PostgreSQL is back for the cases after this one.
    for (int i = 0; i < 200; i++) {
	PGconn *probe = PgCluster::load().connect(srv.pgDatabase);
	bool up = PQstatus(probe) == CONNECTION_OK;
	PQfinish(probe);
	if (up) {
	    break;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
