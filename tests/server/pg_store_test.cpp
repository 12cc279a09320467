// pg_store_test.cpp --
//
//	How msqlgate keeps its databases in PostgreSQL, seen from
//	PostgreSQL's own catalog: a PostgreSQL database and two roles for
//	each, named by msqlgate, made and dropped whole; a create that fails
//	at any step, or that a server's death cut short, leaves nothing that
//	stays or blocks; only what it made is listed; a failed load leaves
//	nothing; loaded tables are readable under a read-only grant; a
//	client's catalog queries see nothing of another database; the
//	catalog's layout is checked at start.

#include <unistd.h>

#include <fstream>

#include "gate_fixture.h"
#include "pgcluster.h"

class PgStore : public GateTest {
protected:
    PGconn *pg = nullptr;
    RawClient c;

    void SetUp() override {
	if (!gateOnPostgres()) {
	    GTEST_SKIP() << "PostgreSQL's catalog";
	}
	GateTest::SetUp();
	pg = PgCluster::load().connect(srv.pgDatabase);
	ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
	open(c);
    }

    void TearDown() override {
	PQfinish(pg);
	if (gateOnPostgres()) {
	    GateTest::TearDown();
	}
    }

    // The one value of a query on the server's database, as the
    // superuser sees it.
    std::string value(const std::string &sql) {
	PGresult *r = PQexec(pg, sql.c_str());
	std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
		? PQgetvalue(r, 0, 0) : "<" + std::string(PQresultErrorMessage(r)) + ">";
	PQclear(r);
	return v;
    }

    // Runs a statement as the superuser; "" or its error.
    std::string run(const std::string &sql) {
	PGresult *r = PQexec(pg, sql.c_str());
	std::string e = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
		? "" : PQresultErrorMessage(r);
	PQclear(r);
	return e;
    }

    // The PostgreSQL name msqlgate's databases get: a prefix, the oid of
    // the server's database, the catalog's id.
    std::string prefix() {
	return "msqlgate_" + value("select oid from pg_database where datname = current_database()") + "_";
    }

    // The id the catalog gives the next database.
    long nextId() {
	return atol(value("select last_value + (case when is_called then 1 else 0 end)"
			  " from msqlgate.databases_id_seq").c_str());
    }

    // What the server made, all together: how many PostgreSQL databases,
    // catalog rows (any state) and roles of its own.
    std::string traces() {
	return value("select count(*) from pg_database where datname like '" + like(prefix()) + "%'")
	       + " " + value("select count(*) from msqlgate.databases")
	       + " " + value("select count(*) from pg_roles where rolname like '" + like(prefix()) + "%'");
    }

    static std::string like(const std::string &s) {
	std::string out;
	for (char ch : s) {
	    if (ch == '_' || ch == '%') {
		out += '\\';
	    }
	    out += ch;
	}
	return out;
    }

    // The PostgreSQL database of protocol database name.
    std::string pgName(const std::string &name) {
	return value("select pgname from msqlgate.databases where name = '" + name + "'");
    }

    // Whether role may connect to PostgreSQL database db.
    std::string connectAs(const std::string &role, const std::string &db) {
	PgCluster cl = PgCluster::load();
	std::string info = "host=" + cl.host + " port=" + cl.port + " user=" + role + " dbname=" + db;
	PGconn *conn = PQconnectdb(info.c_str());
	std::string e = PQstatus(conn) == CONNECTION_OK ? "" : PQerrorMessage(conn);
	PQfinish(conn);
	return e;
    }

    std::vector<Values> dbList() {
	c.request(REQ_DB_LIST);
	return c.readStream(1).records;
    }

    // Drops database name once the server has let go of it; bounded.
    std::string dropWhenFree(RawClient &admin, const std::string &name) {
	std::string err;
	for (int i = 0; i < 200; i++) {
	    err = status(admin, REQ_DROP_DB, name);
	    if (err.find("in use") == std::string::npos) {
		break;
	    }
	    usleep(10000);
	}
	return err;
    }
};

