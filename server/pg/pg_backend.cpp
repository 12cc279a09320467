// pg_backend.cpp --
//
//	The PostgreSQL engine behind the protocol.  Each protocol database
//	is a PostgreSQL database of its own, named by msqlgate (never by the
//	protocol's name), its tables in its schema public; the --pg
//	connection string's database holds only msqlgate's catalog of them.
//	Each protocol database has two login roles, one that may only read
//	it and one that may also write it, and only those two (and the
//	server's role, its owner) may connect to it; a client's statements
//	run on a PostgreSQL connection of its own, logged in as the role its
//	grant calls for.  Whatever the client's SQL does (set role, set
//	search_path, qualified names, catalog queries), PostgreSQL keeps it
//	inside that database, read-only where the grant is: another
//	database's tables, views and their texts are in another PostgreSQL
//	database's catalog, which that connection can't read.
//
//	The server's administrative connection, logged in as the connection
//	string's user, reads the catalog; creating, loading and dropping a
//	database each take connections of their own.  None of them is ever
//	given a client's SQL.

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include <libpq-fe.h>

#include "backend.h"
#include "msqlgate.h"
#include "selecttext.h"
#include "watch.h"
#include "sqltext.h"

// The catalog of the protocol databases this server made, and the
// catalog's layout: 1 kept every protocol database as a schema of the
// --pg database, 2 keeps each in a PostgreSQL database of its own.
static const char *catalogSchema = "msqlgate";
static const int catalogLayout = 2;

// Advisory locks (in the --pg database, so shared by every server on one
// catalog): the catalog's making, and a catalog row while it is being
// created, dropped or cleared away (class, row id).
static const long long catalogLock = 7236001;
static const int rowLock = 7236002;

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
static const char *SQLSTATE_IN_USE = "55006";
// What a hot standby answers a statement it won't run, or one that
// recovery cancelled: the same statement on the primary may well work.
static const char *SQLSTATE_SERIALIZATION = "40001";
static const char *SQLSTATE_DEADLOCK = "40P01";
static const char *SQLSTATE_DATABASE_DROPPED = "57P04";
static const char *SQLSTATE_UNSUPPORTED = "0A000";
// A prepared statement that is not there (anymore).
static const char *SQLSTATE_NO_STATEMENT = "26000";

// What unmake says of a database that a connection still uses.
static const std::string inUseText = "in use";

// The stamp of a table's catalog rows (of pg_class c): every change of
// its columns, their flags or its indexes writes one of them anew, under
// a new transaction id.
static const char *const FACTS_STAMP =
    "c.xmin::text || ':' || (SELECT count(*) || ':' || coalesce(max(a.xmin::text::bigint), 0)"
    " FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid) || ':' ||"
    " (SELECT count(*) || ':' || coalesce(max(x.xmin::text::bigint), 0)"
    " FROM pg_catalog.pg_index x WHERE x.indrelid = c.oid)";
// The check of kept facts, prepared once on each connection: planned
// each time it would cost several times a point select.
static const char *const OUR_FACTS = "msqlgate_facts";
// The channel on which a session on the primary hears that some session,
// of any front, changed a table's definition.  PostgreSQL delivers a
// notification to an idle listener before it reads that listener's next
// statement, so a session that hears none with a statement's reply holds
// facts no older than that statement.
static const char *const FACTS_CHANNEL = "msqlgate_ddl";
// A session on a standby can't listen: it reads instead a count of the
// database's DDL, kept in a schema of msqlgate's own in each database
// (one row, raised after each DDL by whoever ran it), which replicates
// with the DDL.  Databases made before it have none and check their
// tables' catalog rows.
static const char *const DDL_COUNT = "SELECT n FROM msqlgate.ddl";
static const char *const DDL_COUNT_UNLOCK =
    "SELECT n, pg_catalog.pg_advisory_unlock_all() FROM msqlgate.ddl";
static const char *const DDL_RAISE = "SELECT msqlgate.ddl_done()";

// Owns a PGresult.
struct ResultPtr {
    PGresult *r;
    explicit ResultPtr(PGresult *res = nullptr) : r(res) {}
    ~ResultPtr() { PQclear(r); }
    ResultPtr(const ResultPtr &) = delete;
    ResultPtr &operator=(const ResultPtr &) = delete;
    ResultPtr(ResultPtr &&o) noexcept : r(o.r) { o.r = nullptr; }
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

// quoteLiteral --
//	A text as a quoted literal, for the statements that take no
//	parameters (CREATE DATABASE).
static std::string
quoteLiteral(PGconn *conn, const std::string &text)
{
    char *q = PQescapeLiteral(conn, text.data(), text.size());
    std::string s = q ? q : "''";
    PQfreemem(q);
    return s;
}

// execParams --
//	Runs one statement with text parameters.
static ResultPtr
execParams(PGconn *conn, const std::string &sql, const std::vector<std::string> &params = {})
{
    std::vector<const char *> p;
    for (const std::string &v : params) {
	p.push_back(v.c_str());
    }
    return ResultPtr(PQexecParams(conn, sql.c_str(), (int) p.size(), nullptr, p.data(), nullptr,
				  nullptr, 0));
}

// Owns a PGconn.
struct ConnPtr {
    PGconn *c;
    explicit ConnPtr(PGconn *conn) : c(conn) {}
    ~ConnPtr() { PQfinish(c); }
    ConnPtr(const ConnPtr &) = delete;
    ConnPtr &operator=(const ConnPtr &) = delete;
};

// resultError --
//	The primary message of a failed result (or of the connection), one
//	line, without libpq's trailing newline.
static std::string
resultError(PGconn *conn, const PGresult *r)
{
    const char *m = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string s = m ? m : PQerrorMessage(conn);
    // libpq's own texts go on over several lines, the later ones an
    // explanation or a second failure ("… invalid socket"): the first
    // says what happened, and a reply has room for little more.
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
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

// A hot standby reads may run on: one --pg-standby, which may list
// several hosts.  One that fails to answer is left out for a while;
// the first session to need it after that tries it again.
struct Standby {
    std::string conninfo;
    ConnParams params;
    std::atomic<long long> downUntil{0};   // steady clock, ms
};

static std::vector<std::string> standbyConninfos;
static std::vector<std::unique_ptr<Standby>> standbys;
static int standbyWaitMs = 2000;
static std::atomic<unsigned> nextStandby{0};

static long long
nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
	std::chrono::steady_clock::now().time_since_epoch()).count();
}

// markDown --
//	Leaves standby k out of new sessions for a second.
static void
markDown(int k, const std::string &why)
{
    if (k < 0 || (size_t) k >= standbys.size()) {
	return;
    }
    long long was = standbys[(size_t) k]->downUntil.exchange(nowMs() + 1000);
    if (was == 0) {
	logLine("PostgreSQL: standby %s left out: %s", standbys[(size_t) k]->conninfo.c_str(),
		why.c_str());
    }
}

// markUp --
//	Standby k answered.
static void
markUp(int k)
{
    if (k >= 0 && standbys[(size_t) k]->downUntil.exchange(0) != 0) {
	logLine("PostgreSQL: standby %s answers again", standbys[(size_t) k]->conninfo.c_str());
    }
}

// pickStandby --
//	The next standby in turn that is not left out, or -1.  The turn is
//	shared by every session, so that sessions spread evenly.
static int
pickStandby(unsigned *turn)
{
    size_t n = standbys.size();
    *turn = nextStandby.fetch_add(1);
    long long now = nowMs();
    for (size_t i = 0; i < n; i++) {
	size_t k = (*turn + i) % n;
	if (standbys[k]->downUntil.load() <= now) {
	    return (int) k;
	}
    }
    return -1;
}

// rotated --
//	A comma-separated list of hosts (or ports) started at its turn-th
//	entry: libpq tries a multi-host string's hosts in order, and reads
//	are to spread over all of them.
static std::string
rotated(const std::string &list, unsigned turn)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
	parts.push_back(list.substr(at, comma - at));
    }
    parts.push_back(list.substr(at));
    if (parts.size() < 2) {
	return list;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
	out += (i ? "," : "") + parts[(i + turn) % parts.size()];
    }
    return out;
}

// connectWaiting --
//	A connection from the given parameters.  While PostgreSQL restarts
//	(after a crash of one of its processes it ends every session, recovers
//	and only then lets anyone in) the attempt is made again, for a few
//	seconds, so that a client arriving then is served rather than told.
//	Null with *err set when it can't be made.
static PGconn *
connectWaiting(const char *const *keys, const char *const *values, bool wait, std::string *err)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
	PGconn *conn = PQconnectdbParams(keys, values, 0);
	if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
	    return conn;
	}
	*err = conn ? resultError(conn, nullptr) : "out of memory";
	PQfinish(conn);
	bool restarting = err->find("the database system is") != std::string::npos
			  || err->find("server closed the connection") != std::string::npos
			  || err->find("crash of another server process") != std::string::npos;
	if (!wait || !restarting || std::chrono::steady_clock::now() >= giveUp || shuttingDown) {
	    return nullptr;
	}
	usleep(100000);
    }
}

// connectionLive --
//	Whether an idle connection is still up, as far as can be seen without
//	waiting: what PostgreSQL sent meanwhile (a notice that it ends the
//	session, the end itself) is taken in first.
static bool
connectionLive(PGconn *conn, bool *notified = nullptr)
{
    for (int i = 0; i < 4 && PQstatus(conn) == CONNECTION_OK; i++) {
	struct pollfd p = {PQsocket(conn), POLLIN, 0};
	if (poll(&p, 1, 0) <= 0) {
	    break;
	}
	if (!PQconsumeInput(conn)) {
	    return false;
	}
	while (PGnotify *n = PQnotifies(conn)) {
	    PQfreemem(n);
	    if (notified != nullptr) {
		*notified = true;
	    }
	}
    }
    return PQstatus(conn) == CONNECTION_OK;
}

