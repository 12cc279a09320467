// pg_backend.cpp --
//
//	The PostgreSQL engine behind the protocol.  One PostgreSQL database
//	(the --pg connection string's) holds every protocol database as a
//	schema of its own, recorded in msqlgate's catalog table.  Each
//	protocol database has two login roles, one that may only read its
//	schema and one that may also write it; a client's statements run on
//	a PostgreSQL connection of its own, logged in as the role its grant
//	calls for.  Whatever the client's SQL does (set role, set
//	search_path, schema-qualified names), PostgreSQL's own privileges
//	keep it inside that schema, read-only where the grant is.
//
//	The server's administrative connection, logged in as the connection
//	string's user, creates and drops schemas and roles and reads the
//	catalog; it is never given a client's SQL.

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <libpq-fe.h>

#include "backend.h"
#include "msqlgate.h"
#include "selecttext.h"
#include "sqltext.h"

// The catalog of the protocol databases this server made.
static const char *catalogSchema = "msqlgate";

// PostgreSQL's type identifiers (pg_type.oid), fixed in every server.
enum {
    OID_BOOL = 16,
    OID_INT8 = 20,
    OID_INT2 = 21,
    OID_INT4 = 23,
    OID_OID = 26,
    OID_FLOAT4 = 700,
    OID_FLOAT8 = 701,
    OID_BPCHAR = 1042,
    OID_VARCHAR = 1043,
    OID_NUMERIC = 1700,
};

// Error classes (SQLSTATE) that get the protocol's own texts.
static const char *SQLSTATE_PRIVILEGE = "42501";
static const char *SQLSTATE_READ_ONLY = "25006";
static const char *SQLSTATE_CANCELED = "57014";

// Owns a PGresult.
struct ResultPtr {
    PGresult *r;
    explicit ResultPtr(PGresult *res = nullptr) : r(res) {}
    ~ResultPtr() { PQclear(r); }
    ResultPtr(const ResultPtr &) = delete;
    ResultPtr &operator=(const ResultPtr &) = delete;
    ExecStatusType status() const { return PQresultStatus(r); }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
};

// quoteIdent --
//	A name as a quoted identifier: never pasted in as SQL.
static std::string
quoteIdent(PGconn *conn, const std::string &name)
{
    char *q = PQescapeIdentifier(conn, name.data(), name.size());
    std::string s = q ? q : "\"\"";
    PQfreemem(q);
    return s;
}

// resultError --
//	The primary message of a failed result (or of the connection), one
//	line, without libpq's trailing newline.
static std::string
resultError(PGconn *conn, const PGresult *r)
{
    const char *m = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string s = m ? m : PQerrorMessage(conn);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
	s.pop_back();
    }
    if (s.empty()) {
	s = "PostgreSQL failed without saying why";
    }
    return s;
}

// sqlState --
//	The SQLSTATE of a failed result, or "".
static std::string
sqlState(const PGresult *r)
{
    const char *s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
}

// The connection string's parameters, parsed once; each connection of
// the server is made from them with its own user.
struct ConnParams {
    std::vector<std::string> keys, values;
};

static ConnParams baseParams;

// connectAs --
//	A new connection from the connection string's parameters, logged in
//	as user (empty: the string's own), with the given extra settings.
//	Returns the connection, or null with *err set.
static PGconn *
connectAs(const std::string &user, const std::string &options, std::string *err)
{
    std::vector<const char *> keys, values;
    std::string allOptions = options;
    bool haveTimeout = false;
    for (size_t i = 0; i < baseParams.keys.size(); i++) {
	const std::string &k = baseParams.keys[i];
	if ((k == "user" && !user.empty()) || k == "options") {
	    if (k == "options") {
		allOptions = baseParams.values[i] + " " + options;
	    }
	    continue;
	}
	haveTimeout = haveTimeout || k == "connect_timeout";
	keys.push_back(k.c_str());
	values.push_back(baseParams.values[i].c_str());
    }
    if (!user.empty()) {
	keys.push_back("user");
	values.push_back(user.c_str());
    }
    if (!allOptions.empty()) {
	keys.push_back("options");
	values.push_back(allOptions.c_str());
    }
    if (!haveTimeout) {
	keys.push_back("connect_timeout");
	values.push_back("10");
    }
    keys.push_back("fallback_application_name");
    values.push_back("msqlgate");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
	*err = conn ? resultError(conn, nullptr) : "out of memory";
	PQfinish(conn);
	return nullptr;
    }
    // PostgreSQL's notices ("... already exists, skipping") are no
    // errors and no part of a reply; libpq would print each on the log.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    return conn;
}

// Field type and length of a PostgreSQL type: integers (and truth
// values) and reals with their fixed lengths, texts of their declared
// length or, for -1, of the longest value sent.
struct WireType {
    int type;
    int length;
};

static WireType
wireType(Oid type, int typmod)
{
    switch (type) {
    case OID_BOOL:
    case OID_INT2:
    case OID_INT4:
    case OID_INT8:
    case OID_OID:
	return {MSQL_INT_TYPE, MSQL_INT_LENGTH};
    case OID_FLOAT4:
    case OID_FLOAT8:
    case OID_NUMERIC:
	return {MSQL_REAL_TYPE, MSQL_REAL_LENGTH};
    case OID_BPCHAR:
    case OID_VARCHAR:
	return {MSQL_CHAR_TYPE, typmod > 4 ? typmod - 4 : -1};
    default:
	return {MSQL_CHAR_TYPE, -1};
    }
}