TEST_F(PgStore, ADatabaseIsAPostgresqlDatabaseWithTwoRolesMadeAndDroppedWhole)
{
    EXPECT_EQ(traces(), "0 0 0");
    ASSERT_EQ(status(c, REQ_CREATE_DB, "shop"), "");
    EXPECT_EQ(traces(), "1 1 2");
    const std::string db = pgName("shop");
    EXPECT_EQ(db.rfind(prefix(), 0), 0u) << db;
    // No protocol name among PostgreSQL's databases, nor a schema of it
    // in the server's own database.
    EXPECT_EQ(value("select count(*) from pg_database where datname like '%shop%'"), "0");
    EXPECT_EQ(value("select count(*) from pg_namespace where nspname = 'shop'"), "0");
    // Only its two roles may connect (and its owner, the server's role).
    EXPECT_EQ(value("select count(*) from pg_database d, aclexplode(d.datacl) a"
		    " where d.datname = '" + db + "' and a.privilege_type = 'CONNECT'"
		    " and (a.grantee = 0 or a.grantee not in (select oid from pg_roles where rolname in"
		    " ('" + db + "_read', '" + db + "_write', '" + srv.pgDatabase + "')))"), "0");
    EXPECT_EQ(value("select datdba::regrole from pg_database where datname = '" + db + "'"),
	      srv.pgDatabase);
    ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "");
    ASSERT_EQ(exec(c, "create table t (a int)"), "");
    ASSERT_EQ(exec(c, "insert into t values (1)"), "");
    // The client's tables are the write role's, in that database's
    // schema public.
    PGconn *inside = PgCluster::load().connect(db);
    ASSERT_EQ(PQstatus(inside), CONNECTION_OK) << PQerrorMessage(inside);
    PGresult *r = PQexec(inside, "select tableowner from pg_tables where schemaname = 'public' and tablename = 't'");
    EXPECT_EQ(PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "", db + "_write");
    PQclear(r);
    PQfinish(inside);
    // Its roles hold nothing in any other database.
    EXPECT_EQ(value("select count(*) from pg_shdepend where refobjid in (select oid from pg_roles"
		    " where rolname like '" + like(db) + "\\_%') and dbid not in (0, (select oid from"
		    " pg_database where datname = '" + db + "'))"), "0");
    EXPECT_NE(value("select count(*) from pg_shdepend where refobjid = '" + db + "_write'::regrole"), "0");
    // In use by another connection: not dropped.
    RawClient admin;
    open(admin);
    EXPECT_NE(status(admin, REQ_DROP_DB, "shop").find("in use"), std::string::npos);
    EXPECT_EQ(traces(), "1 1 2");
    c.request(REQ_QUIT);
    c.close();
    ASSERT_EQ(dropWhenFree(admin, "shop"), "");
    EXPECT_EQ(traces(), "0 0 0");
    EXPECT_NE(status(admin, REQ_INIT_DB, "shop"), "");
    // The name can be had again.
    EXPECT_EQ(status(admin, REQ_CREATE_DB, "shop"), "");
    EXPECT_EQ(traces(), "1 1 2");
}

// A drop that meets a connection this server doesn't know of (another
// server's on the same catalog, say) fails whole: the database stays,
// listed and served as before.  PostgreSQL waits 5 s for that
// connection first.
TEST_F(PgStore, ADropThatMeetsAnotherConnectionKeepsTheDatabase)
{
    useNewDb(c, "shop");
    ASSERT_EQ(exec(c, "create table t (a int)"), "");
    ASSERT_EQ(exec(c, "insert into t values (7)"), "");
    // Another database selected, the server has let go of this one.
    useNewDb(c, "spare");
    PGconn *elsewhere = PgCluster::load().connect(pgName("shop"));
    ASSERT_EQ(PQstatus(elsewhere), CONNECTION_OK) << PQerrorMessage(elsewhere);
    RawClient admin;
    open(admin);
    std::string err = status(admin, REQ_DROP_DB, "shop");
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(traces(), "2 2 4");
    EXPECT_EQ(value("select state from msqlgate.databases where name = 'shop'"), "ready");
    ASSERT_EQ(status(admin, REQ_INIT_DB, "shop"), "");
    Result r = query(admin, "select a from t");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, std::vector<Values>{V({"7"})});
    ASSERT_EQ(status(admin, REQ_INIT_DB, "spare"), "");
    PQfinish(elsewhere);
    RawClient other;
    open(other);
    EXPECT_EQ(status(other, REQ_DROP_DB, "shop"), "");
    EXPECT_EQ(dbList(), std::vector<Values>{V({"spare"})});
}