// connectAs --
//	A new connection from the connection string's parameters, logged in
//	as user (empty: the string's own) to database db (empty: the
//	string's own), with the given extra settings.  A standby's string
//	(base) has its hosts tried from the turn-th on, and is not waited
//	for while it restarts: the primary serves meanwhile.  Returns the
//	connection, or null with *err set.
static PGconn *
connectAs(const std::string &user, const std::string &db, const std::string &options,
	  std::string *err, const ConnParams &base = baseParams, unsigned turn = 0)
{
    std::vector<const char *> keys, values;
    std::vector<std::string> turned(base.keys.size());
    std::string allOptions = options;
    bool haveTimeout = false;
    for (size_t i = 0; i < base.keys.size(); i++) {
	const std::string &k = base.keys[i];
	if ((k == "user" && !user.empty()) || (k == "dbname" && !db.empty()) || k == "options") {
	    if (k == "options") {
		allOptions = base.values[i] + " " + options;
	    }
	    continue;
	}
	haveTimeout = haveTimeout || k == "connect_timeout";
	keys.push_back(k.c_str());
	bool hosts = k == "host" || k == "hostaddr" || k == "port";
	turned[i] = hosts ? rotated(base.values[i], turn) : base.values[i];
	// A session read-only by its own setting is refused as a read-write
	// one: what it needs is the primary.
	if (k == "target_session_attrs" && turned[i] == "read-write"
		&& options.find("default_transaction_read_only=on") != std::string::npos) {
	    turned[i] = "primary";
	}
	values.push_back(turned[i].c_str());
    }
    if (!user.empty()) {
	keys.push_back("user");
	values.push_back(user.c_str());
    }
    if (!db.empty()) {
	keys.push_back("dbname");
	values.push_back(db.c_str());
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
    PGconn *conn = connectWaiting(keys.data(), values.data(), &base == &baseParams, err);
    if (conn == nullptr) {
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

// isTransactionControl --
//	Whether a statement begins, ends or marks a transaction: such a
//	statement runs as it is, without what guards the others.  Only a
//	statement of plain words counts (names, commas, a closing ';'): one
//	with a comment, a literal or an operator in it is guarded like any
//	other, so that no text that PostgreSQL reads otherwise than this
//	function does can run unguarded.
static bool
isTransactionControl(const std::string &sql)
{
    static const std::set<std::string> words = {"begin", "start", "commit", "end", "rollback",
						 "abort", "savepoint", "release"};
    std::vector<std::string> first = leadingWords(sql, 1);
    if (first.empty() || words.count(first[0]) == 0) {
	return false;
    }
    bool quoted = false;
    for (char ch : sql) {
	if (ch == '"') {
	    quoted = !quoted;
	} else if (!quoted && !isalnum((unsigned char) ch) && ch != '_' && ch != ',' && ch != ';'
		   && !isspace((unsigned char) ch)) {
	    return false;
	}
    }
    return !quoted;
}

// isPrepareTransaction --
//	Whether a statement would make a prepared transaction: one that
//	outlives its session and holds its locks after the client has gone.
static bool
isPrepareTransaction(const std::string &sql)
{
    std::vector<std::string> w = leadingWords(sql, 2);
    return w.size() == 2 && w[0] == "prepare" && w[1] == "transaction";
}

// refusedByStandby --
//	Whether a standby's error may be no answer of the primary's: recovery
//	cancelled the statement, or (for a writer's read, which runs as the
//	reading role in a read-only transaction) the standby would not run
//	it.
static bool
refusedByStandby(const std::string &state, bool writersRead)
{
    if (state == SQLSTATE_SERIALIZATION || state == SQLSTATE_DEADLOCK
	    || state == SQLSTATE_DATABASE_DROPPED) {
	return true;
    }
    return writersRead && (state == SQLSTATE_READ_ONLY || state == SQLSTATE_PRIVILEGE
			   || state == SQLSTATE_UNSUPPORTED);
}

// Settings that every client session starts with, given as options of
// its connection: they outrank any default of a role or a database, and
// they are what RESET returns to.  A null value is the cluster's own,
// read once at start-up.  Between them they fix how text is read,
// encoded and shown, and what a statement may take; the connection's
// encoding, search path, read-only default and time-out are added for
// each session.
struct FixedSetting {
    const char *name;
    const char *value;
};

static const FixedSetting fixedSettings[] = {
    {"standard_conforming_strings", "on"},   // literals as msqlgate writes them
    {"backslash_quote", "safe_encoding"},
    {"extra_float_digits", "1"},             // reals with every digit
    {"datestyle", nullptr},
    {"intervalstyle", nullptr},
    {"timezone", nullptr},
    {"bytea_output", nullptr},
    {"lc_monetary", nullptr},
    {"lc_numeric", nullptr},
    {"lc_time", nullptr},
    {"array_nulls", nullptr},
    {"transform_null_equals", nullptr},
    {"quote_all_identifiers", nullptr},
    {"xmlbinary", nullptr},
    {"xmloption", nullptr},
    {"default_text_search_config", nullptr},
    {"row_security", nullptr},
    {"default_transaction_isolation", nullptr},
    {"default_transaction_deferrable", nullptr},
    {"synchronous_commit", nullptr},
    {"work_mem", nullptr},
    {"hash_mem_multiplier", nullptr},
    {"maintenance_work_mem", nullptr},
    {"temp_buffers", nullptr},
    {"max_parallel_workers_per_gather", nullptr},
    {"max_parallel_maintenance_workers", nullptr},
    {"lock_timeout", nullptr},
    {"idle_in_transaction_session_timeout", nullptr},
    {"jit", nullptr},
};

// The options of fixedSettings, and the encoding of the server's
// database, both from start-up on.
static std::string fixedOptions;
static std::string defaultEncoding = "UTF8";

// optionWord --
//	"-c name=value" as one word of libpq's options, in which a space or
//	a backslash is escaped with a backslash.
static std::string
optionWord(const std::string &name, const std::string &value)
{
    std::string w = " -c " + name + "=";
    for (char ch : value) {
	if (ch == ' ' || ch == '\\') {
	    w += '\\';
	}
	w += ch;
    }
    return w;
}

// readFixedSettings --
//	Builds fixedOptions from the cluster's values of the settings that
//	have none of their own.  Settings a role may not set itself are left
//	out: a session could not start with them.
static bool
readFixedSettings(PGconn *admin, std::string *err)
{
    std::string names = "{";
    for (const FixedSetting &f : fixedSettings) {
	names += std::string(names.size() > 1 ? "," : "") + f.name;
    }
    names += "}";
    const char *p[1] = {names.c_str()};
    ResultPtr r(PQexecParams(admin,
			     "SELECT name, reset_val FROM pg_catalog.pg_settings"
			     " WHERE name = ANY ($1::text[]) AND context = 'user'",
			     1, nullptr, p, nullptr, nullptr, 0));
    if (r.status() != PGRES_TUPLES_OK) {
	*err = "PostgreSQL: can't read the settings: " + resultError(admin, r.r);
	return false;
    }
    std::map<std::string, std::string> cluster;
    for (int i = 0; i < PQntuples(r.r); i++) {
	cluster[PQgetvalue(r.r, i, 0)] = PQgetvalue(r.r, i, 1);
    }
    fixedOptions.clear();
    for (const FixedSetting &f : fixedSettings) {
	auto it = cluster.find(f.name);
	// An empty value is not one a session could start with.
	if (it != cluster.end() && (f.value != nullptr || !it->second.empty())) {
	    fixedOptions += optionWord(f.name, f.value != nullptr ? f.value : it->second);
	}
    }
    const char *enc = PQparameterStatus(admin, "server_encoding");
    if (enc != nullptr && *enc != '\0') {
	defaultEncoding = enc;
    }
    return true;
}

// warnMissingBounds --
//	Names in the log each bound on clients that only a superuser can
//	add and that this cluster lacks, with the line that adds it.
static void
warnMissingBounds(PGconn *admin)
{
    static const struct {
	const char *missing;    // a query, true when the bound is missing
	const char *what;
	const char *line;
    } checks[] = {
	{"SELECT setting = '-1' FROM pg_catalog.pg_settings WHERE name = 'temp_file_limit'",
	 "temp_file_limit is -1: one statement's temporary files may fill the disk",
	 "ALTER SYSTEM SET temp_file_limit = '2GB'; SELECT pg_reload_conf();"},
	{"SELECT setting <> '0' FROM pg_catalog.pg_settings WHERE name = 'max_prepared_transactions'",
	 "max_prepared_transactions is not 0 (msqlgate refuses prepared transactions itself)",
	 "ALTER SYSTEM SET max_prepared_transactions = 0; then restart PostgreSQL"},
	{"SELECT pg_catalog.has_function_privilege('public',"
	 " 'pg_catalog.set_config(text, text, boolean)', 'EXECUTE')",
	 "set_config() is open to PUBLIC: inside one statement a client may raise work_mem",
	 "REVOKE EXECUTE ON FUNCTION pg_catalog.set_config(text, text, boolean) FROM PUBLIC;"
	 " (in each msqlgate_* database: they are made from template0)"},
	{"SELECT coalesce(pg_catalog.has_language_privilege('public', 'plpgsql', 'USAGE'), false)"
	 " FROM pg_catalog.pg_language WHERE lanname = 'plpgsql'",
	 "plpgsql is open to PUBLIC: a do block may raise work_mem inside one statement",
	 "REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC; (in each msqlgate_* database: they are made from template0)"},
	{"SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_parameter_acl a,"
	 " pg_catalog.aclexplode(a.paracl) e WHERE e.grantee = 0 AND e.privilege_type = 'SET')",
	 "PUBLIC may set a parameter that only a superuser may otherwise set",
	 "REVOKE SET ON PARAMETER name FROM PUBLIC; for each one in pg_parameter_acl"},
    };
    for (const auto &c : checks) {
	ResultPtr r(PQexec(admin, c.missing));
	if (r.status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQgetvalue(r.r, 0, 0)[0] == 't') {
	    logLine("warning: PostgreSQL: %s; as its superuser: %s", c.what, c.line);
	}
    }
}

class PgSession;

// A catalog row: a protocol database and the PostgreSQL database that
// keeps it.
struct CatalogRow {
    long id = 0;
    std::string name;     // the protocol's
    std::string pgName;   // the PostgreSQL database's: msqlgate_OID_ID
};

// libpq's connection string to the catalog's database, from --pg.
static std::string pgConninfo;

// postgresOptions --
//	The PostgreSQL engine's options.
std::vector<GateOption>
postgresOptions()
{
    return {
	{"--pg", nullptr, "CONNINFO", GateOption::TEXT, &pgConninfo, 0, 0, 1,
	 "PostgreSQL's connection string (libpq's form, no password; default: libpq's environment)",
	 true},
	{"--pg-standby", nullptr, "CONNINFO", GateOption::LIST, &standbyConninfos, 0, 0, 1,
	 "a hot standby of that PostgreSQL to run reads on (repeatable; libpq's form, no password)",
	 true},
	{"--standby-wait", nullptr, "MS", GateOption::NUMBER, &standbyWaitMs, 0, 600000, 1,
	 "how long a writer's read waits for a standby to have its last commit before it runs"
	 " on the primary instead (default %s)",
	 true},
    };
}

// The PostgreSQL engine.
class PgBackend : public Backend {
public:
    std::string engine() override { return engineName; }
    bool start(std::string *err) override;
    std::vector<std::string> databases() override;
    BackendSession *open(const EngineClient *c, const std::string &name, std::string *err) override;
    bool create(const std::string &name, std::string *err) override;
    bool drop(const std::string &name, std::string *err) override;
    bool load(const std::string &name, const std::string &file, std::string *err) override;
    void interruptAll() override;
    bool backup(const std::string &, const std::string &, std::string *err) override {
	*err = "--backup copies SQLite files; on PostgreSQL use msqlsh --dump, or PostgreSQL's own"
	       " backups of its databases";
	return false;
    }

    // The roles of the PostgreSQL database pgName: the reading one or the
    // writing one.
    static std::string roleName(const std::string &pgName, bool write) {
	return pgName + (write ? "_write" : "_read");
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
    // What every CREATE DATABASE says after the name: the --pg
    // database's encoding and locale, read at start.
    std::string createOptions;
    // Open sessions per protocol database, so that a database in use is
    // not dropped; and every session, so that a stop can cancel them.
    std::map<std::string, int> inUse;
    std::set<PgSession *> sessions;
    std::mutex sessionsMutex;

    bool adminReady(std::string *err);
    ResultPtr adminExec(const std::string &sql, const std::vector<std::string> &params = {});
    bool checkRole(std::string *err);
    bool makeCatalog(std::string *err);
    long lookup(const std::string &name, CatalogRow *row, std::string *err);
    bool make(const std::string &name, const std::string *script, const std::string &file,
	      std::string *err);
    bool reserve(PGconn *work, const std::string &name, CatalogRow *row, std::string *err);
    bool makeDatabase(PGconn *work, const CatalogRow &row, std::string *err);
    bool fill(const CatalogRow &row, const std::string *script, const std::string &file,
	      std::string *err);
    bool unmake(PGconn *work, const CatalogRow &row, bool *kept, std::string *err);
    bool clearAway(PGconn *work, long id);
    void sweep(PGconn *work);
    ResultPtr adminRead(const std::string &sql, const std::vector<std::string> &params = {});
};

static PgBackend *pgEngine();

// What the server runs around a client's statement, sent with it in one
// round trip: its own statements before and after, and whether a sync
// point (the end of an implicit transaction) follows the statement.
struct Wrapping {
    std::vector<const char *> before, after;
    bool syncAfter = false;
    // The statement shares an implicit transaction with those after it,
    // and goes if one of them fails.
    bool sharesTransaction = false;
    // Reads the WAL position of the commit, after a sync point of its
    // own: only then is the commit complete.
    bool readPosition = false;
    // Reads the stamps of the tables whose facts are kept (an array of
    // their identifiers; empty: not), after that sync point too.
    std::string factsCheck;
    // Reads the database's DDL count, after that sync point too; or,
    // for a read, whose transaction has nothing to lose, inside the
    // statement's own transaction, after the server's statements.
    bool countCheck = false;
    bool countInTxn = false;
    const char *countText = DDL_COUNT;
    // The count's prepared statement on the connection ("": unprepared).
    std::string countName;
    // The statement's bound form, prepared on the connection: its name
    // and its values ("": the text as it is).
    std::string boundName;
    std::vector<std::string> boundValues;
    // The prepared statements of those after it, where each has one
    // ("": the text).
    std::vector<std::string> afterNames;
};

// How a statement and what ran around it went.  The end of its reply
// (the field descriptions, the count of changed rows or the error) waits
// for all of it, so that a statement undone after all is never reported
// as done.
struct Outcome {
    bool stmtOk = false;          // the statement itself succeeded
    bool ourOk = true;            // and every statement of the server's
    bool beforeOk = true;         // those ahead of it did
    bool lost = false;            // the connection ended on the way
    bool replied = false;         // columns (and rows) went to the client
    bool sinkDone = false;        // the reply was ended by the sink itself
    bool rowsDone = false;        // a result with rows is complete
    bool undone = false;          // its work was rolled back afterwards
    long long changed = 0;
    std::string tag;              // its command tag
    std::string error;            // its error reply, if any
    std::string sqlstate;
    std::string ourError;         // why a statement of the server's failed
    std::string position;         // the WAL position read after it, if asked and read
    bool listened = false;        // ran outside a transaction on the listening connection
    bool counted = false;         // the DDL count below was read after the statement
    std::string ddlCount;
    bool factsChecked = false;    // the stamps below were read
    std::map<Oid, std::string> stamps;
    std::vector<FieldDesc> fields;
    std::vector<std::pair<Oid, int>> origins;   // each column's table and column number
};

// One client's connection to one protocol database.
class PgSession : public BackendSession {
public:
    PgSession(const EngineClient *client, const std::string &db, const std::string &pgdb)
	: c(client), name(db), pgName(pgdb) {}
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
    void noticed(const PGresult *r);

private:
    // A second connection, of the other kind: a standby's for a writer's
    // reads, the primary's for a reader whose statement a standby refused.
    // swapLinks exchanges it with conn for one statement.
    PGconn *aux = nullptr;
    PGcancel *auxCanceller = nullptr;
    int node = -1;                // the standby conn is on, -1: the primary
    int auxNode = -1;
    bool routed = false;          // a writer's read runs on a standby
    // The WAL position of the writer's last commit, which a standby must
    // have replayed before it serves the writer's reads; unknown when it
    // could not be read.
    std::string lastPosition;
    bool positionUnknown = false;
    // The writer's session holds what a standby's lacks (temporary
    // tables, cursors, prepared statements): its reads stay on it.
    bool pinned = false;

    PGconn *openLink(int k, unsigned turn, std::string *err);
    bool auxReady(bool standby);
    void closeAux();
    void swapLinks();
    bool prepareFacts();
    bool factsPrepared = false;   // on conn; checks of kept facts
    // The connection that listens on FACTS_CHANNEL (the primary's, once
    // LISTEN has gone through); null: none, and kept facts are checked
    // by their stamps.
    PGconn *listenConn = nullptr;
    void listen();
    // The database keeps a DDL count; the count the kept facts are no
    // older than (empty: none known); DDL ran in the open transaction.
    bool hasCount = false;
    std::string factsCount;
    bool ddlInTxn = false;
    bool heardChange(PGconn *link);
    bool auxFactsPrepared = false;
    // The statements the server prepared on conn (and on aux), by their
    // text and their parameters' types: the bound forms of plain selects
    // and the DDL count, which PostgreSQL would otherwise parse and plan
    // with every call, at more than the cost of running them.
    std::unordered_map<std::string, std::string> prepared, auxPrepared;
    unsigned preparedSerial = 0;
    std::string preparedName(const std::string &text, const std::vector<Oid> &types);
    void forgetPrepared(const std::string &text, const std::vector<Oid> &types);
    bool caughtUp(PGconn *s);
    void runRouted(const std::string &sql, bool inTxn, ResultSink &sink, Outcome *o);
    const EngineClient *c;
    std::string name;
    std::string pgName;           // the PostgreSQL database that keeps it
    PGconn *conn = nullptr;
    bool writer = false;          // logged in as the writing role
    std::string encoding;         // the client encoding asked for
    std::string endedBy;          // why PostgreSQL ended the session, if it said
    bool txnOpen = false;         // the client's transaction was open
    bool txnLost = false;         // and went with a lost session, unreported
    std::mutex cancelMutex;
    PGcancel *canceller = nullptr;
    // A table's facts for field descriptions, by its identifier, with
    // the stamp of the catalog rows they came from (any session, of any
    // front, may alter the table): on the listening connection kept until
    // a notification comes, elsewhere while the stamp, checked with every
    // read, stays.
    struct TableFacts {
	std::string name;
	std::string stamp;
	std::map<int, std::pair<bool, bool>> columns;   // attnum: not null, key
    };
    std::unordered_map<Oid, TableFacts> tableCache;
    StatementWatch watch;
    // The open transaction has a transaction id: it has written.
    bool wrote = false;

    void disconnect();
    std::string sessionFault();
    int roleSettings();
    void clearRoleSettings();
    bool usable();
    bool ready(std::string *err);
    std::string lostText();
    const TableFacts &tableFacts(Oid table);
    std::string errorText(const PGresult *r);
    bool exec(const char *sql);
    PGresult *waitResult();
    bool sessionEnded(const PGresult *r);
    void ownResults(Outcome *o);
    void syncResult(Outcome *o);
    void countResult(Outcome *o);
    void stream(const std::string &sql, const Wrapping &w, ResultSink &sink, Outcome *o);
    bool sendWrapped(const std::string &sql, const Wrapping &w);
    void streamRows(const std::string &sql, ResultSink &sink, Outcome *o);
    void takeResult(PGresult *r, Outcome *o);
    void run(const std::string &sql, ResultSink &sink, Outcome *o);
    void cleanUp(const Wrapping &w, bool inTxn, Outcome *o);
    void rollbackPrepared();
    void finish(Outcome &o, ResultSink &sink);
};

// ---------------------------------------------------------------------
// The engine.

// PgBackend::start --
//	Checks the connection string (no password in it), connects, checks
//	the server's role, makes the catalog if it isn't there and clears
//	away what a create or drop cut short left.
// parseConninfo --
//	The parameters of a connection string given as option what, which
//	must hold no password; sessions asks for one of that kind
//	(target_session_attrs) unless the string says otherwise.
static bool
parseConninfo(const std::string &text, const char *what, const char *sessions, ConnParams *out,
	      std::string *err)
{
    char *perr = nullptr;
    PQconninfoOption *opts = PQconninfoParse(text.c_str(), &perr);
    if (opts == nullptr) {
	std::string why = perr ? perr : "out of memory";
	PQfreemem(perr);
	while (!why.empty() && why.back() == '\n') {
	    why.pop_back();
	}
	*err = std::string(what) + ": " + why;
	return false;
    }
    bool password = false, attrs = false;
    for (PQconninfoOption *o = opts; o->keyword != nullptr; o++) {
	if (o->val == nullptr) {
	    continue;
	}
	password = password || strcmp(o->keyword, "password") == 0;
	attrs = attrs || strcmp(o->keyword, "target_session_attrs") == 0;
	out->keys.emplace_back(o->keyword);
	out->values.emplace_back(o->val);
    }
    PQconninfoFree(opts);
    if (password) {
	*err = std::string(what) + ": a password in the connection string is refused (it would show"
	       " in the process list and the log); put it in the password file (~/.pgpass or"
	       " PGPASSFILE) instead";
	return false;
    }
    if (!attrs) {
	out->keys.emplace_back("target_session_attrs");
	out->values.emplace_back(sessions);
    }
    return true;
}

bool
PgBackend::start(std::string *err)
{
    // Writes go only to a primary, whichever of --pg's hosts it is now.
    if (!parseConninfo(pgConninfo, "--pg", "read-write", &baseParams, err)) {
	return false;
    }
    for (const std::string &text : standbyConninfos) {
	auto sb = std::make_unique<Standby>();
	sb->conninfo = text;
	if (!parseConninfo(text, "--pg-standby", "standby", &sb->params, err)) {
	    return false;
	}
	standbys.push_back(std::move(sb));
    }
    std::random_device seed;
    std::mt19937 shuffle(seed());
    std::shuffle(standbys.begin(), standbys.end(), shuffle);
    nextStandby = (unsigned) shuffle();
    std::lock_guard<std::mutex> lock(adminMutex);
    if (!adminReady(err) || !checkRole(err) || !readFixedSettings(admin, err) || !makeCatalog(err)) {
	return false;
    }
    warnMissingBounds(admin);
    sweep(admin);
    return true;
}

// PgBackend::checkRole --
//	Whether the server's role may do what the engine needs, with the
//	reason when not; reads what every database is made with.
//	adminMutex held.
bool
PgBackend::checkRole(std::string *err)
{
    const char *version = PQparameterStatus(admin, "server_version");
    std::string v = version ? version : "";
    engineName = "PostgreSQL " + v.substr(0, v.find(' '));
    if (PQserverVersion(admin) < 150000) {
	// From 15 on the schema public of a new database belongs to its
	// owner, the server's role, which can then keep every other role
	// out of it.
	*err = "PostgreSQL: version 15 or later is needed (this is " + v + ")";
	return false;
    }

    ResultPtr who(PQexec(admin, PQserverVersion(admin) >= 170000
	    ? "SELECT current_user, d.oid, r.rolcreaterole OR r.rolsuper, r.rolcreatedb OR r.rolsuper,"
	      " has_database_privilege(current_database(), 'CREATE'),"
	      " pg_encoding_to_char(d.encoding), d.datcollate, d.datctype, d.datlocprovider,"
	      " coalesce(d.datlocale, '')"
	      " FROM pg_database d, pg_roles r"
	      " WHERE d.datname = current_database() AND r.rolname = current_user"
	    : "SELECT current_user, d.oid, r.rolcreaterole OR r.rolsuper, r.rolcreatedb OR r.rolsuper,"
	      " has_database_privilege(current_database(), 'CREATE'),"
	      " pg_encoding_to_char(d.encoding), d.datcollate, d.datctype, d.datlocprovider,"
	      " coalesce(d.daticulocale, '')"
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
	*err = "PostgreSQL: the role " + adminRole + " may not create databases (it needs CREATEDB:"
	       " each protocol database is a PostgreSQL database of its own)";
	return false;
    }
    if (strcmp(PQgetvalue(who.r, 0, 4), "t") != 0) {
	*err = "PostgreSQL: the role " + adminRole + " may not create schemas in database "
	       + PQdb(admin) + " (it needs CREATE on it, for the catalog)";
	return false;
    }
    // Every database is made like the --pg one, from template0: nothing a
    // DBA put into template1 comes along.  WAL_LOG copies a database as
    // small as template0 faster than FILE_COPY's two checkpoints do.
    std::string provider = PQgetvalue(who.r, 0, 8);
    std::string locale = PQgetvalue(who.r, 0, 9);
    createOptions = " TEMPLATE template0 ENCODING " + quoteLiteral(admin, PQgetvalue(who.r, 0, 5))
		    + " LC_COLLATE " + quoteLiteral(admin, PQgetvalue(who.r, 0, 6))
		    + " LC_CTYPE " + quoteLiteral(admin, PQgetvalue(who.r, 0, 7));
    if (provider == "i") {
	createOptions += " LOCALE_PROVIDER icu ICU_LOCALE " + quoteLiteral(admin, locale);
    } else if (provider == "b") {
	createOptions += " LOCALE_PROVIDER builtin BUILTIN_LOCALE " + quoteLiteral(admin, locale);
    } else {
	createOptions += " LOCALE_PROVIDER libc";
    }
    createOptions += " STRATEGY WAL_LOG ALLOW_CONNECTIONS false";
    return true;
}

// PgBackend::makeCatalog --
//	Makes the catalog in the --pg database, or checks the one there.
//	One of the older layout (every protocol database a schema of the
//	--pg database) is taken over only when it lists no database: moving
//	tables between PostgreSQL databases is a dump and a reload, which
//	msqlsh does through the protocol.  adminMutex held.
bool
PgBackend::makeCatalog(std::string *err)
{
    std::string cat = quoteIdent(admin, catalogSchema);
    std::string failure;
    // Each step runs once the ones before it have worked.
    auto step = [&](const std::string &sql) -> PGresult * {
	if (!failure.empty()) {
	    return nullptr;
	}
	PGresult *r = PQexec(admin, sql.c_str());
	if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
	    failure = resultError(admin, r);
	}
	return r;
    };
    // Several servers may start on one database at once: the catalog is
    // made under a lock.
    PQclear(step("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(catalogLock) + ");"
		 " CREATE SCHEMA IF NOT EXISTS " + cat + "; REVOKE ALL ON SCHEMA " + cat + " FROM PUBLIC"));
    ResultPtr found(step("SELECT to_regclass(" + quoteLiteral(admin, cat + ".layout") + ") IS NOT NULL,"
			   " to_regclass(" + quoteLiteral(admin, cat + ".databases") + ") IS NOT NULL"));
    bool haveLayout = failure.empty() && PQgetvalue(found.r, 0, 0)[0] == 't';
    bool haveDatabases = failure.empty() && PQgetvalue(found.r, 0, 1)[0] == 't';
    if (haveLayout) {
	ResultPtr v(step("SELECT coalesce(max(version), 0) FROM " + cat + ".layout"));
	int layout = failure.empty() ? atoi(PQgetvalue(v.r, 0, 0)) : catalogLayout;
	if (layout != catalogLayout) {
	    *err = "PostgreSQL: the catalog " + std::string(catalogSchema) + " in database "
		   + PQdb(admin) + " has layout " + std::to_string(layout) + ", made by another"
		   " version of msqlgate; this one reads layout " + std::to_string(catalogLayout);
	    PQclear(PQexec(admin, "ROLLBACK"));
	    return false;
	}
    } else {
	ResultPtr old(step(haveDatabases ? "SELECT EXISTS (SELECT FROM " + cat + ".databases)"
					 : std::string("SELECT false")));
	if (failure.empty() && PQgetvalue(old.r, 0, 0)[0] == 't') {
	    *err = "PostgreSQL: database " + std::string(PQdb(admin)) + " holds msqlgate's catalog"
		   " of the older layout, each protocol database a schema of it; this version keeps"
		   " each in a PostgreSQL database of its own and does not move them.  Dump each"
		   " with the older server (msqlsh --dump NAME), start this one on a new database"
		   " and reload the dumps (msqlgate --load NAME FILE)";
	    PQclear(PQexec(admin, "ROLLBACK"));
	    return false;
	}
	// An older catalog that lists nothing is simply made anew.
	PQclear(step("DROP TABLE IF EXISTS " + cat + ".databases;"
	     " CREATE TABLE " + cat + ".layout (version integer NOT NULL);"
	     " INSERT INTO " + cat + ".layout VALUES (" + std::to_string(catalogLayout) + ");"
	     // state: 'creating' until the database is whole, 'ready',
	     // 'dropping' once a drop has begun.  Only ready ones are served
	     // or listed; the others are cleared away at the next start, or
	     // by a create of the same name.
	     " CREATE TABLE " + cat + ".databases ("
	     "id serial PRIMARY KEY, name text NOT NULL UNIQUE, pgname text NOT NULL UNIQUE,"
	     " state text NOT NULL DEFAULT 'creating'"
	     " CHECK (state IN ('creating', 'ready', 'dropping')),"
	     " created timestamptz NOT NULL DEFAULT now())"));
    }
    PQclear(step("COMMIT"));
    if (!failure.empty()) {
	*err = "PostgreSQL: can't make the catalog " + std::string(catalogSchema) + ": " + failure;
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
    if (admin != nullptr && connectionLive(admin)) {
	return true;
    }
    PQfinish(admin);
    admin = connectAs("", "", "", err);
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
    return execParams(admin, sql, params);
}

// PgBackend::adminRead --
//	adminExec for a statement that only reads: when the connection
//	turns out to have been lost (PostgreSQL restarted), it runs once
//	more on a new one.
ResultPtr
PgBackend::adminRead(const std::string &sql, const std::vector<std::string> &params)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
	ResultPtr r = adminExec(sql, params);
	if (r.ok() || (admin != nullptr && PQstatus(admin) == CONNECTION_OK)
		|| std::chrono::steady_clock::now() >= giveUp || shuttingDown) {
	    return r;
	}
	// While PostgreSQL restarts a new connection may be ended too.
	usleep(100000);
    }
}

// PgBackend::lookup --
//	The catalog's row of database name (*row), served only once made
//	whole: its id, 0 if there is none (*err says why), -1 if the catalog
//	can't be read.  adminMutex held.
long
PgBackend::lookup(const std::string &name, CatalogRow *row, std::string *err)
{
    ResultPtr r = adminRead("SELECT id, pgname FROM " + std::string(catalogSchema)
			    + ".databases WHERE name = $1 AND state = 'ready'", {name});
    if (r.status() != PGRES_TUPLES_OK) {
	*err = "PostgreSQL: " + resultError(admin, r.r);
	return -1;
    }
    if (PQntuples(r.r) == 0) {
	*err = reasonText(REASON_UNKNOWN_DATABASE, name);
	return 0;
    }
    row->id = atol(PQgetvalue(r.r, 0, 0));
    row->name = name;
    row->pgName = PQgetvalue(r.r, 0, 1);
    return row->id;
}

std::vector<std::string>
PgBackend::databases()
{
    std::lock_guard<std::mutex> lock(adminMutex);
    std::vector<std::string> names;
    ResultPtr r = adminRead("SELECT name FROM " + std::string(catalogSchema)
			    + ".databases WHERE state = 'ready' ORDER BY name COLLATE \"C\"");
    if (r.status() == PGRES_TUPLES_OK) {
	for (int i = 0; i < PQntuples(r.r); i++) {
	    names.emplace_back(PQgetvalue(r.r, i, 0));
	}
    } else {
	logLine("PostgreSQL: can't list the databases: %s", resultError(admin, r.r).c_str());
    }
    return names;
}

// PgBackend::reserve --
//	Records database name in the catalog as being created and makes its
//	two roles, in one transaction on work, which then holds the row's
//	lock until it is closed.  A row of that name that a cut-short create
//	or drop left is cleared away first.
bool
PgBackend::reserve(PGconn *work, const std::string &name, CatalogRow *row, std::string *err)
{
    std::string cat = quoteIdent(work, catalogSchema);
    for (int attempt = 0; attempt < 2; attempt++) {
	ResultPtr begin(PQexec(work, "BEGIN"));
	ResultPtr next(begin.ok() ? PQexec(work, ("SELECT nextval(pg_get_serial_sequence('" + cat
						  + ".databases', 'id'))").c_str())
				  : nullptr);
	if (next.status() != PGRES_TUPLES_OK) {
	    *err = resultError(work, (begin.ok() ? next : begin).r);
	    PQclear(PQexec(work, "ROLLBACK"));
	    return false;
	}
	row->id = atol(PQgetvalue(next.r, 0, 0));
	row->name = name;
	row->pgName = "msqlgate_" + dbOid + "_" + std::to_string(row->id);
	std::string id = std::to_string(row->id);
	ResultPtr got = execParams(work, "INSERT INTO " + cat + ".databases (id, name, pgname)"
				   " SELECT $1::integer, $2::text, $3::text WHERE NOT EXISTS"
				   " (SELECT FROM pg_database WHERE datname::text = $3::text)"
				   " ON CONFLICT (name) DO NOTHING RETURNING id",
				   {id, name, row->pgName});
	if (got.status() == PGRES_TUPLES_OK && PQntuples(got.r) == 1) {
	    std::string reader = quoteIdent(work, roleName(row->pgName, false));
	    std::string writer = quoteIdent(work, roleName(row->pgName, true));
	    // Roles that can log in and nothing else: no other role's
	    // rights to take on.  The server's own role joins them, which
	    // is what lets it set the default rights of the writer's tables.
	    std::string sql = "SELECT pg_advisory_lock(" + std::to_string(rowLock) + ", " + id + ");"
			      " CREATE ROLE " + reader + " LOGIN NOINHERIT;"
			      " CREATE ROLE " + writer + " LOGIN NOINHERIT;"
			      " GRANT " + reader + ", " + writer + " TO " + quoteIdent(work, adminRole)
			      + "; COMMIT";
	    ResultPtr made(PQexec(work, sql.c_str()));
	    if (made.ok()) {
		return true;
	    }
	    *err = resultError(work, made.r);
	    PQclear(PQexec(work, "ROLLBACK"));
	    return false;
	}
	std::string why = got.status() == PGRES_TUPLES_OK ? "" : resultError(work, got.r);
	PQclear(PQexec(work, "ROLLBACK"));
	if (!why.empty()) {
	    *err = why;
	    return false;
	}
	// The name is taken, or (made by someone else) the PostgreSQL name.
	ResultPtr old = execParams(work, "SELECT id, state FROM " + cat + ".databases WHERE name = $1",
				   {name});
	if (old.status() != PGRES_TUPLES_OK) {
	    *err = resultError(work, old.r);
	    return false;
	}
	if (PQntuples(old.r) == 0) {
	    *err = "PostgreSQL has a database " + row->pgName + " already, not made by this server";
	    return false;
	}
	if (strcmp(PQgetvalue(old.r, 0, 1), "ready") == 0 || attempt > 0
		|| !clearAway(work, atol(PQgetvalue(old.r, 0, 0)))) {
	    *err = reasonText(REASON_DATABASE_EXISTS, name);
	    return false;
	}
    }
    *err = reasonText(REASON_DATABASE_EXISTS, name);
    return false;
}

// PgBackend::makeDatabase --
//	Makes the PostgreSQL database of a reserved row, closed to everyone
//	until only its two roles (and its owner, the server's role) may
//	connect to it; the writer alone may make temporary tables.
bool
PgBackend::makeDatabase(PGconn *work, const CatalogRow &row, std::string *err)
{
    std::string db = quoteIdent(work, row.pgName);
    std::string reader = quoteIdent(work, roleName(row.pgName, false));
    std::string writer = quoteIdent(work, roleName(row.pgName, true));
    // CREATE DATABASE can't run in a transaction block: made first, and
    // a failure after it is undone by unmake.
    ResultPtr made(PQexec(work, ("CREATE DATABASE " + db + createOptions).c_str()));
    if (!made.ok()) {
	*err = resultError(work, made.r);
	return false;
    }
    std::string sql = "BEGIN; REVOKE ALL ON DATABASE " + db + " FROM PUBLIC;"
		      " GRANT CONNECT ON DATABASE " + db + " TO " + reader + ", " + writer + ";"
		      " GRANT TEMPORARY ON DATABASE " + db + " TO " + writer + ";"
		      " ALTER DATABASE " + db + " ALLOW_CONNECTIONS true; COMMIT";
    ResultPtr opened(PQexec(work, sql.c_str()));
    if (!opened.ok()) {
	*err = resultError(work, opened.r);
	PQclear(PQexec(work, "ROLLBACK"));
	return false;
    }
    return true;
}

// PgBackend::fill --
//	Inside the new database, in one transaction: the rights of its
//	schema public (the writer uses and creates in it, the reader reads
//	what the writer makes; no one else is let in) and, for a load, the
//	statements of script, run by the writing role, so that its tables
//	are the writer's and readable by the reader, as if a client had
//	made them.
bool
PgBackend::fill(const CatalogRow &row, const std::string *script, const std::string &file,
		std::string *err)
{
    std::string why;
    ConnPtr conn(connectAs("", row.pgName, "", &why));
    if (conn.c == nullptr) {
	*err = why;
	return false;
    }
    PQsetNoticeProcessor(conn.c, [](void *, const char *) {}, nullptr);
    std::string reader = quoteIdent(conn.c, roleName(row.pgName, false));
    std::string writer = quoteIdent(conn.c, roleName(row.pgName, true));
    std::string sql = "BEGIN; REVOKE ALL ON SCHEMA public FROM PUBLIC;"
		      " GRANT USAGE ON SCHEMA public TO " + reader + ", " + writer + ";"
		      " GRANT CREATE ON SCHEMA public TO " + writer + ";"
		      " ALTER DEFAULT PRIVILEGES FOR ROLE " + writer + " IN SCHEMA public"
		      " GRANT SELECT ON TABLES TO " + reader + ";"
		      " ALTER DEFAULT PRIVILEGES FOR ROLE " + writer + " IN SCHEMA public"
		      " GRANT SELECT ON SEQUENCES TO " + reader + ";"
		      // The DDL count: read by both roles, raised by the writer
		      // only through the function, which can do nothing else.
		      " CREATE SCHEMA msqlgate; REVOKE ALL ON SCHEMA msqlgate FROM PUBLIC;"
		      " CREATE TABLE msqlgate.ddl (n bigint NOT NULL); INSERT INTO msqlgate.ddl VALUES (0);"
		      " CREATE FUNCTION msqlgate.ddl_done() RETURNS void LANGUAGE sql SECURITY DEFINER"
		      " SET search_path = pg_catalog AS 'UPDATE msqlgate.ddl SET n = n + 1';"
		      " REVOKE ALL ON FUNCTION msqlgate.ddl_done() FROM PUBLIC;"
		      " GRANT USAGE ON SCHEMA msqlgate TO " + reader + ", " + writer + ";"
		      " GRANT SELECT ON msqlgate.ddl TO " + reader + ", " + writer + ";"
		      " GRANT EXECUTE ON FUNCTION msqlgate.ddl_done() TO " + writer + ";";
    if (script != nullptr) {
	sql += " SET LOCAL ROLE " + writer + "; SET LOCAL search_path TO public";
    }
    ResultPtr set(PQexec(conn.c, sql.c_str()));
    if (!set.ok()) {
	*err = resultError(conn.c, set.r);
	return false;
    }
    int n = 0;
    for (const std::string &stmt : script ? splitStatements(*script) : std::vector<std::string>()) {
	n++;
	// Literals are read as in a query, backslashes and all.
	ResultPtr r(PQexec(conn.c, rewriteColumnTypes(translateLiterals(stmt), DIALECT_POSTGRESQL).c_str()));
	if (!r.ok()) {
	    *err = file + ": statement " + std::to_string(n) + ": " + resultError(conn.c, r.r);
	    return false;
	}
    }
    ResultPtr done(PQexec(conn.c, "COMMIT"));
    if (!done.ok()) {
	*err = (script ? file + ": " : "") + resultError(conn.c, done.r);
	return false;
    }
    return true;
}

// PgBackend::unmake --
//	Removes what belongs to a catalog row, the row's lock held on work:
//	its PostgreSQL database (closed to new connections first; one made
//	by another role under that name is left alone), its two roles and
//	the row.  *kept says whether the database is still there.
bool
PgBackend::unmake(PGconn *work, const CatalogRow &row, bool *kept, std::string *err)
{
    *kept = false;
    ResultPtr ours = execParams(work, "SELECT d.datdba = r.oid FROM pg_database d, pg_roles r"
				" WHERE d.datname = $1 AND r.rolname = current_user", {row.pgName});
    if (ours.status() != PGRES_TUPLES_OK) {
	*err = resultError(work, ours.r);
	*kept = true;
	return false;
    }
    std::string db = quoteIdent(work, row.pgName);
    if (PQntuples(ours.r) == 1 && PQgetvalue(ours.r, 0, 0)[0] == 't') {
	PQclear(PQexec(work, ("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false").c_str()));
	ResultPtr gone(PQexec(work, ("DROP DATABASE " + db).c_str()));
	if (!gone.ok()) {
	    *err = sqlState(gone.r) == SQLSTATE_IN_USE ? inUseText : resultError(work, gone.r);
	    *kept = true;
	    return false;
	}
    }
    std::string sql = "DROP ROLE IF EXISTS " + quoteIdent(work, roleName(row.pgName, false)) + ", "
		      + quoteIdent(work, roleName(row.pgName, true)) + ";"
		      " DELETE FROM " + quoteIdent(work, catalogSchema) + ".databases WHERE id = "
		      + std::to_string(row.id);
    ResultPtr r(PQexec(work, sql.c_str()));
    if (!r.ok()) {
	*err = resultError(work, r.r);
	return false;
    }
    return true;
}

// PgBackend::clearAway --
//	Removes catalog row id if it is still a create or a drop that was
//	cut short: one whose lock no one holds (a server that dies lets go
//	of its locks).  Whether the row is gone.
bool
PgBackend::clearAway(PGconn *work, long id)
{
    std::string key = std::to_string(rowLock) + ", " + std::to_string(id);
    ResultPtr locked(PQexec(work, ("SELECT pg_try_advisory_lock(" + key + ")").c_str()));
    if (locked.status() != PGRES_TUPLES_OK || PQgetvalue(locked.r, 0, 0)[0] != 't') {
	return false;
    }
    // Read again under the lock: the create may have finished meanwhile.
    ResultPtr r = execParams(work, "SELECT name, pgname, state FROM " + quoteIdent(work, catalogSchema)
			     + ".databases WHERE id = $1", {std::to_string(id)});
    bool gone = r.status() == PGRES_TUPLES_OK && PQntuples(r.r) == 0;
    if (r.status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1
	    && strcmp(PQgetvalue(r.r, 0, 2), "ready") != 0) {
	CatalogRow row{id, PQgetvalue(r.r, 0, 0), PQgetvalue(r.r, 0, 1)};
	std::string state = PQgetvalue(r.r, 0, 2), err;
	bool kept;
	gone = unmake(work, row, &kept, &err);
	if (gone) {
	    logLine("PostgreSQL: cleared away database %s, left %s", row.name.c_str(),
		    state == "creating" ? "half made" : "half dropped");
	} else {
	    logLine("PostgreSQL: can't clear away database %s, left %s: %s", row.name.c_str(),
		    state == "creating" ? "half made" : "half dropped", err.c_str());
	}
    }
    PQclear(PQexec(work, ("SELECT pg_advisory_unlock(" + key + ")").c_str()));
    return gone;
}

// PgBackend::sweep --
//	Clears away every create and drop that a server cut short.
void
PgBackend::sweep(PGconn *work)
{
    ResultPtr r(PQexec(work, ("SELECT id FROM " + quoteIdent(work, catalogSchema)
			      + ".databases WHERE state <> 'ready'").c_str()));
    for (int i = 0; r.status() == PGRES_TUPLES_OK && i < PQntuples(r.r); i++) {
	clearAway(work, atol(PQgetvalue(r.r, i, 0)));
    }
}

// PgBackend::make --
//	Creates database name, and for a load runs script (read from file)
//	in it.  CREATE DATABASE runs outside any transaction, so the steps
//	are ordered to leave nothing behind: the catalog row (marked as
//	being created) and the roles come first, in one transaction; then
//	the database; it is marked ready last.  A failure in between
//	removes what was made; a server killed in between leaves a row that
//	the next start (or a create of the same name) clears away.  On its
//	own connection, which holds the row's lock while it works: the
//	administrative one serves the other clients meanwhile.
bool
PgBackend::make(const std::string &name, const std::string *script, const std::string &file,
		std::string *err)
{
    std::string why;
    ConnPtr work(connectAs("", "", "", &why));
    CatalogRow row;
    if (work.c == nullptr || !reserve(work.c, name, &row, &why)) {
	*err = why.rfind("Database ", 0) == 0 ? why : "Can't create database " + name + ": " + why;
	return false;
    }
    if (makeDatabase(work.c, row, &why) && fill(row, script, file, &why)) {
	ResultPtr ready = execParams(work.c, "UPDATE " + quoteIdent(work.c, catalogSchema)
				     + ".databases SET state = 'ready' WHERE id = $1",
				     {std::to_string(row.id)});
	if (ready.ok()) {
	    return true;
	}
	why = resultError(work.c, ready.r);
    }
    *err = script != nullptr && why.rfind(file + ":", 0) == 0
	   ? why : "Can't create database " + name + ": " + why;
    std::string left;
    bool kept;
    if (!unmake(work.c, row, &kept, &left)) {
	logLine("PostgreSQL: can't remove the half-made database %s (the next start will): %s",
		name.c_str(), left.c_str());
    }
    return false;
}

bool
PgBackend::create(const std::string &name, std::string *err)
{
    return make(name, nullptr, "", err);
}

bool
PgBackend::drop(const std::string &name, std::string *err)
{
    std::string why;
    ConnPtr work(connectAs("", "", "", &why));
    if (work.c == nullptr) {
	*err = "Can't drop database " + name + ": " + why;
	return false;
    }
    CatalogRow row;
    {
	// Marked as being dropped before adminMutex goes: no open of this
	// server finds it after.
	std::lock_guard<std::mutex> lock(adminMutex);
	long found = lookup(name, &row, err);
	if (found <= 0) {
	    if (found == 0) {
		*err = reasonText(REASON_DATABASE_MISSING, name);
	    }
	    return false;
	}
	{
	    std::lock_guard<std::mutex> sl(sessionsMutex);
	    if (inUse.count(name) != 0) {
		*err = reasonText(REASON_DATABASE_IN_USE, name);
		return false;
	    }
	}
	std::string id = std::to_string(row.id);
	ResultPtr locked(PQexec(work.c, ("SELECT pg_advisory_lock(" + std::to_string(rowLock) + ", "
					 + id + ")").c_str()));
	ResultPtr marked = execParams(work.c, "UPDATE " + quoteIdent(work.c, catalogSchema)
				      + ".databases SET state = 'dropping' WHERE id = $1 AND state = 'ready'",
				      {id});
	if (!locked.ok() || !marked.ok()) {
	    *err = "Can't drop database " + name + ": " + resultError(work.c, (locked.ok() ? marked : locked).r);
	    return false;
	}
	if (atoi(PQcmdTuples(marked.r)) != 1) {
	    *err = reasonText(REASON_DATABASE_MISSING, name);
	    return false;
	}
    }
    bool kept;
    if (unmake(work.c, row, &kept, &why)) {
	return true;
    }
    if (kept) {
	// The database is whole (a connection of another server on it,
	// say): it is served again.
	PQclear(PQexec(work.c, ("ALTER DATABASE " + quoteIdent(work.c, row.pgName)
				+ " ALLOW_CONNECTIONS true").c_str()));
	execParams(work.c, "UPDATE " + quoteIdent(work.c, catalogSchema)
		   + ".databases SET state = 'ready' WHERE id = $1", {std::to_string(row.id)});
	*err = why == inUseText ? reasonText(REASON_DATABASE_IN_USE, name)
				: "Can't drop database " + name + ": " + why;
    } else {
	*err = "Can't drop database " + name + ": " + why + " (the next start clears it away)";
    }
    return false;
}

// PgBackend::load --
//	Creates database name from the statements of file, all in one
//	transaction: a failed load leaves nothing behind.
bool
PgBackend::load(const std::string &name, const std::string &file, std::string *err)
{
    std::string text;
    if (!readWholeFile(file, &text, err)) {
	return false;
    }
    return make(name, &text, file, err);
}

BackendSession *
PgBackend::open(const EngineClient *c, const std::string &name, std::string *err)
{
    CatalogRow row;
    {
	std::lock_guard<std::mutex> lock(adminMutex);
	if (lookup(name, &row, err) <= 0) {
	    return nullptr;
	}
	std::lock_guard<std::mutex> sl(sessionsMutex);
	inUse[name]++;
    }
    auto s = std::make_unique<PgSession>(c, name, row.pgName);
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

// noticeReceived --
//	libpq's notice receiver for a session: PostgreSQL's word that it is
//	ending the session comes as one when the session is idle.
static void
noticeReceived(void *arg, const PGresult *r)
{
    static_cast<PgSession *>(arg)->noticed(r);
}

// PgSession::noticed --
//	Remembers why PostgreSQL ends the session (a terminated backend, a
//	crash of another one, a shutdown), if that is what the notice says;
//	other notices are no part of a reply.
void
PgSession::noticed(const PGresult *r)
{
    if (sessionEnded(r)) {
	const char *m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
	endedBy = m ? m : "the session was ended";
    }
}

// PgSession::sessionEnded --
//	Whether a message from PostgreSQL says that it ends the session.
bool
PgSession::sessionEnded(const PGresult *r)
{
    const char *severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    std::string state = sqlState(r);
    return (severity != nullptr && (strcmp(severity, "FATAL") == 0 || strcmp(severity, "PANIC") == 0))
	   || state.rfind("57P", 0) == 0;
}

// PgSession::connect --
//	Logs in as the role of the client's grant, with the settings every
//	session has (fixedSettings, and the connection's own: its schema,
//	its encoding, read-only for a reader, the statement time-out, which
//	PostgreSQL then enforces too).  A session whose settings came out
//	otherwise (a default planted on the role, a database in another
//	encoding) is made anew.
bool
PgSession::connect(std::string *err)
{
    writer = (c->access & ACCESS_WRITE) != 0;
    if (encoding.empty()) {
	encoding = defaultEncoding;
    }
    // A reader's session is a standby's, while one answers.
    node = -1;
    factsPrepared = false;
    prepared.clear();
    for (size_t i = 0; !writer && conn == nullptr && i < standbys.size(); i++) {
	unsigned turn;
	int k = pickStandby(&turn);
	if (k < 0) {
	    break;
	}
	std::string why;
	conn = openLink(k, turn, &why);
	node = conn != nullptr ? k : -1;
    }
    if (conn == nullptr) {
	conn = openLink(-1, 0, err);
	if (conn == nullptr) {
	    return false;
	}
    }
    endedBy.clear();
    PQsetNoticeReceiver(conn, noticeReceived, this);
    txnOpen = false;
    tableCache.clear();
    factsCount.clear();
    ddlInTxn = false;
    {
	ResultPtr r(PQexec(conn, "SELECT pg_catalog.to_regclass('msqlgate.ddl') IS NOT NULL"));
	hasCount = r.status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQgetvalue(r.r, 0, 0)[0] == 't';
    }
    listen();
    std::lock_guard<std::mutex> lock(cancelMutex);
    canceller = PQgetCancel(conn);
    pgEngine()->enlist(this);
    return true;
}

// PgSession::openLink --
//	A connection for the session, on the primary (k -1) or on standby k
//	(its hosts tried from the turn-th on): logged in as the role of the
//	client's grant, a standby's as the reading role always, with the
//	settings every session has (fixedSettings, and the connection's own:
//	its schema, its encoding, read-only for a reader, the statement
//	time-out, which PostgreSQL then enforces too).  A session whose
//	settings came out otherwise (a default planted on the role, a
//	database in another encoding) is made anew.  A standby that does
//	not answer as one is left out.
PGconn *
PgSession::openLink(int k, unsigned turn, std::string *err)
{
    bool write = writer && k < 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int attempt = 1;; attempt++) {
	// The database's tables are in its schema public.
	std::string options = "-c search_path=public" + optionWord("client_encoding", encoding)
			      + optionWord("default_transaction_read_only", write ? "off" : "on")
			      + optionWord("statement_timeout",
					   std::to_string(std::max(0, gateConfig.statementTimeoutMs)))
			      + fixedOptions;
	PGconn *link = k < 0 ? connectAs(PgBackend::roleName(pgName, write), pgName, options, err)
			     : connectAs(PgBackend::roleName(pgName, false), pgName, options, err,
					 standbys[(size_t) k]->params, turn);
	if (link == nullptr) {
	    // One that answered (it lacks a database just made, say) is
	    // there, only not for this session yet.
	    if (err->find("FATAL:") == std::string::npos
		    || err->find("the database system is") != std::string::npos) {
		markDown(k, *err);
	    }
	    return nullptr;
	}
	const char *hot = PQparameterStatus(link, "in_hot_standby");
	if (k >= 0 && (hot == nullptr || strcmp(hot, "on") != 0)) {
	    PQfinish(link);
	    *err = "not a hot standby";
	    markDown(k, *err);
	    return nullptr;
	}
	std::swap(conn, link);
	std::string fault = sessionFault();
	std::swap(conn, link);
	if (fault.empty()) {
	    markUp(k);
	    return link;
	}
	bool lost = PQstatus(link) != CONNECTION_OK;
	PQfinish(link);
	if (lost && std::chrono::steady_clock::now() < giveUp && !shuttingDown) {
	    // Ended as soon as it was made: PostgreSQL restarts.
	    usleep(100000);
	    attempt--;
	} else if (attempt == 3 || lost || k >= 0) {
	    // A standby can't have a role's defaults removed: the primary
	    // serves until they are.
	    *err = fault;
	    return nullptr;
	}
    }
}

// PgSession::auxReady --
//	The second connection, on a standby or on the primary, made if
//	there is none of that kind that still answers.
bool
PgSession::auxReady(bool standby)
{
    if (aux != nullptr && (auxNode >= 0) == standby && connectionLive(aux)) {
	const char *hot = PQparameterStatus(aux, "in_hot_standby");
	if (!standby || (hot != nullptr && strcmp(hot, "on") == 0)) {
	    return true;
	}
	markDown(auxNode, "promoted");
    }
    closeAux();
    std::string why;
    for (size_t i = 0; standby && aux == nullptr && i < standbys.size(); i++) {
	unsigned turn;
	int k = pickStandby(&turn);
	if (k < 0) {
	    break;
	}
	aux = openLink(k, turn, &why);
	auxNode = k;
    }
    if (!standby) {
	aux = openLink(-1, 0, &why);
	auxNode = -1;
    }
    if (aux == nullptr) {
	return false;
    }
    auxFactsPrepared = false;
    auxPrepared.clear();
    std::lock_guard<std::mutex> lock(cancelMutex);
    auxCanceller = PQgetCancel(aux);
    return true;
}

void
PgSession::closeAux()
{
    {
	std::lock_guard<std::mutex> lock(cancelMutex);
	PQfreeCancel(auxCanceller);
	auxCanceller = nullptr;
    }
    PQfinish(aux);
    aux = nullptr;
    auxNode = -1;
    auxFactsPrepared = false;
    auxPrepared.clear();
}

// PgSession::swapLinks --
//	Makes the second connection the one statements run on, or back.
void
PgSession::swapLinks()
{
    std::lock_guard<std::mutex> lock(cancelMutex);
    std::swap(conn, aux);
    std::swap(canceller, auxCanceller);
    std::swap(node, auxNode);
    std::swap(factsPrepared, auxFactsPrepared);
    std::swap(prepared, auxPrepared);
}

// PgSession::listen --
//	Listens for other sessions' changes of table definitions, on the
//	primary only: a standby can't listen, and its readers' facts are
//	checked by their stamps.
void
PgSession::listen()
{
    listenConn = nullptr;
    if (conn != nullptr && node < 0
	    && exec((std::string("LISTEN ") + FACTS_CHANNEL).c_str())) {
	listenConn = conn;
    }
}

// PgSession::heardChange --
//	Whether notifications came in on a connection: any of them (a
//	writer may notify on the channel too) drops the kept facts, which
//	costs only their reading anew.
bool
PgSession::heardChange(PGconn *link)
{
    bool heard = false;
    for (PGnotify *n; link != nullptr && (n = PQnotifies(link)) != nullptr;) {
	PQfreemem(n);
	heard = true;
    }
    return heard;
}

// PgSession::prepareFacts --
//	Whether the check of kept facts is prepared on the connection,
//	preparing it if not.
bool
PgSession::prepareFacts()
{
    if (!factsPrepared) {
	ResultPtr r(PQprepare(conn, OUR_FACTS, (std::string("SELECT c.oid, ") + FACTS_STAMP
		    + " FROM pg_catalog.pg_class c WHERE c.oid = ANY ($1::pg_catalog.oid[])").c_str(),
		    1, nullptr));
	factsPrepared = r.ok();
	if (!factsPrepared) {
	    // One of the client's holds the name: deallocated, then made anew.
	    PQclear(PQexec(conn, (std::string("DEALLOCATE ") + OUR_FACTS).c_str()));
	}
    }
    return factsPrepared;
}

// The most statements the server prepares on one connection: each holds
// its plan in the PostgreSQL session's memory.
static const size_t maxPrepared = 64;

// preparedKey --
//	What tells a statement the server prepared from another.
static std::string
preparedKey(const std::string &text, const std::vector<Oid> &types)
{
    std::string key = text;
    for (Oid t : types) {
	key += '\n' + std::to_string(t);
    }
    return key;
}

// PgSession::preparedName --
//	The name of the statement text (with parameters of the given types)
//	prepared on conn, preparing it first if need be; "" when it can't
//	be.  Only outside a transaction: a text PostgreSQL refuses must not
//	take the client's transaction with it.  A text that fails (a table
//	not made yet) is tried again next time.
std::string
PgSession::preparedName(const std::string &text, const std::vector<Oid> &types)
{
    std::string key = preparedKey(text, types);
    auto it = prepared.find(key);
    if (it != prepared.end()) {
	return it->second;
    }
    if (prepared.size() >= maxPrepared || PQtransactionStatus(conn) != PQTRANS_IDLE) {
	return "";
    }
    // A client may have taken a name of ours: the next one is tried the
    // next time.
    std::string name = "msqlgate_p" + std::to_string(++preparedSerial);
    ResultPtr r(PQprepare(conn, name.c_str(), text.c_str(), (int) types.size(), types.data()));
    if (!r.ok()) {
	return "";
    }
    prepared[key] = name;
    return name;
}

// PgSession::forgetPrepared --
//	Drops a statement prepared on conn that failed as only a prepared
//	one can (gone, or its result changed shape with the table's DDL).
void
PgSession::forgetPrepared(const std::string &text, const std::vector<Oid> &types)
{
    auto it = prepared.find(preparedKey(text, types));
    if (it == prepared.end()) {
	return;
    }
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) {
	exec(("DEALLOCATE " + it->second).c_str());
    }
    prepared.erase(it);
}

// PgSession::caughtUp --
//	Whether standby connection s has replayed the writer's last commit,
//	asked as a statement of its own before the read (a read that asked
//	too could run on a snapshot older than its answer), within
//	--standby-wait.
bool
PgSession::caughtUp(PGconn *s)
{
    if (lastPosition.empty()) {
	return true;
    }
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(standbyWaitMs);
    for (useconds_t pause = 100;; pause = std::min<useconds_t>(pause * 2, 5000)) {
	ResultPtr r = execParams(s, "SELECT pg_catalog.pg_last_wal_replay_lsn() >= $1::pg_lsn",
				 {lastPosition});
	if (r.status() != PGRES_TUPLES_OK || PQntuples(r.r) != 1) {
	    return false;
	}
	if (PQgetvalue(r.r, 0, 0)[0] == 't') {
	    return true;
	}
	if (std::chrono::steady_clock::now() >= giveUp || shuttingDown) {
	    return false;
	}
	usleep(pause);
    }
}

// PgSession::sessionFault --
//	"" when the new session has the settings it was started with, else
//	what is wrong.  Defaults a client gave its role earlier are removed
//	here, before the session is used: a role may always change its own.
std::string
PgSession::sessionFault()
{
    const char *server = PQparameterStatus(conn, "server_encoding");
    if (server != nullptr && encoding != server && strcmp(server, "SQL_ASCII") != 0) {
	encoding = server;
	return std::string("the database's encoding is ") + server;
    }
    ResultPtr r(PQexec(conn, "SELECT count(*) FROM pg_catalog.pg_settings"
			     " WHERE source IN ('user', 'database user')"));
    if (r.status() != PGRES_TUPLES_OK) {
	return "can't read the session's settings: " + resultError(conn, r.r);
    }
    bool tainted = atol(PQgetvalue(r.r, 0, 0)) > 0;
    if (roleSettings() != 0) {
	clearRoleSettings();
    }
    return tainted ? "the role has defaults of its own" : "";
}

// PgSession::roleSettings --
//	How many defaults the session's role has (-1: unknown).
int
PgSession::roleSettings()
{
    ResultPtr r(PQexec(conn, "SELECT count(*) FROM pg_catalog.pg_db_role_setting"
			     " WHERE setrole = (SELECT oid FROM pg_catalog.pg_roles"
			     " WHERE rolname = session_user)"));
    return r.status() == PGRES_TUPLES_OK ? atoi(PQgetvalue(r.r, 0, 0)) : -1;
}

// PgSession::clearRoleSettings --
//	Removes the defaults of the session's role, in the client's
//	transaction if one is open.
void
PgSession::clearRoleSettings()
{
    bool own = PQtransactionStatus(conn) == PQTRANS_IDLE;
    std::string sql = std::string(own ? "BEGIN READ WRITE; " : "")
		      + "ALTER ROLE SESSION_USER RESET ALL; ALTER ROLE SESSION_USER IN DATABASE "
		      + quoteIdent(conn, PQdb(conn)) + " RESET ALL" + (own ? "; COMMIT" : "");
    ResultPtr r(PQexec(conn, sql.c_str()));
    if (!r.ok()) {
	logLine("%s: can't remove the defaults of role %s: %s", name.c_str(), PQuser(conn),
		resultError(conn, r.r).c_str());
	if (own && PQtransactionStatus(conn) != PQTRANS_IDLE) {
	    exec("ROLLBACK");
	}
    }
}

void
PgSession::disconnect()
{
    closeAux();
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
    listenConn = nullptr;
    tableCache.clear();
    prepared.clear();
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
	return reasonText(REASON_WRITE_DENIED, name);
    }
    std::string message = resultError(conn, r);
    // A cancel from outside (a stop) is named by the watch too.
    if ((watch.stopped() || state == SQLSTATE_CANCELED) && watch.mustStop()) {
	return watch.stopText();
    }
    // PostgreSQL's own statement timeout, which stands behind the watch.
    if (state == SQLSTATE_CANCELED && message.find("statement timeout") != std::string::npos) {
	return timeoutText();
    }
    if (message.rfind("cannot insert multiple commands", 0) == 0) {
	return reasonText(REASON_ONE_STATEMENT);
    }
    return message;
}