// What each column of a result becomes on the wire.
enum ValueKind { VALUE_AS_IS, VALUE_TRUTH, VALUE_REAL, VALUE_FLOAT };

static ValueKind
valueKind(Oid type)
{
    if (type == OID_BOOL) {
	return VALUE_TRUTH;
    }
    if (type == OID_FLOAT4 || type == OID_FLOAT8) {
	return VALUE_FLOAT;
    }
    if (type == OID_NUMERIC) {
	return VALUE_REAL;
    }
    return VALUE_AS_IS;
}

// floatTextTo --
//	A float's text as PostgreSQL sent it, where it already is the text
//	realTextTo would write, into buf (REAL_TEXT_SIZE bytes): PostgreSQL
//	too sends the shortest digits that read back (or, with fewer
//	extra_float_digits, at most 15, which read back as themselves), in
//	fixed notation for the same exponents; only a whole number lacks the
//	".0".  Returns its length, or -1 where the text needs the whole
//	conversion (an exponent, NaN, Infinity).
static int
floatTextTo(const char *v, int len, char *buf)
{
    bool point = false;
    for (int k = 0; k < len; k++) {
	if (v[k] == '.') {
	    point = true;
	} else if (!isdigit((unsigned char) v[k]) && !(k == 0 && v[k] == '-')) {
	    return -1;
	}
    }
    if (len <= 0 || len + 3 > REAL_TEXT_SIZE) {
	return -1;
    }
    memcpy(buf, v, (size_t) len);
    if (!point) {
	memcpy(buf + len, ".0", 2);
	len += 2;
    }
    buf[len] = '\0';
    return len;
}

// firstWord --
//	The first keyword of a statement, in lower case, past white space,
//	comments and opening parentheses.
static std::string
firstWord(const std::string &sql)
{
    size_t i = 0, n = sql.size();
    while (i < n) {
	if (isspace((unsigned char) sql[i]) || sql[i] == '(') {
	    i++;
	} else if (sql.compare(i, 2, "--") == 0) {
	    size_t e = sql.find('\n', i);
	    i = e == std::string::npos ? n : e + 1;
	} else if (sql.compare(i, 2, "/*") == 0) {
	    size_t e = sql.find("*/", i + 2);
	    i = e == std::string::npos ? n : e + 2;
	} else {
	    break;
	}
    }
    std::string w;
    while (i < n && (isalpha((unsigned char) sql[i]) || sql[i] == '_')) {
	w += (char) tolower((unsigned char) sql[i++]);
    }
    return w;
}

// isTransactionControl --
//	Whether a statement begins, ends or marks a transaction: such a
//	statement runs without the savepoint that guards the others.
static bool
isTransactionControl(const std::string &word)
{
    static const std::set<std::string> words = {"begin", "start", "commit", "end", "rollback",
						 "abort", "savepoint", "release", "prepare"};
    return words.count(word) != 0;
}

class PgSession;

// The PostgreSQL engine.
class PgBackend : public Backend {
public:
    std::string engine() override { return engineName; }
    bool start(std::string *err) override;
    std::vector<std::string> databases() override;
    BackendSession *open(Conn *c, const std::string &name, std::string *err) override;
    bool create(const std::string &name, std::string *err) override;
    bool drop(const std::string &name, std::string *err) override;
    bool load(const std::string &name, const std::string &file, std::string *err) override;
    void interruptAll() override;
    bool backup(const std::string &, const std::string &, std::string *err) override {
	*err = "--backup copies SQLite files; on PostgreSQL use msqlsh --dump, or PostgreSQL's own"
	       " backups of the whole database";
	return false;
    }

    // The roles of database id: the reading one or the writing one.
    std::string roleName(long id, bool write) const {
	return "msqlgate_" + dbOid + "_" + std::to_string(id) + (write ? "_write" : "_read");
    }
    void release(const std::string &name);
    void enlist(PgSession *s);
    void discharge(PgSession *s);

private:
    // The administrative connection, one request at a time; it is made
    // anew when it was lost.
    std::mutex adminMutex;
    PGconn *admin = nullptr;
    std::string adminRole;
    std::string dbOid;
    std::string engineName = "PostgreSQL";
    // Open sessions per protocol database, so that a database in use is
    // not dropped; and every session, so that a stop can cancel them.
    std::map<std::string, int> inUse;
    std::set<PgSession *> sessions;
    std::mutex sessionsMutex;

    bool adminReady(std::string *err);
    ResultPtr adminExec(const std::string &sql, const std::vector<std::string> &params = {});
    long lookup(const std::string &name, std::string *err);
    bool createIn(const std::string &name, long *id, std::string *err);
};

static PgBackend *pgEngine();

// One client's connection to one protocol database.
class PgSession : public BackendSession {
public:
    PgSession(Conn *client, const std::string &db, long dbId) : c(client), name(db), id(dbId) {}
    ~PgSession() override;

