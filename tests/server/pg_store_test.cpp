// pg_store_test.cpp --
//
//	How msqlgate keeps its databases in PostgreSQL, seen from
//	PostgreSQL's own catalog: a schema and two roles for each, made and
//	dropped whole; only what it made is listed; a failed load leaves
//	nothing; loaded tables are readable under a read-only grant.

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

    // How many schemas, roles and catalog rows database name has.
    std::string traces(const std::string &name) {
	return value("select (select count(*) from pg_namespace where nspname = '" + name + "')"
		     " || ' ' || (select count(*) from msqlgate.databases where name = '" + name + "')")
	       + " " + value("select count(*) from pg_roles where rolname like 'msqlgate\\_' ||"
			     " (select oid from pg_database where datname = current_database()) || '\\_%'");
    }

    std::vector<Values> dbList() {
	c.request(REQ_DB_LIST);
	return c.readStream(1).records;
    }
};

TEST_F(PgStore, ADatabaseIsASchemaWithTwoRolesMadeAndDroppedWhole)
{
    EXPECT_EQ(traces("shop"), "0 0 0");
    ASSERT_EQ(status(c, REQ_CREATE_DB, "shop"), "");
    EXPECT_EQ(traces("shop"), "1 1 2");
    ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "");
    ASSERT_EQ(exec(c, "create table t (a int)"), "");
    ASSERT_EQ(exec(c, "insert into t values (1)"), "");
    // The client's tables are the write role's, in the database's schema.
    std::string owner = value("select tableowner from pg_tables where schemaname = 'shop' and tablename = 't'");
    EXPECT_EQ(owner.rfind("msqlgate_", 0), 0u) << owner;
    EXPECT_NE(owner.find("_write"), std::string::npos) << owner;
    // In use by another connection: not dropped.
    RawClient admin;
    open(admin);
    EXPECT_NE(status(admin, REQ_DROP_DB, "shop").find("in use"), std::string::npos);
    EXPECT_EQ(traces("shop"), "1 1 2");
    c.request(REQ_QUIT);
    c.close();
    // Dropped once the server has seen the quit; bounded.
    std::string err;
    for (int i = 0; i < 200; i++) {
	err = status(admin, REQ_DROP_DB, "shop");
	if (err.find("in use") == std::string::npos) {
	    break;
	}
	usleep(10000);
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(traces("shop"), "0 0 0");
    EXPECT_EQ(value("select count(*) from pg_tables where schemaname = 'shop'"), "0");
}

TEST_F(PgStore, OnlyTheDatabasesItMadeAreListedAndUsable)
{
    ASSERT_EQ(status(c, REQ_CREATE_DB, "mine"), "");
    PQclear(PQexec(pg, "create schema theirs; create table theirs.t (a int)"));
    EXPECT_EQ(dbList(), std::vector<Values>{V({"mine"})});
    EXPECT_NE(status(c, REQ_INIT_DB, "theirs"), "");
    EXPECT_NE(status(c, REQ_INIT_DB, "public"), "");
    // A schema that is there already can't become a database, nor is it
    // dropped as one.
    EXPECT_NE(status(c, REQ_CREATE_DB, "theirs"), "");
    EXPECT_NE(status(c, REQ_DROP_DB, "theirs"), "");
    EXPECT_EQ(value("select count(*) from theirs.t"), "0");
    EXPECT_EQ(traces("theirs"), "1 0 2");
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
    EXPECT_EQ(traces("broken"), "0 0 0");
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "seeded", good}), &why), 0) << why;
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