// PgSession::waitResult --
//	The next result of the running statement, waiting for it while
//	watching the client's socket (a client that hangs up takes its
//	statement with it), the statement's deadline and a stop.  Null when
//	the statement has no more results.
PGresult *
PgSession::waitResult()
{
    while (PQisBusy(conn)) {
	if (!watch.stopped() && watch.mustStop()) {
	    cancel();
	}
	struct pollfd p[2] = {{PQsocket(conn), POLLIN, 0}, watch.clientPoll()};
	int rc = poll(p, 2, watch.waitMs(100));
	if (rc < 0 && errno != EINTR) {
	    break;
	}
	if (!watch.stopped() && watch.sawHangUp(p[1].revents)) {
	    cancel();
	}
	if (!PQconsumeInput(conn)) {
	    break;
	}
    }
    return PQgetResult(conn);
}

// The server's own statements around a client's.
static const char *const OUR_SAVEPOINT = "SAVEPOINT msqlgate_statement";
static const char *const OUR_ROLLBACK_TO = "ROLLBACK TO SAVEPOINT msqlgate_statement";
static const char *const OUR_RELEASE = "RELEASE SAVEPOINT msqlgate_statement";
// Session advisory locks outlive every rollback.
static const char *const OUR_UNLOCK = "SELECT pg_catalog.pg_advisory_unlock_all()";
// Where the WAL is on disk: past every commit that has completed.  (The
// insert position may stand far ahead, in other sessions' WAL.)
static const char *const OUR_POSITION = "SELECT pg_catalog.pg_current_wal_flush_lsn()";