    bool connect(std::string *err);
    bool query(const std::string &sql, ResultSink &sink) override;
    bool tables(std::vector<std::string> *names, std::string *err) override;
    bool describe(const std::string &table, std::vector<FieldDesc> *fields,
		  std::string *err) override;
    void grantChanged() override;
    bool inTransaction() override {
	return conn != nullptr && PQtransactionStatus(conn) != PQTRANS_IDLE;
    }
    TransactionHold transactionHold() override;
    void rollback() override;
    void cancel();

private:
    Conn *c;
    std::string name;
    long id;
    PGconn *conn = nullptr;
    bool writer = false;          // logged in as the writing role
    std::mutex cancelMutex;
    PGcancel *canceller = nullptr;
    // A table's facts for field descriptions, by its identifier; read
    // anew after the session's own DDL.
    struct TableFacts {
	std::string name;
	std::map<int, std::pair<bool, bool>> columns;   // attnum: not null, key
    };
    std::unordered_map<Oid, TableFacts> tableCache;
    const char *canceledFor = nullptr;
    // The open transaction has a transaction id: it has written.
    bool wrote = false;

    void disconnect();
    const TableFacts &tableFacts(Oid table);
    std::string errorText(const PGresult *r);
    bool exec(const char *sql);
    PGresult *waitResult(std::chrono::steady_clock::time_point deadline);
    void stream(const std::string &sql, ResultSink &sink, bool *failed);
};

// ---------------------------------------------------------------------
// The engine.

// PgBackend::start --
//	Checks the connection string (no password in it), connects, and
//	makes the catalog if it isn't there.
bool
PgBackend::start(std::string *err)
{
    char *perr = nullptr;
    PQconninfoOption *opts = PQconninfoParse(gateConfig.pgConninfo.c_str(), &perr);
    if (opts == nullptr) {
	std::string why = perr ? perr : "out of memory";
	PQfreemem(perr);
	while (!why.empty() && why.back() == '\n') {
	    why.pop_back();
	}
	*err = "--pg: " + why;
	return false;
    }
    bool password = false;
    for (PQconninfoOption *o = opts; o->keyword != nullptr; o++) {
	if (o->val == nullptr) {
	    continue;
	}
	if (strcmp(o->keyword, "password") == 0) {
	    password = true;
	}
	baseParams.keys.emplace_back(o->keyword);
	baseParams.values.emplace_back(o->val);
    }
    PQconninfoFree(opts);
    if (password) {
	*err = "--pg: a password in the connection string is refused (it would show in the process"
	       " list and the log); put it in the password file (~/.pgpass or PGPASSFILE) instead";
	return false;
    }
    std::lock_guard<std::mutex> lock(adminMutex);
    if (!adminReady(err)) {
	return false;
    }
    const char *version = PQparameterStatus(admin, "server_version");
    std::string v = version ? version : "";
    engineName = "PostgreSQL " + v.substr(0, v.find(' '));

    ResultPtr who(PQexec(admin, "SELECT current_user, d.oid, r.rolcreaterole OR r.rolsuper,"
				" has_database_privilege(current_database(), 'CREATE')"
				" FROM pg_database d, pg_roles r"
				" WHERE d.datname = current_database() AND r.rolname = current_user"));
    if (who.status() != PGRES_TUPLES_OK || PQntuples(who.r) != 1) {
	*err = "PostgreSQL: " + resultError(admin, who.r);
	return false;
    }
    adminRole = PQgetvalue(who.r, 0, 0);
    dbOid = PQgetvalue(who.r, 0, 1);
    if (strcmp(PQgetvalue(who.r, 0, 2), "t") != 0) {
	*err = "PostgreSQL: the role " + adminRole + " may not create roles (it needs CREATEROLE)";
	return false;
    }
    if (strcmp(PQgetvalue(who.r, 0, 3), "t") != 0) {
	*err = "PostgreSQL: the role " + adminRole + " may not create schemas in database "
	       + PQdb(admin) + " (it needs CREATE on it)";
	return false;
    }
    // Several servers may start on one database at once: the catalog is
    // made under a lock.
    std::string cat = quoteIdent(admin, catalogSchema);
    std::string sql = "BEGIN; SELECT pg_advisory_xact_lock(7236001);"
		      " CREATE SCHEMA IF NOT EXISTS " + cat + ";"
		      " REVOKE ALL ON SCHEMA " + cat + " FROM PUBLIC;"
		      " CREATE TABLE IF NOT EXISTS " + cat + ".databases ("
		      "id serial PRIMARY KEY, name text NOT NULL UNIQUE,"
		      " created timestamptz NOT NULL DEFAULT now());"
		      " COMMIT";
    ResultPtr made(PQexec(admin, sql.c_str()));
    if (!made.ok()) {
	*err = "PostgreSQL: can't make the catalog " + std::string(catalogSchema) + ": "
	       + resultError(admin, made.r);
	PQclear(PQexec(admin, "ROLLBACK"));
	return false;
    }
    return true;
}

// PgBackend::adminReady --
//	The administrative connection, made anew if it was lost.  With
//	adminMutex held.
bool
PgBackend::adminReady(std::string *err)
{
    if (admin != nullptr && PQstatus(admin) == CONNECTION_OK) {
	return true;
    }
    PQfinish(admin);
    admin = connectAs("", "", err);
    if (admin == nullptr) {
	*err = "Can't connect to PostgreSQL: " + *err;
	return false;
    }
    return true;
}

// PgBackend::adminExec --
//	Runs one statement with parameters on the administrative connection
//	(adminMutex held).
ResultPtr
PgBackend::adminExec(const std::string &sql, const std::vector<std::string> &params)
{
    std::string err;
    if (!adminReady(&err)) {
	return ResultPtr();
    }
    std::vector<const char *> p;
    for (const std::string &s : params) {
	p.push_back(s.c_str());
    }
    return ResultPtr(PQexecParams(admin, sql.c_str(), (int) p.size(), nullptr, p.data(), nullptr,
				  nullptr, 0));
}