TEST_F(PgStore, OnlyTheDatabasesItMadeAreListedAndUsable)
{
    ASSERT_EQ(status(c, REQ_CREATE_DB, "mine"), "");
    ASSERT_EQ(run("create schema theirs; create table theirs.t (a int)"), "");
    ASSERT_EQ(run("create database theirs_" + srv.pgDatabase), "");
    EXPECT_EQ(dbList(), std::vector<Values>{V({"mine"})});
    for (const std::string &name : {std::string("theirs"), "theirs_" + srv.pgDatabase,
				    std::string("public"), std::string("postgres"),
				    std::string("template1"), pgName("mine")}) {
	EXPECT_NE(status(c, REQ_INIT_DB, name), "") << name;
	EXPECT_NE(status(c, REQ_DROP_DB, name), "") << name;
    }
    EXPECT_EQ(value("select count(*) from theirs.t"), "0");
    EXPECT_EQ(value("select count(*) from pg_database where datname = 'theirs_" + srv.pgDatabase + "'"), "1");
    // A name is the protocol's own: a schema or a PostgreSQL database of
    // that name elsewhere doesn't stand in the way.
    EXPECT_EQ(status(c, REQ_CREATE_DB, "theirs"), "");
    EXPECT_EQ(status(c, REQ_DROP_DB, "theirs"), "");
    EXPECT_EQ(value("select count(*) from theirs.t"), "0");
    EXPECT_EQ(run("drop database theirs_" + srv.pgDatabase), "");
}

TEST_F(PgStore, AFailedLoadLeavesNothingAndALoadedTableIsReadableReadOnly)
{
    std::string bad = srv.dir + "/bad.sql", good = srv.dir + "/good.sql", why;
    std::ofstream(bad) << "create table u (a int);\ninsert into u values (1);\nnonsense;\n";
    std::ofstream(good) << "create table u (a int not null primary key, s char(4));\n"
			   "insert into u values (1, 'one');\n";
    expectCleanStop(srv);
    EXPECT_NE(srv.runOnce(srv.args({"--load", "broken", bad}), &why), 0);
    EXPECT_NE(why.find("statement 3"), std::string::npos) << why;
    EXPECT_EQ(traces(), "0 0 0");
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "seeded", good}), &why), 0) << why;
    EXPECT_EQ(traces(), "1 1 2");
    srv.writeAcl("seeded " + myUserName() + " r local\n");
    startServer({"--acl", srv.aclPath});
    RawClient r;
    open(r);
    ASSERT_EQ(status(r, REQ_INIT_DB, "seeded"), "");
    Result res = query(r, "select s from u");
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.rows.records, std::vector<Values>{V({"one"})});
    EXPECT_NE(exec(r, "insert into u values (2, 'two')").find("denied"), std::string::npos);
    EXPECT_NE(exec(r, "insert into u values (3, 'three')"), "");
}

// Each fault strikes at another step of a create: before anything is
// made (the role can't connect again), at the roles (one of those names
// taken), at the PostgreSQL database (its name taken), after it (the new
// database can't be entered to set it up).  Nothing of the create stays,
// what was there before does, and once the fault is gone the same name
// is created.
TEST_F(PgStore, ACreateThatFailsAtAnyStepLeavesNothingBehind)
{
    // The server holds one connection of its own between requests; a
    // create takes one more for the catalog, and one into the new
    // database.  NEXT stands for the PostgreSQL name the create will
    // give.
    struct Case {
	const char *what;
	std::string made;       // the superuser's, before the create
	std::string says;
	std::string undo;
    };
    const std::string me = srv.pgDatabase;
    std::vector<Case> cases = {
	{"no connection to spare", "alter role " + me + " connection limit 1", "too many connections",
	 "alter role " + me + " connection limit -1"},
	{"a reader's name taken", "create role NEXT_read", "already exists", "drop role NEXT_read"},
	{"a writer's name taken", "create role NEXT_write", "already exists", "drop role NEXT_write"},
	{"the database's name taken", "create database NEXT", "not made by this server",
	 "drop database NEXT"},
	{"the new database out of reach", "alter role " + me + " connection limit 2",
	 "too many connections", "alter role " + me + " connection limit -1"},
    };
    auto asSuper = [&](std::string sql, const std::string &next) {
	for (size_t at; (at = sql.find("NEXT")) != std::string::npos;) {
	    sql.replace(at, 4, next);
	}
	return run(sql);
    };
    for (const Case &k : cases) {
	std::string baseline = traces();
	long id = nextId();
	std::string next = prefix() + std::to_string(id);
	ASSERT_EQ(asSuper(k.made, next), "") << k.what;
	std::string err = status(c, REQ_CREATE_DB, "shop");
	EXPECT_NE(err.find(k.says), std::string::npos) << k.what << ": " << err;
	EXPECT_EQ(value("select count(*) from msqlgate.databases"), "0") << k.what;
	EXPECT_EQ(dbList(), std::vector<Values>{}) << k.what;
	EXPECT_NE(status(c, REQ_INIT_DB, "shop"), "") << k.what;
	// What the superuser made is still there (the clean-up took only
	// the server's own), and nothing else is.
	EXPECT_EQ(asSuper(k.undo, next), "") << k.what;
	EXPECT_EQ(traces(), baseline) << k.what;
	ASSERT_EQ(status(c, REQ_CREATE_DB, "shop"), "") << k.what;
	ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "") << k.what;
	EXPECT_EQ(exec(c, "create table t (a int)"), "") << k.what;
	ASSERT_EQ(status(c, REQ_DROP_DB, "shop"), "") << k.what;
	EXPECT_EQ(traces(), baseline) << k.what;
    }
}