// PgSession::ownResults --
//	Takes the results of one of the server's own statements.
void
PgSession::ownResults(Outcome *o)
{
    PGresult *r;
    while ((r = waitResult()) != nullptr) {
	ResultPtr res(r);
	if (!res.ok() && o->ourOk) {
	    o->ourOk = false;
	    o->ourError = res.status() == PGRES_PIPELINE_ABORTED ? "not run" : resultError(conn, r);
	}
    }
    if (PQstatus(conn) != CONNECTION_OK) {
	o->lost = true;
    }
}

// PgSession::syncResult --
//	Takes the result of a sync point.
void
PgSession::syncResult(Outcome *o)
{
    ResultPtr res(o->lost ? nullptr : waitResult());
    if (res.r == nullptr || res.status() != PGRES_PIPELINE_SYNC) {
	// Nothing else can come here on a connection that works.
	o->lost = true;
    }
}

// The rows of a result, as they stream: each column's kind and the
// values handed to the sink, reals and truth values converted.
struct RowStream {
    int ncol = 0;
    std::vector<ValueKind> kinds;
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<char> converted;          // reals' texts, REAL_TEXT_SIZE each
};

// startColumns --
//	Sets up the columns of the first result with rows: their field
//	descriptions (names as the client wrote them where the select's text
//	says), their origins for the table facts, and how each value is
//	converted.
static void
startColumns(const PGresult *r, const std::string &sql, RowStream *rs, Outcome *o)
{
    rs->ncol = PQnfields(r);
    size_t n = (size_t) rs->ncol;
    std::vector<std::string> names = selectNames(sql);
    if (names.size() != n) {
	names.assign(n, "");
    }
    for (int i = 0; i < rs->ncol; i++) {
	Oid type = PQftype(r, i);
	WireType wt = wireType(type, PQfmod(r, i));
	const std::string &name = names[(size_t) i];
	o->fields.push_back({"", name.empty() ? PQfname(r, i) : name, wt.type, wt.length, false, false});
	o->origins.emplace_back(PQftable(r, i), PQftablecol(r, i));
	rs->kinds.push_back(valueKind(type));
    }
    rs->values.resize(n);
    rs->lengths.resize(n);
    rs->converted.resize(n * REAL_TEXT_SIZE);
}