// PgBackend::lookup --
//	The catalog's id of database name, 0 if there is none (*err says
//	why), -1 if the catalog can't be read.
long
PgBackend::lookup(const std::string &name, std::string *err)
{
    ResultPtr r = adminExec("SELECT id FROM " + std::string(catalogSchema) + ".databases WHERE name = $1",
			    {name});
    if (r.status() != PGRES_TUPLES_OK) {
	*err = "PostgreSQL: " + resultError(admin, r.r);
	return -1;
    }
    if (PQntuples(r.r) == 0) {
	*err = "Unknown database " + name;
	return 0;
    }
    return atol(PQgetvalue(r.r, 0, 0));
}

std::vector<std::string>
PgBackend::databases()
{
    std::lock_guard<std::mutex> lock(adminMutex);
    std::vector<std::string> names;
    ResultPtr r = adminExec("SELECT name FROM " + std::string(catalogSchema)
			    + ".databases ORDER BY name COLLATE \"C\"");
    if (r.status() == PGRES_TUPLES_OK) {
	for (int i = 0; i < PQntuples(r.r); i++) {
	    names.emplace_back(PQgetvalue(r.r, i, 0));
	}
    } else {
	logLine("PostgreSQL: can't list the databases: %s", resultError(admin, r.r).c_str());
    }
    return names;
}

// PgBackend::createIn --
//	Inside the administrative connection's open transaction: records
//	database name, makes its schema and its two roles, and gives them
//	their rights.  Sets *id.  adminMutex held.
bool
PgBackend::createIn(const std::string &name, long *id, std::string *err)
{
    if (name.size() > 63) {
	*err = "Database name " + name + " is too long for PostgreSQL (at most 63 bytes)";
	return false;
    }
    ResultPtr got = adminExec("INSERT INTO " + std::string(catalogSchema)
			      + ".databases (name) VALUES ($1) ON CONFLICT DO NOTHING RETURNING id",
			      {name});
    if (got.status() != PGRES_TUPLES_OK) {
	*err = "Can't create database " + name + ": " + resultError(admin, got.r);
	return false;
    }
    if (PQntuples(got.r) == 0) {
	*err = "Database " + name + " already exists";
	return false;
    }
    *id = atol(PQgetvalue(got.r, 0, 0));
    std::string schema = quoteIdent(admin, name);
    std::string reader = quoteIdent(admin, roleName(*id, false));
    std::string writer = quoteIdent(admin, roleName(*id, true));
    std::string me = quoteIdent(admin, adminRole);
    // Roles that can log in and nothing else: no other role's rights to
    // take on, no schema but their own to use.  The server's
    // own role joins them, which is what lets it set the default rights
    // of the writer's tables and drop what they own.
    std::string sql =
	    "CREATE SCHEMA " + schema + ";"
	    " CREATE ROLE " + reader + " LOGIN NOINHERIT;"
	    " CREATE ROLE " + writer + " LOGIN NOINHERIT;"
	    " GRANT " + reader + ", " + writer + " TO " + me + ";"
	    " GRANT USAGE ON SCHEMA " + schema + " TO " + reader + ", " + writer + ";"
	    " GRANT CREATE ON SCHEMA " + schema + " TO " + writer + ";"
	    " ALTER DEFAULT PRIVILEGES FOR ROLE " + writer + " IN SCHEMA " + schema
	    + " GRANT SELECT ON TABLES TO " + reader + ";"
	    " ALTER DEFAULT PRIVILEGES FOR ROLE " + writer + " IN SCHEMA " + schema
	    + " GRANT SELECT ON SEQUENCES TO " + reader + ";";
    ResultPtr made(PQexec(admin, sql.c_str()));
    if (!made.ok()) {
	*err = "Can't create database " + name + ": " + resultError(admin, made.r);
	return false;
    }
    return true;
}

bool
PgBackend::create(const std::string &name, std::string *err)
{
    std::lock_guard<std::mutex> lock(adminMutex);
    if (!adminReady(err)) {
	return false;
    }
    ResultPtr begin(PQexec(admin, "BEGIN"));
    long id = 0;
    if (!begin.ok() || !createIn(name, &id, err)) {
	if (err->empty()) {
	    *err = "Can't create database " + name + ": " + resultError(admin, begin.r);
	}
	PQclear(PQexec(admin, "ROLLBACK"));
	return false;
    }
    ResultPtr done(PQexec(admin, "COMMIT"));
    if (!done.ok()) {
	*err = "Can't create database " + name + ": " + resultError(admin, done.r);
	return false;
    }
    return true;
}

bool
PgBackend::drop(const std::string &name, std::string *err)
{
    std::lock_guard<std::mutex> lock(adminMutex);
    long id = lookup(name, err);
    if (id <= 0) {
	if (id == 0) {
	    *err = "Database " + name + " doesn't exist";
	}
	return false;
    }
    {
	std::lock_guard<std::mutex> sl(sessionsMutex);
	if (inUse.count(name) != 0) {
	    *err = "Database " + name + " is in use";
	    return false;
	}
    }
    std::string reader = quoteIdent(admin, roleName(id, false));
    std::string writer = quoteIdent(admin, roleName(id, true));
    std::string sql = "BEGIN;"
		      " DROP SCHEMA " + quoteIdent(admin, name) + " CASCADE;"
		      " DROP OWNED BY " + reader + ", " + writer + ";"
		      " DROP ROLE " + reader + ", " + writer + ";"
		      " DELETE FROM " + std::string(catalogSchema) + ".databases WHERE id = " + std::to_string(id) + ";"
		      " COMMIT";
    ResultPtr r(PQexec(admin, sql.c_str()));
    if (!r.ok()) {
	*err = "Can't drop database " + name + ": " + resultError(admin, r.r);
	PQclear(PQexec(admin, "ROLLBACK"));
	return false;
    }
    return true;
}