// A server killed in the middle of a create or a drop leaves a catalog
// row that is not ready, with whatever was made by then: the next start
// clears it all away, and so does a create of the same name; a row that
// another server is still working on (its lock held) is left alone, and
// so is a database of that name that another role made.
TEST_F(PgStore, WhatAKilledServerLeftHalfDoneIsClearedAway)
{
    expectCleanStop(srv);
    const std::string me = srv.pgDatabase;
    // What each step of a create or drop leaves, made as the server would
    // have: the row, then the roles, then the database.
    struct Left {
	const char *name;
	const char *state;
	bool roles, database;
	bool foreignOwner;      // the database the superuser's, not the server's role's
    } lefts[] = {
	{"rowonly", "creating", false, false, false},
	{"roles", "creating", true, false, false},
	{"whole", "creating", true, true, false},
	{"dropping", "dropping", true, true, false},
	{"dbgone", "dropping", true, false, false},
	{"held", "creating", true, true, false},
	{"foreign", "creating", true, true, true},
    };
    for (const Left &l : lefts) {
	std::string id = value("select nextval('msqlgate.databases_id_seq')");
	std::string db = prefix() + id;
	ASSERT_EQ(run("insert into msqlgate.databases (id, name, pgname, state) values (" + id + ", '"
		      + l.name + "', '" + db + "', '" + l.state + "')"), "") << l.name;
	if (l.roles) {
	    ASSERT_EQ(run("create role " + db + "_read login; create role " + db + "_write login;"
			      " grant " + db + "_read, " + db + "_write to " + me), "") << l.name;
	}
	if (l.database) {
	    ASSERT_EQ(run("create database " + db + " owner " + (l.foreignOwner ? PgCluster::load().user : me)), "")
		<< l.name;
	}
    }
    // Another server's create in progress: its lock is held.
    std::string heldId = value("select id from msqlgate.databases where name = 'held'");
    ASSERT_EQ(run("select pg_advisory_lock(7236002, " + heldId + ")"), "");
    const std::string foreign = pgName("foreign");
    EXPECT_EQ(traces(), "4 7 12");
    startServer({});
    EXPECT_EQ(traces(), "2 1 2");
    EXPECT_EQ(value("select count(*) from pg_database where datname = '" + foreign + "'"), "1");
    EXPECT_EQ(value("select name from msqlgate.databases"), "held");
    RawClient a;
    open(a);
    EXPECT_EQ(status(a, REQ_CREATE_DB, "held").find("already exists") != std::string::npos, true);
    // Its server gone, a create of the name clears it away.
    ASSERT_EQ(run("select pg_advisory_unlock(7236002, " + heldId + ")"), "");
    EXPECT_EQ(dbList(), std::vector<Values>{});
    for (const Left &l : lefts) {
	EXPECT_EQ(status(a, REQ_CREATE_DB, l.name), "") << l.name;
    }
    EXPECT_EQ(traces(), "8 7 14");
    EXPECT_EQ(run("drop database " + foreign), "");
}