// convertRow --
//	The values of a single-row result as the protocol writes them.
static void
convertRow(const PGresult *r, RowStream *rs)
{
    for (int i = 0; i < rs->ncol; i++) {
	size_t k = (size_t) i;
	if (PQgetisnull(r, 0, i)) {
	    rs->values[k] = nullptr;
	    continue;
	}
	const char *v = PQgetvalue(r, 0, i);
	int len = PQgetlength(r, 0, i);
	if (rs->kinds[k] == VALUE_TRUTH) {
	    v = v[0] == 't' ? "1" : "0";
	    len = 1;
	} else if (rs->kinds[k] == VALUE_REAL || rs->kinds[k] == VALUE_FLOAT) {
	    char *buf = &rs->converted[k * REAL_TEXT_SIZE];
	    int as = rs->kinds[k] == VALUE_FLOAT ? floatTextTo(v, len, buf) : -1;
	    len = as >= 0 ? as : (int) realTextTo(strtod(v, nullptr), buf);
	    v = buf;
	}
	rs->values[k] = v;
	rs->lengths[k] = len;
    }
}

// PgSession::sendWrapped --
//	Sends one statement in a pipeline, with the server's own around it.
//	Returns false if the connection can't take it.
bool
PgSession::sendWrapped(const std::string &sql, const Wrapping &w)
{
    // The extended protocol takes exactly one statement.
    bool sent = PQenterPipelineMode(conn) == 1;
    for (const char *q : w.before) {
	sent = sent && PQsendQueryParams(conn, q, 0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (!w.boundName.empty()) {
	std::vector<const char *> values;
	for (const std::string &v : w.boundValues) {
	    values.push_back(v.c_str());
	}
	sent = sent && PQsendQueryPrepared(conn, w.boundName.c_str(), (int) values.size(),
					   values.data(), nullptr, nullptr, 0);
    } else {
	sent = sent && PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (w.syncAfter) {
	sent = sent && PQpipelineSync(conn);
    }
    for (size_t i = 0; i < w.after.size(); i++) {
	const char *name = i < w.afterNames.size() ? w.afterNames[i].c_str() : "";
	sent = sent && (*name == '\0'
			? PQsendQueryParams(conn, w.after[i], 0, nullptr, nullptr, nullptr, nullptr, 0)
			: PQsendQueryPrepared(conn, name, 0, nullptr, nullptr, nullptr, 0));
    }
    auto sendCount = [&]() {
	sent = sent && (w.countName.empty()
			? PQsendQueryParams(conn, w.countText, 0, nullptr, nullptr, nullptr, nullptr, 0)
			: PQsendQueryPrepared(conn, w.countName.c_str(), 0, nullptr, nullptr, nullptr, 0));
    };
    if (w.countInTxn) {
	sendCount();
    }
    if (w.readPosition || !w.factsCheck.empty() || w.countCheck) {
	sent = sent && PQpipelineSync(conn);
    }
    if (w.readPosition) {
	sent = sent && PQsendQueryParams(conn, OUR_POSITION, 0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (w.countCheck) {
	sendCount();
    }
    if (!w.factsCheck.empty()) {
	// Guarded as a client's statement is: a client may have put a
	// statement of its own under the prepared one's name.
	const char *oids[1] = {w.factsCheck.c_str()};
	sent = sent && PQsendQueryPrepared(conn, OUR_FACTS, 1, oids, nullptr, nullptr, 0);
	for (const char *q : {"RESET ALL", OUR_UNLOCK}) {
	    sent = sent && PQsendQueryParams(conn, q, 0, nullptr, nullptr, nullptr, nullptr, 0);
	}
    }
    return sent && PQpipelineSync(conn);
}

// PgSession::takeResult --
//	Takes one result of the client's statement other than a row: its
//	end, its command tag, its error, or a COPY, which is refused.
void
PgSession::takeResult(PGresult *r, Outcome *o)
{
    switch (PQresultStatus(r)) {
    case PGRES_TUPLES_OK:
	// The field descriptions go once the statement is over: what they
	// need from the catalog can't be asked while it runs.
	o->rowsDone = true;
	o->stmtOk = true;
	o->tag = PQcmdStatus(r);
	break;
    case PGRES_COMMAND_OK:
	o->tag = PQcmdStatus(r);
	o->changed = atoll(PQcmdTuples(r));
	o->stmtOk = true;
	break;
    case PGRES_EMPTY_QUERY:
	o->error = reasonText(REASON_EMPTY_QUERY);
	break;
    case PGRES_COPY_OUT: {
	char *buf;
	while (PQgetCopyData(conn, &buf, 0) > 0) {
	    PQfreemem(buf);
	}
	o->error = "COPY is not part of this protocol: use select and insert";
	break;
    }
    case PGRES_COPY_IN:
	PQputCopyEnd(conn, "COPY is not part of this protocol");
	o->error = "COPY is not part of this protocol: use select and insert";
	break;
    case PGRES_PIPELINE_ABORTED:
	o->error = "Can't run the statement: " + o->ourError;
	break;
    default:
	if (PQstatus(conn) != CONNECTION_OK || sessionEnded(r)) {
	    if (PQstatus(conn) == CONNECTION_OK) {
		endedBy = resultError(conn, r);
	    }
	    o->lost = true;
	} else if (o->error.empty()) {
	    o->error = errorText(r);
	    o->sqlstate = sqlState(r);
	}
	break;
    }
}

// PgSession::streamRows --
//	Takes the results of the client's statement, handing its rows to the
//	sink as they arrive.
void
PgSession::streamRows(const std::string &sql, ResultSink &sink, Outcome *o)
{
    RowStream rs;
    bool started = false;
    PGresult *r;
    PQsetSingleRowMode(conn);
    while (!o->lost && (r = waitResult()) != nullptr) {
	ResultPtr res(r);
	ExecStatusType st = res.status();
	if (o->sinkDone) {
	    continue;
	}
	if ((st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) && !started) {
	    started = true;
	    startColumns(r, sql, &rs, o);
	    o->replied = true;
	    if (!sink.columns(rs.ncol)) {
		o->sinkDone = true;
		continue;
	    }
	}
	if (st != PGRES_SINGLE_TUPLE) {
	    takeResult(r, o);
	    continue;
	}
	convertRow(r, &rs);
	if (!sink.row(rs.ncol, rs.values.data(), rs.lengths.data())) {
	    // A row too large, or the client gone: the rest isn't wanted.
	    o->sinkDone = true;
	    watch.stopFor(REASON_REPLY_CUT_SHORT);
	    cancel();
	}
    }
}

// PgSession::countResult --
//	Takes the result of the DDL count.
void
PgSession::countResult(Outcome *o)
{
    PGresult *r;
    while ((r = waitResult()) != nullptr) {
	ResultPtr res(r);
	o->counted = res.status() == PGRES_TUPLES_OK && PQntuples(r) == 1;
	if (o->counted) {
	    o->ddlCount = PQgetvalue(r, 0, 0);
	}
    }
}

// PgSession::stream --
//	Runs one statement, with the server's own around it, and hands its
//	rows to the sink as they arrive; the end of its reply is left in *o.
void
PgSession::stream(const std::string &sql, const Wrapping &w, ResultSink &sink, Outcome *o)
{
    if (!sendWrapped(sql, w)) {
	o->lost = true;
	return;
    }
    watch.start(c->fd, sink.mustEndBy);
    for (size_t i = 0; i < w.before.size(); i++) {
	ownResults(o);
    }
    o->beforeOk = o->ourOk;
    streamRows(sql, sink, o);
    if (PQstatus(conn) != CONNECTION_OK) {
	o->lost = true;
    }
    if (w.syncAfter) {
	syncResult(o);
    }
    for (size_t i = 0; i < w.after.size() && !o->lost; i++) {
	ownResults(o);
    }
    if (w.countInTxn && !o->lost) {
	countResult(o);
    }
    syncResult(o);
    if (w.readPosition && !o->lost) {
	PGresult *r;
	while ((r = waitResult()) != nullptr) {
	    ResultPtr res(r);
	    if (res.status() == PGRES_TUPLES_OK && PQntuples(r) == 1) {
		o->position = PQgetvalue(r, 0, 0);
	    }
	}
    }
    if (w.countCheck && !o->lost) {
	countResult(o);
    }
    if (!w.factsCheck.empty() && !o->lost) {
	PGresult *r;
	while ((r = waitResult()) != nullptr) {
	    ResultPtr res(r);
	    o->factsChecked = res.status() == PGRES_TUPLES_OK && PQnfields(r) == 2;
	    for (int i = 0; o->factsChecked && i < PQntuples(r); i++) {
		o->stamps[(Oid) strtoul(PQgetvalue(r, i, 0), nullptr, 10)] = PQgetvalue(r, i, 1);
	    }
	}
	// Made anew for the next check (a client's deallocate, say).
	factsPrepared = factsPrepared && o->factsChecked;
	for (int i = 0; i < 2; i++) {
	    while ((r = waitResult()) != nullptr) {
		PQclear(r);
	    }
	}
    }
    if ((w.readPosition || !w.factsCheck.empty() || w.countCheck) && !o->lost) {
	syncResult(o);
    }
    if (!o->lost && !PQexitPipelineMode(conn)) {
	o->lost = true;
    }
    if (!o->stmtOk && o->error.empty() && !o->sinkDone && !o->lost) {
	o->error = "PostgreSQL sent no reply to the statement";
    }
}

// PgSession::run --
//	Runs one client statement with what guards it.  A reader's work ends
//	in a rollback (of a read-only transaction of its own, or of a
//	savepoint inside the client's transaction), and session locks it took
//	are let go: it leaves nothing behind, settings included.  A writer's
//	settings are reset after each statement.  Inside the client's own
//	transaction a failed statement is undone alone, through a savepoint,
//	and the transaction goes on, as it does on every engine of this
//	server (PostgreSQL by itself would refuse everything up to the
//	rollback).
void
PgSession::run(const std::string &sql, ResultSink &sink, Outcome *o)
{
    bool inTxn = PQtransactionStatus(conn) != PQTRANS_IDLE;
    // A writer's read on a standby is guarded as a reader's.
    bool reads = !writer || routed;
    Wrapping w;
    bool control = isTransactionControl(sql);
    if (control) {
	if (!reads) {
	    w.after = {"RESET ALL"};
	} else if (!inTxn) {
	    // A transaction a reader begins is read-only, whatever it asked.
	    w.after = {"SET TRANSACTION READ ONLY"};
	}
    } else if (routed) {
	// A writer's plain select, on a standby's connection of the
	// writer's session alone: a standby runs reads only, and what the
	// select may leave there after all (a setting or a lock, taken by a
	// function of a view) is undone as it is for a reader.
	w.after = {"RESET ALL", OUR_UNLOCK};
    } else if (reads && !inTxn) {
	w.before = {"BEGIN READ ONLY"};
	w.after = {"ROLLBACK", OUR_UNLOCK};
    } else if (reads) {
	w.before = {OUR_SAVEPOINT};
	w.after = {OUR_ROLLBACK_TO, OUR_RELEASE, OUR_UNLOCK};
    } else if (!inTxn) {
	w.after = {"RESET ALL"};
	w.sharesTransaction = true;
    } else {
	w.before = {OUR_SAVEPOINT};
	w.after = {OUR_RELEASE, "RESET ALL"};
    }
    // What a writer commits, outside a transaction or by ending one, is
    // where its next reads on a standby must have come to.
    if (!reads && !standbys.empty()) {
	std::vector<std::string> first = leadingWords(sql, 1);
	bool ends = control && !first.empty() && (first[0] == "commit" || first[0] == "end");
	w.readPosition = inTxn ? ends : !control;
    }
    o->listened = !inTxn && conn == listenConn;
    if (!inTxn && !tableCache.empty() && !o->listened) {
	std::vector<std::string> first = leadingWords(sql, 1);
	if (!first.empty() && (first[0] == "select" || first[0] == "with" || first[0] == "table"
			       || first[0] == "values") && hasCount) {
	    // Read after the statement, in a snapshot no older than its.
	    (reads ? w.countInTxn : w.countCheck) = true;
	    if (routed) {
		// The count lets go of the locks too: one statement less.
		w.after.pop_back();
		w.countText = DDL_COUNT_UNLOCK;
	    }
	    w.countName = preparedName(w.countText, {});
	} else if (!first.empty() && (first[0] == "select" || first[0] == "with" || first[0] == "table"
			       || first[0] == "values") && prepareFacts()) {
	    std::string oids;
	    for (const auto &t : tableCache) {
		oids += (oids.empty() ? "{" : ",") + std::to_string(t.first);
	    }
	    w.factsCheck = oids + "}";
	}
    }
    // Outside a transaction, a plain select that compares integers runs
    // in its bound form, parsed and planned once per connection: parsing
    // and planning a point select cost PostgreSQL more than running it.
    BoundSelect bound;
    std::vector<Oid> types;
    if (!inTxn && !control && boundSelect(sql, &bound)) {
	types.assign(bound.types.begin(), bound.types.end());
	w.boundName = preparedName(bound.text, types);
	w.boundValues = bound.values;
    }
    if (routed || (!w.boundName.empty() && !reads)) {
	// The server's statements after a plain select, prepared too: a
	// plain select deallocates nothing but through a function of a
	// view, which leaves its statement failing and the prepared ones
	// forgotten, below.
	for (const char *q : w.after) {
	    w.afterNames.push_back(preparedName(q, {}));
	}
    }
    stream(sql, w, sink, o);
    if (!w.boundName.empty() && !o->replied && !o->lost && !o->sinkDone
	    && (o->sqlstate == SQLSTATE_NO_STATEMENT || o->sqlstate == SQLSTATE_UNSUPPORTED)) {
	// The prepared form is gone (a client's deallocate) or no longer
	// fits (DDL changed the shape of its rows): nothing of its reply
	// was sent, and the text runs as it is.
	PGconn *was = conn;
	cleanUp(w, inTxn, o);
	if (conn != was || conn == nullptr) {
	    return;
	}
	if (o->sqlstate == SQLSTATE_NO_STATEMENT) {
	    // A deallocate of the client's may have taken every one of ours.
	    prepared.clear();
	    w.afterNames.clear();
	    w.countName.clear();
	} else {
	    forgetPrepared(bound.text, types);
	}
	w.boundName.clear();
	*o = Outcome();
	o->listened = !inTxn && conn == listenConn;
	stream(sql, w, sink, o);
    }
    if (!w.countName.empty() && !o->counted && o->stmtOk && !o->lost) {
	// Prepared anew next time; the locks it would have let go of, let
	// go of now.
	forgetPrepared(w.countText, {});
	if (w.countText == DDL_COUNT_UNLOCK) {
	    exec(OUR_UNLOCK);
	}
    }
    if (o->tag.rfind("DEALLOCATE", 0) == 0 || o->tag.rfind("DISCARD", 0) == 0
	    || (!w.afterNames.empty() && o->stmtOk && !o->ourOk)) {
	prepared.clear();
    }
    if (o->sqlstate == "25001" && !reads && !inTxn && !o->replied && !o->lost) {
	// A statement that can't run inside a transaction (vacuum): it
	// refused before doing anything, and runs again, alone.
	*o = Outcome();
	w.syncAfter = true;
	w.sharesTransaction = false;
	stream(sql, w, sink, o);
    }
    if (w.readPosition && !o->lost) {
	positionUnknown = o->position.empty();
	if (!positionUnknown) {
	    lastPosition = o->position;
	}
    }
    if (!o->lost && (!o->ourOk || !o->stmtOk)) {
	cleanUp(w, inTxn, o);
    }
}

// PgSession::runRouted --
//	run(), and once more on the primary when a standby refused the
//	statement or went away before anything of its reply was sent.
void
PgSession::runRouted(const std::string &sql, bool inTxn, ResultSink &sink, Outcome *o)
{
    run(sql, sink, o);
    if (node < 0 || inTxn || o->replied || o->sinkDone
	    || !(o->lost || refusedByStandby(o->sqlstate, routed))) {
	return;
    }
    if (o->lost) {
	markDown(node, lostText());
    }
    bool back = false;
    if (routed) {
	swapLinks();
	routed = false;
	if (o->lost) {
	    closeAux();
	}
    } else {
	// A reader's own session is the standby's.
	if (!auxReady(false)) {
	    return;
	}
	swapLinks();
	if (o->lost) {
	    // The primary's connection is the session's from now on.
	    closeAux();
	    endedBy.clear();
	    PQsetNoticeReceiver(conn, noticeReceived, this);
	} else {
	    back = true;
	}
    }
    *o = Outcome();
    run(sql, sink, o);
    if (back && !o->lost) {
	swapLinks();
    }
}

// PgSession::cleanUp --
//	After a statement that failed, or one of the server's own around it:
//	brings the session back to where it must be, undoing what the
//	statement did where it can't stand.  A session that can't be brought
//	back is closed, and made anew for the next statement.
void
PgSession::cleanUp(const Wrapping &w, bool inTxn, Outcome *o)
{
    PGTransactionStatusType st = PQtransactionStatus(conn);
    if (st == PQTRANS_INERROR && inTxn && (w.before.empty() || !o->beforeOk)) {
	// The client's own transaction failed (a transaction statement of
	// its own, or before this one): it waits for the client's rollback,
	// as PostgreSQL has it.
	return;
    }
    std::string sql;
    if (!w.before.empty() && st != PQTRANS_IDLE) {
	if (!inTxn) {
	    sql = "ROLLBACK; ";
	} else if (st == PQTRANS_INERROR || !writer || routed) {
	    sql = std::string(OUR_ROLLBACK_TO) + "; " + OUR_RELEASE + "; ";
	    o->undone = writer && !routed && o->stmtOk;
	} else {
	    sql = std::string(OUR_RELEASE) + "; ";
	}
    }
    // A writer's statement in an implicit transaction with the reset:
    // when the reset failed, the statement went with it.
    o->undone = o->undone || (w.sharesTransaction && o->stmtOk && !o->ourOk);
    sql += writer && !routed ? "RESET ALL" : OUR_UNLOCK;
    ResultPtr r(PQexec(conn, sql.c_str()));
    if (!r.ok() || PQtransactionStatus(conn) == PQTRANS_INERROR) {
	logLine("%s: the session's state is unknown after %s; made anew", name.c_str(),
		resultError(conn, r.r).c_str());
	if (routed) {
	    // Only the standby's connection is in doubt.
	    swapLinks();
	    routed = false;
	    closeAux();
	    return;
	}
	txnLost = txnLost || inTxn;
	disconnect();
    }
}

// PgSession::rollbackPrepared --
//	Rolls back the prepared transactions of the session's role in its
//	database: none may outlive the statement that made it.
void
PgSession::rollbackPrepared()
{
    ResultPtr r(PQexec(conn, "SELECT gid FROM pg_catalog.pg_prepared_xacts"
			     " WHERE owner = session_user AND database = pg_catalog.current_database()"));
    for (int i = 0; r.status() == PGRES_TUPLES_OK && i < PQntuples(r.r); i++) {
	char *gid = PQescapeLiteral(conn, PQgetvalue(r.r, i, 0), (size_t) PQgetlength(r.r, i, 0));
	if (gid != nullptr) {
	    exec(("ROLLBACK PREPARED " + std::string(gid)).c_str());
	    PQfreemem(gid);
	}
    }
}

// PgSession::finish --
//	Ends the statement's reply: its field descriptions, the count of
//	changed rows, or the error.
void
PgSession::finish(Outcome &o, ResultSink &sink)
{
    // Heard with the reply, or before it: dropped whatever the outcome.
    bool heard = heardChange(conn);
    if (heard) {
	tableCache.clear();
    }
    if (o.sinkDone) {
	return;
    }
    if (o.undone) {
	sink.error("The statement was rolled back: " + o.ourError);
	return;
    }
    if (!o.stmtOk) {
	sink.error(o.error);
	return;
    }
    if (!o.rowsDone) {
	sink.changed(o.changed);
	return;
    }
    // Facts whose catalog rows changed since (or that could not be
    // checked) are read anew; on the listening connection, hearing
    // nothing is the check.
    if (!o.listened && o.counted) {
	// Read after the statement: a count unchanged since the facts were
	// read says no DDL came between.
	if (o.ddlCount != factsCount) {
	    tableCache.clear();
	}
	factsCount = o.ddlCount;
    }
    for (auto it = tableCache.begin(); !o.listened && !o.counted && it != tableCache.end();) {
	auto st = o.stamps.find(it->first);
	bool fresh = o.factsChecked && st != o.stamps.end() && st->second == it->second.stamp;
	it = fresh ? std::next(it) : tableCache.erase(it);
    }
    for (size_t i = 0; i < o.fields.size(); i++) {
	FieldDesc &f = o.fields[i];
	if (o.origins[i].first != InvalidOid && conn != nullptr) {
	    const TableFacts &t = tableFacts(o.origins[i].first);
	    f.table = t.name;
	    auto col = t.columns.find(o.origins[i].second);
	    if (col != t.columns.end()) {
		f.notNull = col->second.first;
		f.primaryKey = col->second.second;
	    }
	}
    }
    sink.fields(o.fields);
}

// PgSession::usable --
//	Whether the session can take a statement: the connection is up and
//	PostgreSQL has not said that it ends it.  A crash of any backend ends
//	every session of the cluster, and a session may be terminated: that
//	shows on an idle connection as a notice, or as its end, which are
//	looked for here without waiting.
bool
PgSession::usable()
{
    // A notice taken in by connectionLive may say that the session ends.
    bool heard = false;
    bool live = conn != nullptr && endedBy.empty() && connectionLive(conn, &heard) && endedBy.empty();
    if (heard && conn == listenConn) {
	tableCache.clear();
    }
    return live;
}

// PgSession::lostText --
//	The error text for a session that was lost.
std::string
PgSession::lostText()
{
    std::string why = !endedBy.empty() ? endedBy
		      : conn != nullptr ? resultError(conn, nullptr) : "not connected";
    return "Lost connection to PostgreSQL: " + why;
}

// PgSession::ready --
//	A session that can take a statement: the one there is, or, when it
//	was lost (PostgreSQL restarted, say), a new one.  A transaction of the
//	client's that went with the old one is noted in txnLost.
bool
PgSession::ready(std::string *err)
{
    if (usable()) {
	return true;
    }
    if (conn != nullptr) {
	logLine("%s: %s; connecting anew", name.c_str(), lostText().c_str());
    }
    txnLost = txnLost || txnOpen;
    disconnect();
    if (!connect(err)) {
	*err = "Lost connection to PostgreSQL: " + *err;
	return false;
    }
    return true;
}

// PgSession::query --
//	Runs one client statement.  A statement that was running when its
//	session was lost gets an error saying so; the next one gets a new
//	session.
bool
PgSession::query(const std::string &text, ResultSink &sink)
{
    std::string sql = nullsOrderedFirst(rewriteColumnTypes(text, DIALECT_POSTGRESQL));
    if (isPrepareTransaction(sql)) {
	sink.error("Prepared transactions are not part of this protocol");
	return !sink.broken;
    }
    std::string err;
    if (!ready(&err)) {
	sink.error(err);
	return !sink.broken;
    }
    if (txnLost) {
	txnLost = false;
	sink.error("Lost connection to PostgreSQL: the open transaction was rolled back");
	return !sink.broken;
    }
    bool inTxn = PQtransactionStatus(conn) != PQTRANS_IDLE;
    Outcome o;
    if (writer && !inTxn && !pinned && !positionUnknown && !standbys.empty() && plainSelect(sql)
	    && auxReady(true) && caughtUp(aux)) {
	swapLinks();
	routed = true;
    }
    runRouted(sql, inTxn, sink, &o);
    if (routed) {
	std::string lost = o.lost ? "Lost connection to a PostgreSQL standby in the middle of the"
				    " reply: " + lostText() + "; run the statement again" : "";
	swapLinks();
	routed = false;
	if (o.lost) {
	    markDown(auxNode, lost);
	    closeAux();
	    if (!o.sinkDone) {
		sink.error(lost);
	    }
	    return !sink.broken;
	}
    } else if (writer && conn != nullptr && !standbys.empty() && leavesSessionState(sql)) {
	pinned = true;
    }
    if (o.lost) {
	std::string lost = lostText();
	disconnect();
	if (!o.sinkDone) {
	    sink.error(lost + (inTxn ? "; the transaction was rolled back"
			       : writer ? "; the statement may not have taken effect" : ""));
	}
	return !sink.broken;
    }
    if (o.tag == "PREPARE TRANSACTION") {
	// Made past the check above (a text it does not read as PostgreSQL
	// does): undone at once.
	rollbackPrepared();
	o.stmtOk = false;
	o.error = "Prepared transactions are not part of this protocol: rolled back";
    } else if (writer && o.tag == "ALTER ROLE" && roleSettings() > 0) {
	clearRoleSettings();
	o.stmtOk = false;
	o.error = "A role's defaults can't be set: msqlgate sets every session's settings itself";
    }
    if (conn != nullptr) {
	txnOpen = PQtransactionStatus(conn) != PQTRANS_IDLE;
    }
    finish(o, sink);
    // A do block or a procedure may run DDL of its own: heard as DDL too.
    if (o.tag.rfind("CREATE", 0) == 0 || o.tag.rfind("ALTER", 0) == 0 || o.tag.rfind("DROP", 0) == 0
	    || o.tag == "DO" || o.tag == "CALL") {
	tableCache.clear();
	// Heard by every listening session when this commits (at once,
	// outside a transaction), before the client has the reply.
	if (conn != nullptr && node < 0) {
	    exec((std::string("NOTIFY ") + FACTS_CHANNEL).c_str());
	    ddlInTxn = hasCount;
	}
    }
    // Raised once the DDL is committed (or undone: then it costs only a
    // reading of the facts anew), in a transaction of its own, so that
    // the row's lock is never held for a client's transaction.
    if (ddlInTxn && conn != nullptr && node < 0 && PQtransactionStatus(conn) == PQTRANS_IDLE) {
	ddlInTxn = false;
	exec(DDL_RAISE);
    }
    if (conn != nullptr && node < 0 && (o.tag == "UNLISTEN" || o.tag.rfind("DISCARD", 0) == 0)) {
	// The client stopped the session's listening: it listens again.
	tableCache.clear();
	listen();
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
			     (std::string("SELECT c.relname, a.attnum, a.attnotnull,"
			     " coalesce(a.attnum = ANY (i.indkey), false), ") + FACTS_STAMP +
			     " FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid"
			     " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
			     " WHERE c.oid = $1 AND a.attnum > 0 AND NOT a.attisdropped").c_str(),
			     1, nullptr, p, nullptr, nullptr, 0));
    if (r.status() == PGRES_TUPLES_OK) {
	for (int i = 0; i < PQntuples(r.r); i++) {
	    t.name = PQgetvalue(r.r, i, 0);
	    t.stamp = PQgetvalue(r.r, i, 4);
	    t.columns[atoi(PQgetvalue(r.r, i, 1))] = {PQgetvalue(r.r, i, 2)[0] == 't',
						       PQgetvalue(r.r, i, 3)[0] == 't'};
	}
    }
    return t;
}

bool
PgSession::tables(std::vector<std::string> *names, std::string *err)
{
    if (!ready(err)) {
	return false;
    }
    ResultPtr r(PQexec(conn,
		       "SELECT c.relname FROM pg_class c"
		       " JOIN pg_namespace n ON n.oid = c.relnamespace"
		       " WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'f')"
		       " ORDER BY c.relname COLLATE \"C\""));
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
    if (!ready(err)) {
	return false;
    }
    std::string lower = table;
    std::transform(lower.begin(), lower.end(), lower.begin(),
		   [](unsigned char ch) { return (char) tolower(ch); });
    const char *p[2] = {table.c_str(), lower.c_str()};
    ResultPtr r(PQexecParams(conn,
			     "SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull,"
			     " coalesce(a.attnum = ANY (i.indkey), false)"
			     " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
			     " JOIN pg_attribute a ON a.attrelid = c.oid"
			     " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
			     " WHERE n.nspname = 'public' AND a.attnum > 0 AND NOT a.attisdropped"
			     " AND c.relname = (SELECT relname FROM pg_class k"
			     "   WHERE k.relnamespace = n.oid AND k.relname IN ($1, $2)"
			     "   ORDER BY k.relname = $1 DESC LIMIT 1)"
			     " ORDER BY a.attnum",
			     2, nullptr, p, nullptr, nullptr, 0));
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
	*err = reasonText(REASON_UNKNOWN_TABLE, table);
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