// PgBackend::load --
//	Creates database name from the statements of file, all in one
//	transaction: made by the writing role, so that its tables are the
//	writer's and readable by the reader, as if a client had made them.
bool
PgBackend::load(const std::string &name, const std::string &file, std::string *err)
{
    std::string text;
    if (!readWholeFile(file, &text, err)) {
	return false;
    }
    std::lock_guard<std::mutex> lock(adminMutex);
    if (!adminReady(err)) {
	return false;
    }
    ResultPtr begin(PQexec(admin, "BEGIN"));
    long id = 0;
    bool ok = begin.ok() && createIn(name, &id, err);
    if (ok) {
	std::string role = "SET LOCAL ROLE " + quoteIdent(admin, roleName(id, true))
			   + "; SET LOCAL search_path TO " + quoteIdent(admin, name);
	ResultPtr r(PQexec(admin, role.c_str()));
	if (!r.ok()) {
	    *err = file + ": " + resultError(admin, r.r);
	    ok = false;
	}
    }
    int n = 0;
    for (const std::string &stmt : ok ? splitStatements(text) : std::vector<std::string>()) {
	n++;
	// Literals are read as in a query, backslashes and all.
	ResultPtr r(PQexec(admin, rewriteColumnTypes(translateLiterals(stmt), DIALECT_POSTGRESQL).c_str()));
	if (!r.ok()) {
	    *err = file + ": statement " + std::to_string(n) + ": " + resultError(admin, r.r);
	    ok = false;
	    break;
	}
    }
    if (ok) {
	ResultPtr done(PQexec(admin, "COMMIT"));
	if (!done.ok()) {
	    *err = file + ": " + resultError(admin, done.r);
	    ok = false;
	}
    } else {
	if (err->empty()) {
	    *err = "Can't load database " + name + ": " + resultError(admin, begin.r);
	}
	PQclear(PQexec(admin, "ROLLBACK"));
    }
    return ok;
}

BackendSession *
PgBackend::open(Conn *c, const std::string &name, std::string *err)
{
    long id;
    {
	std::lock_guard<std::mutex> lock(adminMutex);
	id = lookup(name, err);
	if (id <= 0) {
	    return nullptr;
	}
	std::lock_guard<std::mutex> sl(sessionsMutex);
	inUse[name]++;
    }
    auto s = std::make_unique<PgSession>(c, name, id);
    if (!s->connect(err)) {
	// The session's destructor lets go of the name.
	*err = "Can't open database " + name + ": " + *err;
	return nullptr;
    }
    return s.release();
}

void
PgBackend::release(const std::string &name)
{
    std::lock_guard<std::mutex> sl(sessionsMutex);
    auto it = inUse.find(name);
    if (it != inUse.end() && --it->second <= 0) {
	inUse.erase(it);
    }
}

void
PgBackend::enlist(PgSession *s)
{
    std::lock_guard<std::mutex> sl(sessionsMutex);
    sessions.insert(s);
}

void
PgBackend::discharge(PgSession *s)
{
    std::lock_guard<std::mutex> sl(sessionsMutex);
    sessions.erase(s);
}

// PgBackend::interruptAll --
//	Cancels every running statement; each rolls back.
void
PgBackend::interruptAll()
{
    std::lock_guard<std::mutex> sl(sessionsMutex);
    for (PgSession *s : sessions) {
	s->cancel();
    }
}

// ---------------------------------------------------------------------
// A client's session.

PgSession::~PgSession()
{
    disconnect();
    pgEngine()->release(name);
}

// PgSession::connect --
//	Logs in as the role of the client's grant.  A statement may run for
//	as long as the server allows, and PostgreSQL enforces that too.
bool
PgSession::connect(std::string *err)
{
    writer = (c->access & ACCESS_WRITE) != 0;
    // Settings of the connection itself, which take precedence over any
    // default a client may have given its role meanwhile (ALTER ROLE is
    // a role's right over itself) and over the server's configuration:
    // reals with every digit whatever postgresql.conf says.  A database's name needs no escaping
    // here: letters, digits and '_'.
    std::string options = "-c search_path=\"" + name + "\" -c extra_float_digits=1";
    if (!writer) {
	options += " -c default_transaction_read_only=on";
    }
    if (gateConfig.statementTimeoutMs > 0) {
	options += " -c statement_timeout=" + std::to_string(gateConfig.statementTimeoutMs);
    }
    conn = connectAs(pgEngine()->roleName(id, writer), options, err);
    if (conn == nullptr) {
	return false;
    }
    std::lock_guard<std::mutex> lock(cancelMutex);
    canceller = PQgetCancel(conn);
    pgEngine()->enlist(this);
    return true;
}