// From a read grant on one database, PostgreSQL's catalog shows nothing
// of another: its tables, views, a view's text, its functions, its
// protocol name; nor does a name in another PostgreSQL database lead
// there.  The same queries on the other database itself show them, so
// each query would show a leak.
TEST_F(PgStore, ACatalogQueryShowsNothingOfAnotherDatabase)
{
    RawClient other;
    open(other);
    useNewDb(other, "hidden");
    for (const char *sql : {"create table secret_table (a int)", "create index secret_index on secret_table (a)",
			    "create view secret_view as select 'secret view text' as v",
			    "create function secret_function() returns text language sql as 'select ''zqxjw''::text'"}) {
	ASSERT_EQ(exec(other, sql), "") << sql;
    }
    ASSERT_EQ(status(c, REQ_CREATE_DB, "shop"), "");
    other.close();
    c.close();
    expectCleanStop(srv);
    srv.writeAcl("shop " + myUserName() + " r local\nhidden " + myUserName() + " rw local\n");
    startServer({"--acl", srv.aclPath});
    open(c);
    open(other);
    ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "");
    ASSERT_EQ(status(other, REQ_INIT_DB, "hidden"), "");
    const std::string hidden = pgName("hidden");
    struct Case {
	std::string sql;
	bool seenInside;        // what the other database's own session sees
    } cases[] = {
	{"select nspname from pg_namespace", false},
	{"select relname from pg_class", true},
	{"select relname, reltuples from pg_class where relname like 'secret%'", true},
	{"select tablename from pg_tables", true},
	{"select viewname, definition from pg_views", true},
	{"select pg_get_viewdef(oid) from pg_class where relkind = 'v'", true},
	{"select table_name from information_schema.tables", true},
	{"select proname, prosrc from pg_proc", true},
	{"select indexname from pg_indexes", true},
	{"select datname from pg_database", false},
	{"select count(*) from " + hidden + ".public.secret_table", false},
	{"select name, pgname from msqlgate.databases", false},
    };
    for (const Case &k : cases) {
	for (RawClient *who : {&c, &other}) {
	    Result r = query(*who, k.sql);
	    std::string all;
	    for (const Values &row : r.rows.records) {
		for (const auto &v : row) {
		    all += (v ? *v : "NULL") + " ";
		}
	    }
	    bool shows = all.find("secret") != std::string::npos || all.find("zqxjw") != std::string::npos
			 || all.find("hidden") != std::string::npos || all.find("shop") != std::string::npos;
	    if (who == &c) {
		EXPECT_FALSE(shows) << k.sql << ": " << all;
	    } else {
		EXPECT_EQ(shows, k.seenInside) << k.sql << ": " << all << r.error;
	    }
	}
    }
    // Nor can a role of one database log in to another.
    const std::string shop = pgName("shop");
    EXPECT_NE(connectAs(shop + "_read", hidden).find("permission denied"), std::string::npos);
    EXPECT_NE(connectAs(shop + "_write", hidden).find("permission denied"), std::string::npos);
    EXPECT_EQ(connectAs(shop + "_read", shop), "");
}

// A catalog of the older layout, every database a schema of the server's
// database, is refused with what to do while it lists a database, and
// taken over while it lists none; a layout this version doesn't know is
// refused.
TEST_F(PgStore, TheCatalogsLayoutIsCheckedAtStart)
{
    expectCleanStop(srv);
    struct Case {
	const char *what;
	std::string catalog;
	const char *says;       // "": the server starts
    } cases[] = {
	{"the older layout, a database in it",
	 "create table msqlgate.databases (id serial primary key, name text not null unique,"
	 " created timestamptz not null default now()); insert into msqlgate.databases (name)"
	 " values ('old'); create schema old", "older layout"},
	{"the older layout, empty",
	 "create table msqlgate.databases (id serial primary key, name text not null unique,"
	 " created timestamptz not null default now())", ""},
	{"a newer layout", "create table msqlgate.layout (version integer); insert into msqlgate.layout"
	 " values (3); create table msqlgate.databases (id int)", "layout 3"},
    };
    for (const Case &k : cases) {
	// Made as the server's role would have made it.
	ASSERT_EQ(run("set role " + srv.pgDatabase + "; drop schema if exists old cascade;"
		      " drop schema msqlgate cascade; create schema msqlgate; " + k.catalog
		      + "; reset role"), "") << k.what;
	std::string why;
	if (*k.says != '\0') {
	    EXPECT_EQ(srv.runOnce(srv.args({"--socket", srv.socketPath}), &why), 256) << k.what << why;
	    EXPECT_NE(why.find(k.says), std::string::npos) << k.what << ": " << why;
	    EXPECT_EQ(value("select count(*) from pg_class where relnamespace = 'msqlgate'::regnamespace"
			    " and relname = 'databases'"), "1") << k.what;
	} else {
	    startServer({});
	    RawClient a;
	    open(a);
	    EXPECT_EQ(status(a, REQ_CREATE_DB, "fresh"), "") << k.what;
	    EXPECT_EQ(value("select version from msqlgate.layout"), "2");
	    expectCleanStop(srv);
	}
    }
}