void
PgSession::disconnect()
{
    if (conn == nullptr) {
	return;
    }
    pgEngine()->discharge(this);
    {
	std::lock_guard<std::mutex> lock(cancelMutex);
	PQfreeCancel(canceller);
	canceller = nullptr;
    }
    PQfinish(conn);
    conn = nullptr;
    tableCache.clear();
}

// PgSession::cancel --
//	Asks PostgreSQL to cancel what the session runs, from any thread.
void
PgSession::cancel()
{
    std::lock_guard<std::mutex> lock(cancelMutex);
    if (canceller != nullptr) {
	char buf[256];
	PQcancel(canceller, buf, sizeof buf);
    }
}

// PgSession::grantChanged --
//	The access list was read anew: a grant that now calls for the other
//	role logs in again as that one (an open transaction is rolled back:
//	it ran under rights the client no longer has).
void
PgSession::grantChanged()
{
    bool nowWriter = (c->access & ACCESS_WRITE) != 0;
    if (c->access == 0 || nowWriter == writer) {
	return;
    }
    disconnect();
    std::string err;
    if (!connect(&err)) {
	logLine("%s: can't log in to PostgreSQL anew: %s", name.c_str(), err.c_str());
    }
}

// PgSession::transactionHold --
//	An open transaction holds its locks and what vacuum may not remove
//	yet: as a reader until it has a transaction id, which its first
//	write takes.  PostgreSQL is asked only until then, and only by a
//	session that may write at all.
TransactionHold
PgSession::transactionHold()
{
    if (!inTransaction()) {
	wrote = false;
	return HOLDS_NOTHING;
    }
    if (!wrote && writer) {
	ResultPtr r(PQexec(conn, "SELECT pg_current_xact_id_if_assigned() IS NOT NULL"));
	wrote = r.status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQgetvalue(r.r, 0, 0)[0] == 't';
    }
    return wrote ? HOLDS_WRITE : HOLDS_SNAPSHOT;
}

// PgSession::rollback --
//	Ends the client's transaction, whatever state it is in.
void
PgSession::rollback()
{
    if (inTransaction()) {
	exec("ROLLBACK");
    }
    wrote = false;
}

// PgSession::exec --
//	Runs one of the server's own statements on the session.
bool
PgSession::exec(const char *sql)
{
    ResultPtr r(PQexec(conn, sql));
    return r.ok();
}

// PgSession::errorText --
//	The error reply's text for a failed statement: the protocol's own
//	texts where the reason is one msqlgate names on every engine.
std::string
PgSession::errorText(const PGresult *r)
{
    std::string state = sqlState(r);
    if (!writer && (state == SQLSTATE_PRIVILEGE || state == SQLSTATE_READ_ONLY)) {
	return "Write access to database " + name + " denied";
    }
    std::string message = resultError(conn, r);
    bool timedOut = canceledFor != nullptr && strcmp(canceledFor, "Statement time-out") == 0;
    if (canceledFor == nullptr && state == SQLSTATE_CANCELED
	    && message.find("statement timeout") != std::string::npos) {
	timedOut = true;
    }
    if (timedOut) {
	return "Statement time-out: ran for more than " + std::to_string(gateConfig.statementTimeoutMs)
	       + " ms";
    }
    if (message.rfind("cannot insert multiple commands", 0) == 0) {
	return "Only one statement per query";
    }
    return canceledFor != nullptr ? canceledFor : message;
}

// PgSession::waitResult --
//	The next result of the running statement, waiting for it while
//	watching the client's socket (a client that hangs up takes its
//	statement with it), the statement's deadline and a stop.  Null when
//	the statement has no more results.
PGresult *
PgSession::waitResult(std::chrono::steady_clock::time_point deadline)
{
    while (PQisBusy(conn)) {
	auto now = std::chrono::steady_clock::now();
	if (canceledFor == nullptr) {
	    if (shuttingDown) {
		canceledFor = "Server shutting down";
	    } else if (deadline != std::chrono::steady_clock::time_point() && now >= deadline) {
		canceledFor = "Statement time-out";
	    }
	    if (canceledFor != nullptr) {
		cancel();
	    }
	}
	int waitMs = 100;
	if (canceledFor == nullptr && deadline != std::chrono::steady_clock::time_point()) {
	    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
	    waitMs = (int) std::max<long long>(1, std::min<long long>(waitMs, left));
	}
	struct pollfd p[2] = {{PQsocket(conn), POLLIN, 0}, {c->fd, POLLRDHUP, 0}};
	int nfds = canceledFor == nullptr && c->fd >= 0 ? 2 : 1;
	int rc = poll(p, (nfds_t) nfds, waitMs);
	if (rc < 0 && errno != EINTR) {
	    break;
	}
	if (nfds == 2 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
	    canceledFor = "Client gone";
	    cancel();
	}
	if (!PQconsumeInput(conn)) {
	    break;
	}
    }
    return PQgetResult(conn);
}

// PgSession::stream --
//	Runs one statement and hands its reply to the sink as the rows
//	arrive.  Sets *failed when the statement failed (its reply an
//	error, or cut short).
void
PgSession::stream(const std::string &sql, ResultSink &sink, bool *failed)
{
    *failed = true;
    canceledFor = nullptr;
    // The extended protocol takes exactly one statement.
    if (!PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
	sink.error("Lost connection to PostgreSQL: " + resultError(conn, nullptr));
	return;
    }
    PQsetSingleRowMode(conn);
    auto deadline = gateConfig.statementTimeoutMs > 0
	    ? std::chrono::steady_clock::now() + std::chrono::milliseconds(gateConfig.statementTimeoutMs)
	    : std::chrono::steady_clock::time_point();
    deadline = earlierDeadline(deadline, sink.mustEndBy);

    bool started = false, replied = false, ddl = false;
    int ncol = 0;
    std::vector<ValueKind> kinds;
    std::vector<FieldDesc> fields;
    std::vector<std::pair<Oid, int>> origins;   // each column's table and column number
    bool rowsDone = false;
    std::vector<int> maxLen;
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<char> converted;          // reals' texts, REAL_TEXT_SIZE each
    PGresult *r;
    while ((r = waitResult(deadline)) != nullptr) {
	ResultPtr res(r);
	ExecStatusType st = res.status();
	if (replied) {
	    continue;
	}
	if ((st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) && !started) {
	    started = true;
	    ncol = PQnfields(r);
	    std::vector<std::string> names = selectNames(sql);
	    if (names.size() != (size_t) ncol) {
		names.assign((size_t) ncol, "");
	    }
	    for (int i = 0; i < ncol; i++) {
		Oid type = PQftype(r, i);
		WireType wt = wireType(type, PQfmod(r, i));
		const std::string &name = names[(size_t) i];
		fields.push_back({"", name.empty() ? PQfname(r, i) : name, wt.type, wt.length, false,
				  false});
		origins.emplace_back(PQftable(r, i), PQftablecol(r, i));
		kinds.push_back(valueKind(type));
	    }
	    maxLen.assign((size_t) ncol, 0);
	    values.resize((size_t) ncol);
	    lengths.resize((size_t) ncol);
	    converted.resize((size_t) ncol * REAL_TEXT_SIZE);
	    if (!sink.columns(ncol)) {
		replied = true;
		continue;
	    }
	}
	switch (st) {
	case PGRES_SINGLE_TUPLE:
	    for (int i = 0; i < ncol; i++) {
		if (PQgetisnull(r, 0, i)) {
		    values[(size_t) i] = nullptr;
		    continue;
		}
		const char *v = PQgetvalue(r, 0, i);
		int len = PQgetlength(r, 0, i);
		if (kinds[(size_t) i] == VALUE_TRUTH) {
		    v = v[0] == 't' ? "1" : "0";
		    len = 1;
		} else if (kinds[(size_t) i] == VALUE_REAL || kinds[(size_t) i] == VALUE_FLOAT) {
		    char *buf = &converted[(size_t) i * REAL_TEXT_SIZE];
		    int as = kinds[(size_t) i] == VALUE_FLOAT ? floatTextTo(v, len, buf) : -1;
		    len = as >= 0 ? as : (int) realTextTo(strtod(v, nullptr), buf);
		    v = buf;
		}
		values[(size_t) i] = v;
		lengths[(size_t) i] = len;
		maxLen[(size_t) i] = std::max(maxLen[(size_t) i], len);
	    }
	    if (!sink.row(ncol, values.data(), lengths.data())) {
		// A row too large, or the client gone: the rest isn't wanted.
		replied = true;
		canceledFor = "Reply cut short";
		cancel();
	    }
	    break;
	case PGRES_TUPLES_OK:
	    // The field descriptions go once the statement is over: what
	    // they need from the catalog can't be asked while it runs.
	    rowsDone = true;
	    replied = true;
	    *failed = false;
	    break;
	case PGRES_COMMAND_OK: {
	    const char *tag = PQcmdStatus(r);
	    ddl = strncmp(tag, "CREATE", 6) == 0 || strncmp(tag, "ALTER", 5) == 0
		  || strncmp(tag, "DROP", 4) == 0;
	    sink.changed(atoll(PQcmdTuples(r)));
	    replied = true;
	    *failed = false;
	    break;
	}
	case PGRES_EMPTY_QUERY:
	    sink.error("Empty query");
	    replied = true;
	    break;
	case PGRES_COPY_OUT: {
	    char *buf;
	    while (PQgetCopyData(conn, &buf, 0) > 0) {
		PQfreemem(buf);
	    }
	    sink.error("COPY is not part of this protocol: use select and insert");
	    replied = true;
	    break;
	}
	case PGRES_COPY_IN:
	    PQputCopyEnd(conn, "COPY is not part of this protocol");
	    sink.error("COPY is not part of this protocol: use select and insert");
	    replied = true;
	    break;
	default:
	    sink.error(errorText(r));
	    replied = true;
	    break;
	}
    }
    if (!replied) {
	sink.error("Lost connection to PostgreSQL: " + resultError(conn, nullptr));
    }
    if (rowsDone) {
	for (int i = 0; i < ncol; i++) {
	    FieldDesc &f = fields[(size_t) i];
	    if (f.length < 0) {
		f.length = maxLen[(size_t) i];
	    }
	    if (origins[(size_t) i].first != InvalidOid) {
		const TableFacts &t = tableFacts(origins[(size_t) i].first);
		f.table = t.name;
		auto col = t.columns.find(origins[(size_t) i].second);
		if (col != t.columns.end()) {
		    f.notNull = col->second.first;
		    f.primaryKey = col->second.second;
		}
	    }
	}
	sink.fields(fields);
    }
    if (ddl) {
	tableCache.clear();
    }
}

// PgSession::query --
//	Runs one client statement.  Inside the client's own transaction a
//	failed statement is undone alone, through a savepoint, and the
//	transaction goes on, as it does on every engine of this server
//	(PostgreSQL by itself would refuse everything up to the rollback).
bool
PgSession::query(const std::string &text, ResultSink &sink)
{
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
	// The session was lost (PostgreSQL restarted, say): a new one, whose
	// transaction, if the old one had any, is gone.
	disconnect();
	std::string err;
	if (!connect(&err)) {
	    sink.error("Lost connection to PostgreSQL: " + err);
	    return !sink.broken;
	}
    }
    std::string sql = nullsOrderedFirst(rewriteColumnTypes(text, DIALECT_POSTGRESQL));
    bool guarded = PQtransactionStatus(conn) == PQTRANS_INTRANS && !isTransactionControl(firstWord(sql));
    if (guarded && !exec("SAVEPOINT msqlgate_statement")) {
	sink.error("Can't run the statement: " + resultError(conn, nullptr));
	return !sink.broken;
    }
    bool failed = false;
    stream(sql, sink, &failed);
    if (guarded && PQtransactionStatus(conn) != PQTRANS_IDLE) {
	if (failed) {
	    exec("ROLLBACK TO SAVEPOINT msqlgate_statement");
	}
	exec("RELEASE SAVEPOINT msqlgate_statement");
    }
    return !sink.broken;
}

// PgSession::tableFacts --
//	The name of a table and the not-null and key flags of its columns.
const PgSession::TableFacts &
PgSession::tableFacts(Oid table)
{
    auto it = tableCache.find(table);
    if (it != tableCache.end()) {
	return it->second;
    }
    TableFacts &t = tableCache[table];
    std::string oid = std::to_string(table);
    const char *p[1] = {oid.c_str()};
    ResultPtr r(PQexecParams(conn,
			     "SELECT c.relname, a.attnum, a.attnotnull,"
			     " coalesce(a.attnum = ANY (i.indkey), false)"
			     " FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid"
			     " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
			     " WHERE c.oid = $1 AND a.attnum > 0 AND NOT a.attisdropped",
			     1, nullptr, p, nullptr, nullptr, 0));
    if (r.status() == PGRES_TUPLES_OK) {
	for (int i = 0; i < PQntuples(r.r); i++) {
	    t.name = PQgetvalue(r.r, i, 0);
	    t.columns[atoi(PQgetvalue(r.r, i, 1))] = {PQgetvalue(r.r, i, 2)[0] == 't',
						       PQgetvalue(r.r, i, 3)[0] == 't'};
	}
    }
    return t;
}

bool
PgSession::tables(std::vector<std::string> *names, std::string *err)
{
    const char *p[1] = {name.c_str()};
    ResultPtr r(PQexecParams(conn,
			     "SELECT c.relname FROM pg_class c"
			     " JOIN pg_namespace n ON n.oid = c.relnamespace"
			     " WHERE n.nspname = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f')"
			     " ORDER BY c.relname COLLATE \"C\"",
			     1, nullptr, p, nullptr, nullptr, 0));
    if (r.status() != PGRES_TUPLES_OK) {
	*err = resultError(conn, r.r);
	return false;
    }
    for (int i = 0; i < PQntuples(r.r); i++) {
	names->emplace_back(PQgetvalue(r.r, i, 0));
    }
    return true;
}

// PgSession::describe --
//	The fields of a table of the database.  A name as a script wrote it
//	unquoted in its create table, in capitals say, finds the table that
//	PostgreSQL keeps in lower case.
bool
PgSession::describe(const std::string &table, std::vector<FieldDesc> *fields, std::string *err)
{
    std::string lower = table;
    std::transform(lower.begin(), lower.end(), lower.begin(),
		   [](unsigned char ch) { return (char) tolower(ch); });
    const char *p[3] = {name.c_str(), table.c_str(), lower.c_str()};
    ResultPtr r(PQexecParams(conn,
			     "SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull,"
			     " coalesce(a.attnum = ANY (i.indkey), false)"
			     " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
			     " JOIN pg_attribute a ON a.attrelid = c.oid"
			     " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
			     " WHERE n.nspname = $1 AND a.attnum > 0 AND NOT a.attisdropped"
			     " AND c.relname = (SELECT relname FROM pg_class k"
			     "   WHERE k.relnamespace = n.oid AND k.relname IN ($2, $3)"
			     "   ORDER BY k.relname = $2 DESC LIMIT 1)"
			     " ORDER BY a.attnum",
			     3, nullptr, p, nullptr, nullptr, 0));
    if (r.status() != PGRES_TUPLES_OK) {
	*err = resultError(conn, r.r);
	return false;
    }
    for (int i = 0; i < PQntuples(r.r); i++) {
	WireType wt = wireType((Oid) atol(PQgetvalue(r.r, i, 1)), atoi(PQgetvalue(r.r, i, 2)));
	fields->push_back({table, PQgetvalue(r.r, i, 0), wt.type, std::max(wt.length, 0),
			   PQgetvalue(r.r, i, 3)[0] == 't', PQgetvalue(r.r, i, 4)[0] == 't'});
    }
    if (fields->empty()) {
	*err = "Unknown table " + table;
	return false;
    }
    return true;
}

// pgEngine --
//	The one PostgreSQL engine of the process.
static PgBackend *
pgEngine()
{
    static PgBackend engine;
    return &engine;
}

Backend *
postgresBackend()
{
    return pgEngine();
}
