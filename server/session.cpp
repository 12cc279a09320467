// session.cpp --
//
//	One client connection from greeting to quit: the identification
//	check, then one request at a time, each answered in full before the
//	next is read.  An error reply ends the exchange, never the
//	connection; only a broken or out-of-step stream ends that.

#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <sqlite3.h>

#include "msqlgate.h"
#include "sqltext.h"

static std::mutex logMutex;

// Stands for the identification line in the log, where no request code
// could.
static const int IDENTIFICATION = -1000;

// logLine --
//	Writes one line to standard error, whole, whatever other threads log.
void
logLine(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(logMutex);
    fprintf(stderr, "msqlgate: %s\n", buf);
    fflush(stderr);
}

// who --
//	Returns "user@peer" of a connection, for the log.
static std::string
who(const Conn *c)
{
    return (c->user.empty() ? std::string("?") : c->user) + "@" + c->peerName;
}

// fail --
//	Sends an error reply and logs the failed request.  Returns false when
//	the reply could not be written.
static const char *requestName(int code);

static bool
fail(Conn *c, int code, const std::string &msg)
{
    const char *name = code == IDENTIFICATION ? "identification" : requestName(code);
    logLine("%s: %s failed: %s", who(c).c_str(), name, msg.c_str());
    return sendError(c, msg);
}

// userOfUid --
//	Returns the login name of uid from the user database, or "".
static std::string
userOfUid(uid_t uid)
{
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || res == nullptr) {
	return "";
    }
    return pw.pw_name;
}

// isAdmin --
//	Administration is for the server's own user or root, on the local
//	socket only: over TCP nobody's name can be checked.
static bool
isAdmin(const Conn *c)
{
    return c->local && (c->peerUid == 0 || c->peerUid == geteuid());
}

// deselect --
//	Closes the connection's database, if one is selected.
static void
deselect(Conn *c)
{
    if (c->db != nullptr) {
	stmtCacheClear(c);
	dbClose(c->db);
	c->db = nullptr;
    }
    groupRelease(c->group);
    c->group = nullptr;
    if (!c->dbName.empty()) {
	dbRelease(c->dbName);
	c->dbName.clear();
    }
    c->access = 0;
}

// handleInitDb --
//	Selects database name for the connection's later requests; a failed
//	selection keeps the earlier one.  Returns false if the reply failed.
static bool
handleInitDb(Conn *c, const std::string &name)
{
    if (!validDbName(name)) {
	return fail(c, REQ_INIT_DB, "Bad database name");
    }
    unsigned gen = aclGeneration.load();
    int access = aclAccess(name, c->user, c->local);
    if (access == 0) {
	return fail(c, REQ_INIT_DB, "Access to database " + name + " denied");
    }
    if (!dbAcquire(name)) {
	return fail(c, REQ_INIT_DB, "Unknown database " + name);
    }
    std::string err;
    sqlite3 *db = dbOpen(name, c, &err);
    if (db == nullptr) {
	dbRelease(name);
	return fail(c, REQ_INIT_DB, err);
    }
    deselect(c);
    dbRegister(db);
    c->db = db;
    c->dbName = name;
    c->access = access;
    c->aclGen = gen;
    c->group = groupAcquire(name);
    return sendStatus(c, 0);
}

// InternalSql --
//	While one lives, the connection's statements are the server's own
//	(listings, field descriptions), which the authorizer lets through.
struct InternalSql {
    Conn *c;
    explicit InternalSql(Conn *conn) : c(conn) { c->internalSql = true; }
    ~InternalSql() { c->internalSql = false; }
};

// stillGranted --
//	Asks the access list anew for the selected database once it has been
//	reloaded, so that a new list also binds the connections already
//	open; the statements prepared under the old grant go with it.
//	Returns true if some access is left.
static bool
stillGranted(Conn *c)
{
    unsigned gen = aclGeneration.load();
    if (gen != c->aclGen) {
	c->access = aclAccess(c->dbName, c->user, c->local);
	c->aclGen = gen;
	stmtCacheClear(c);
    }
    return c->access != 0;
}

// Per-column facts gathered while the rows stream, for the field
// descriptions that follow them.
struct ColumnSeen {
    int maxLen = 0;
    int firstType = 0;            // SQLite type of the first non-NULL value
};

// Outcomes of sending one record of a stream.
enum { RECORD_SENT, RECORD_REFUSED, RECORD_WRITE_FAILED };

// sendFieldRecord --
//	Sends one field-description record.  One too large for a packet (a
//	very long name) is replaced by an error reply that ends the stream,
//	as an over-long row is.  Returns RECORD_SENT, RECORD_REFUSED (the
//	error reply sent) or RECORD_WRITE_FAILED.
static int
sendFieldRecord(Conn *c, const char *table, const char *name, int type, int length,
		bool notNull, bool primaryKey)
{
    RecordBuilder rb;
    char num[2][16];
    int n0 = snprintf(num[0], sizeof num[0], "%d", type);
    int n1 = snprintf(num[1], sizeof num[1], "%d", length);
    recordStart(&rb, c);
    recordValue(&rb, table, (int) strlen(table));
    recordValue(&rb, name, (int) strlen(name));
    recordValue(&rb, num[0], n0);
    recordValue(&rb, num[1], n1);
    recordValue(&rb, notNull ? "Y" : "N", 1);
    recordValue(&rb, primaryKey ? "Y" : "N", 1);
    if (recordSend(&rb, "Field description too large to send (over 32768 bytes)")) {
	return RECORD_SENT;
    }
    return rb.overflow ? RECORD_REFUSED : RECORD_WRITE_FAILED;
}

// sendQueryFields --
//	Sends the field descriptions of a stepped statement and the end
//	marker.  Table columns take their type from the declaration and their
//	flags from the table's schema; expression columns have no table and
//	take the type of their values.  Returns false if a write failed.
static bool
sendQueryFields(Conn *c, sqlite3_stmt *stmt, const std::vector<ColumnSeen> &seen)
{
    int ncol = sqlite3_column_count(stmt);
    InternalSql internal(c);
    for (int i = 0; i < ncol; i++) {
	const char *table = sqlite3_column_table_name(stmt, i);
	const char *name = sqlite3_column_name(stmt, i);
	FieldType ft = {2, -1};
	int notNull = 0, primaryKey = 0;
	if (table != nullptr) {
	    ft = typeFromDecl(sqlite3_column_decltype(stmt, i));
	    const char *origin = sqlite3_column_origin_name(stmt, i);
	    const char *schema = sqlite3_column_database_name(stmt, i);
	    sqlite3_table_column_metadata(c->db, schema, table, origin, nullptr, nullptr,
					  &notNull, &primaryKey, nullptr);
	} else if (seen[i].firstType == SQLITE_INTEGER) {
	    ft = {1, 4};
	} else if (seen[i].firstType == SQLITE_FLOAT) {
	    ft = {3, 8};
	}
	if (ft.length < 0) {
	    ft.length = seen[i].maxLen;
	}
	int sent = sendFieldRecord(c, table ? table : "", name ? name : "", ft.type, ft.length,
				   notNull != 0, primaryKey != 0);
	if (sent != RECORD_SENT) {
	    return sent == RECORD_REFUSED;
	}
    }
    return sendEndOfData(c);
}

// statementError --
//	The error text for a statement on c's handle that failed with rc: the
//	bound that cut it short, the authorizer's reason, or SQLite's own
//	message.
std::string
statementError(Conn *c, int rc)
{
    if (c->interruptedBy != nullptr && (rc == SQLITE_INTERRUPT || rc == SQLITE_ABORT)) {
	if (strcmp(c->interruptedBy, "Statement time-out") == 0) {
	    return "Statement time-out: ran for more than " + std::to_string(gateConfig.statementTimeoutMs)
		    + " ms";
	}
	return c->interruptedBy;
    }
    if (!c->denied.empty()) {
	return c->denied;
    }
    if (rc == SQLITE_NOMEM) {
	return "Out of memory: the statement needs more than this connection's or the server's"
	       " memory limit";
    }
    if (rc == SQLITE_TOOBIG) {
	return "Value too large: longer than " + std::to_string(gateConfig.maxValueBytes) + " bytes";
    }
    return sqlite3_errmsg(c->db);
}

// streamRows --
//	Sends the query reply header, then each row as SQLite steps it (the
//	first step already done, its result in rc), then the field
//	descriptions.  A step error or a row too large for a packet ends the
//	stream with an error reply.  Returns false if a write failed.
static bool
streamRows(Conn *c, sqlite3_stmt *stmt, int rc)
{
    int ncol = sqlite3_column_count(stmt);
    char hdr[32];
    int n = snprintf(hdr, sizeof hdr, "0:%d\n", ncol);
    if (!sendText(c, hdr, (size_t) n)) {
	return false;
    }
    std::vector<ColumnSeen> seen((size_t) ncol);
    while (rc == SQLITE_ROW) {
	RecordBuilder rb;
	recordStart(&rb, c);
	for (int i = 0; i < ncol; i++) {
	    int type = sqlite3_column_type(stmt, i);
	    if (type == SQLITE_NULL) {
		recordNull(&rb);
		continue;
	    }
	    const char *data = type == SQLITE_BLOB
		    ? (const char *) sqlite3_column_blob(stmt, i)
		    : (const char *) sqlite3_column_text(stmt, i);
	    int len = sqlite3_column_bytes(stmt, i);
	    recordValue(&rb, data, len);
	    if (seen[i].firstType == 0) {
		seen[i].firstType = type;
	    }
	    seen[i].maxLen = std::max(seen[i].maxLen, len);
	}
	if (rb.overflow) {
	    return fail(c, REQ_QUERY, "Row too large to send (over 32768 bytes)");
	}
	if (!recordSend(&rb)) {
	    return false;
	}
	rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) {
	return fail(c, REQ_QUERY, statementError(c, sqlite3_extended_errcode(c->db) & 0xff));
    }
    if (!sendEndOfData(c)) {
	return false;
    }
    return sendQueryFields(c, stmt, seen);
}

// runStatement --
//	Steps a prepared statement and sends its whole reply.  Returns false
//	if a write failed.
static bool
runStatement(Conn *c, sqlite3_stmt *stmt)
{
    sqlite3_int64 changesBefore = sqlite3_total_changes64(c->db);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
	return fail(c, REQ_QUERY, statementError(c, sqlite3_extended_errcode(c->db) & 0xff));
    }
    if (!(c->access & ACCESS_WRITE) && sqlite3_txn_state(c->db, "main") == SQLITE_TXN_WRITE) {
	// A read-only grant may open transactions but not hold the write
	// lock (BEGIN IMMEDIATE or EXCLUSIVE), which would shut writers out.
	sqlite3_reset(stmt);
	sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
	return fail(c, REQ_QUERY, "Write access to database " + c->dbName + " denied");
    }
    if (sqlite3_column_count(stmt) > 0) {
	return streamRows(c, stmt, rc);
    }
    // Statements that change no rows (DDL, pragmas, transaction control)
    // announce none, whatever the last insert, update or delete changed.
    int changes = sqlite3_total_changes64(c->db) != changesBefore ? sqlite3_changes(c->db) : 0;
    char hdr[32];
    int n = snprintf(hdr, sizeof hdr, "%d:0\n", changes);
    return sendText(c, hdr, (size_t) n);
}

// startStatementClock --
//	The statement of c starts running now: its time-out counts from here
//	(waiting for the write lock has a bound of its own), and its client is
//	first looked at a little later.
void
startStatementClock(Conn *c, std::chrono::steady_clock::time_point now)
{
    c->statementDeadline = gateConfig.statementTimeoutMs > 0
	    ? now + std::chrono::milliseconds(gateConfig.statementTimeoutMs)
	    : std::chrono::steady_clock::time_point();
    c->nextHangupCheck = now + std::chrono::milliseconds(20);
}

// handleQuery --
//	Runs one SQL statement on the selected database.  Returns false if a
//	write failed.
static bool
handleQuery(Conn *c, const std::string &arg)
{
    std::string text = translateLiterals(arg);
    const char *sql = text.c_str();
    size_t len = text.size();
    c->interruptedBy = nullptr;
    sqlite3_stmt *stmt = nullptr;
    unsigned prepFlags = 0;
    int rc = stmtCacheGet(c, sql, len, &stmt, &prepFlags);
    if (rc == STMT_TRAILING) {
	return fail(c, REQ_QUERY, "Only one statement per query");
    }
    if (rc != SQLITE_OK) {
	return fail(c, REQ_QUERY, statementError(c, rc));
    }
    if (stmt == nullptr) {
	return fail(c, REQ_QUERY, "Empty query");
    }
    // Only a refusal of this statement's own preparation names a reason.
    c->denied.clear();
    const bool readOnly = sqlite3_stmt_readonly(stmt);
    bool ok;
    if (!(c->access & ACCESS_WRITE) && !readOnly) {
	ok = fail(c, REQ_QUERY, "Write access to database " + c->dbName + " denied");
    } else if (!readOnly && groupEligible(c, stmt, prepFlags, sql)) {
	GroupOutcome out = groupRun(c->group, c, sql, len);
	if (out.ok) {
	    char hdr[32];
	    int n = snprintf(hdr, sizeof hdr, "%d:0\n", out.changes);
	    ok = sendText(c, hdr, (size_t) n);
	} else {
	    ok = fail(c, REQ_QUERY, out.error);
	}
    } else {
	// Held by a writing statement until it is reset, which is when its
	// implicit transaction commits.
	std::unique_lock<std::timed_mutex> writer(*dbWriteLock(c->dbName), std::defer_lock);
	// The whole reply leaves in as few writes as it fits in.
	holdOutput(c);
	if (!readOnly && !writer.try_lock_for(std::chrono::milliseconds(gateConfig.busyTimeout))) {
	    ok = fail(c, REQ_QUERY, "database is locked");
	} else {
	    auto now = std::chrono::steady_clock::now();
	    if (writer.owns_lock()) {
		// Other writers wait while this reply is under way: a client that
		// reads it slowly must not keep them waiting for long.
		c->replyDeadline = now + std::chrono::seconds(gateConfig.writeReplyTimeout);
	    }
	    startStatementClock(c, now);
	    ok = runStatement(c, stmt);
	}
	ok = releaseOutput(c) && ok;
	if (sqlite3_stmt_busy(stmt)) {
	    // The reply was cut short (an error reply, or a client that is
	    // gone): undo what the statement has done rather than let
	    // resetting it commit work whose reply never arrived whole.
	    sqlite3_interrupt(c->db);
	    sqlite3_step(stmt);
	}
	sqlite3_reset(stmt);
	c->replyDeadline = std::chrono::steady_clock::time_point();
    }
    c->statementDeadline = std::chrono::steady_clock::time_point();
    c->inTransaction = !sqlite3_get_autocommit(c->db);
    return ok;
}

// sendNameStream --
//	Sends a record stream of width 1 holding the given names.  Returns
//	false if a write failed.
static bool
sendNameStream(Conn *c, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
	RecordBuilder rb;
	recordStart(&rb, c);
	recordValue(&rb, name.data(), (int) name.size());
	if (!recordSend(&rb)) {
	    return rb.overflow;
	}
    }
    return sendEndOfData(c);
}

// handleDbList --
//	Lists the databases that the user may use from this origin.
static bool
handleDbList(Conn *c, const std::string &)
{
    std::vector<std::string> names;
    for (const std::string &name : dbList()) {
	if (aclAccess(name, c->user, c->local) != 0) {
	    names.push_back(name);
	}
    }
    return sendNameStream(c, names);
}

// handleTableList --
//	Lists the tables and views of the selected database.
static bool
handleTableList(Conn *c, const std::string &)
{
    InternalSql internal(c);
    sqlite3_stmt *stmt = nullptr;
    const char *sql = "SELECT name FROM sqlite_schema WHERE type IN ('table','view')"
		      " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";
    if (sqlite3_prepare_v2(c->db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
	return fail(c, REQ_TABLE_LIST, sqlite3_errmsg(c->db));
    }
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
	names.emplace_back((const char *) sqlite3_column_text(stmt, 0));
    }
    bool ok = rc == SQLITE_DONE ? sendNameStream(c, names)
				: fail(c, REQ_TABLE_LIST, sqlite3_errmsg(c->db));
    sqlite3_finalize(stmt);
    return ok;
}

// handleFieldList --
//	Sends one field-description record per column of a table.  The name
//	is bound, never pasted into the SQL.
static bool
handleFieldList(Conn *c, const std::string &table)
{
    InternalSql internal(c);
    sqlite3_stmt *stmt = nullptr;
    const char *sql = "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)";
    if (sqlite3_prepare_v2(c->db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
	return fail(c, REQ_FIELD_LIST, sqlite3_errmsg(c->db));
    }
    sqlite3_bind_text(stmt, 1, table.data(), (int) table.size(), SQLITE_TRANSIENT);
    struct Col {
	std::string name;
	FieldType ft;
	bool notNull, pk;
    };
    std::vector<Col> cols;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
	Col col;
	col.name = (const char *) sqlite3_column_text(stmt, 0);
	col.ft = typeFromDecl((const char *) sqlite3_column_text(stmt, 1));
	col.notNull = sqlite3_column_int(stmt, 2) != 0;
	col.pk = sqlite3_column_int(stmt, 3) != 0;
	cols.push_back(col);
    }
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(c->db);
    sqlite3_finalize(stmt);
    if (!err.empty()) {
	return fail(c, REQ_FIELD_LIST, err);
    }
    if (cols.empty()) {
	return fail(c, REQ_FIELD_LIST, "Unknown table " + table);
    }
    for (const Col &col : cols) {
	int sent = sendFieldRecord(c, table.c_str(), col.name.c_str(), col.ft.type,
				   std::max(col.ft.length, 0), col.notNull, col.pk);
	if (sent != RECORD_SENT) {
	    return sent == RECORD_REFUSED;
	}
    }
    return sendEndOfData(c);
}

// handleCreateOrDrop --
//	Creates or drops database arg.  Returns false if a write failed.
static bool
handleCreateOrDrop(Conn *c, int code, const std::string &arg)
{
    if (!validDbName(arg)) {
	return fail(c, code, "Bad database name");
    }
    if (code == REQ_DROP_DB && c->dbName == arg) {
	deselect(c);
    }
    std::string err;
    if (!(code == REQ_CREATE_DB ? dbCreate(arg, &err) : dbDrop(arg, &err))) {
	return fail(c, code, err);
    }
    logLine("%s: %s %s", who(c).c_str(), requestName(code), arg.c_str());
    return sendStatus(c, 0);
}

static bool
handleCreateDb(Conn *c, const std::string &arg)
{
    return handleCreateOrDrop(c, REQ_CREATE_DB, arg);
}

static bool
handleDropDb(Conn *c, const std::string &arg)
{
    return handleCreateOrDrop(c, REQ_DROP_DB, arg);
}

// handleReloadAcl --
//	Rereads the access list; a bad file leaves the old one in force.
static bool
handleReloadAcl(Conn *c, const std::string &)
{
    std::string err;
    if (!gateConfig.aclFile.empty() && !aclLoad(gateConfig.aclFile, &err)) {
	return fail(c, REQ_RELOAD_ACL, err);
    }
    logLine("%s: access list reloaded", who(c).c_str());
    return sendStatus(c, 0);
}

// handleShutdown --
//	Answers, then asks the accept loop to stop the server.
static bool
handleShutdown(Conn *c, const std::string &)
{
    logLine("%s: shutdown requested", who(c).c_str());
    bool ok = sendStatus(c, 0);
    requestShutdown();
    return ok;
}

// What a request needs before its handler runs, as bits.
enum {
    NEEDS_DATABASE = 1,           // a selected database, still granted
    NEEDS_ADMIN = 2,              // the server's own user or root, locally
    LOGS_ARGUMENT = 4,            // its text goes to the log with --verbose
};

// One entry per request code.  A null handler ends the connection.
struct Request {
    int code;
    const char *name;
    unsigned needs;
    bool (*handle)(Conn *c, const std::string &arg);
};

static const Request requests[] = {
    {REQ_QUIT, "Quit", 0, nullptr},
    {REQ_INIT_DB, "Init DB", 0, handleInitDb},
    {REQ_QUERY, "Query", NEEDS_DATABASE | LOGS_ARGUMENT, handleQuery},
    {REQ_DB_LIST, "DB List", 0, handleDbList},
    {REQ_TABLE_LIST, "Table List", NEEDS_DATABASE, handleTableList},
    {REQ_FIELD_LIST, "Field List", NEEDS_DATABASE, handleFieldList},
    {REQ_CREATE_DB, "Create DB", NEEDS_ADMIN, handleCreateDb},
    {REQ_DROP_DB, "Drop DB", NEEDS_ADMIN, handleDropDb},
    {REQ_RELOAD_ACL, "Reload ACL", NEEDS_ADMIN, handleReloadAcl},
    {REQ_SHUTDOWN, "Shutdown", NEEDS_ADMIN, handleShutdown},
};

// findRequest --
//	The table's entry for a request code, or null.
static const Request *
findRequest(int code)
{
    for (const Request &r : requests) {
	if (r.code == code) {
	    return &r;
	}
    }
    return nullptr;
}

// requestName --
//	The name of a request code, for the log.
static const char *
requestName(int code)
{
    const Request *r = findRequest(code);
    return r ? r->name : "unknown request";
}

// dispatch --
//	Checks what request r needs, then runs its handler.  Returns false
//	if a write failed.
static bool
dispatch(Conn *c, const Request *r, const std::string &arg)
{
    if ((r->needs & LOGS_ARGUMENT) && gateConfig.verbose) {
	logLine("%s: %s: %.*s", who(c).c_str(), r->code == REQ_QUERY ? "query" : r->name,
		(int) std::min<size_t>(arg.size(), 900), arg.c_str());
    }
    if ((r->needs & NEEDS_ADMIN) && !isAdmin(c)) {
	return fail(c, r->code, "Permission denied: administration is only for the server's own user"
				" on the local socket");
    }
    if (r->needs & NEEDS_DATABASE) {
	if (c->db == nullptr) {
	    return fail(c, r->code, "No database selected");
	}
	if (!stillGranted(c)) {
	    return fail(c, r->code, "Access to database " + c->dbName + " denied");
	}
    }
    return r->handle(c, arg);
}

// identify --
//	Sends the greeting and checks the identification line: on the local
//	socket the name must be the peer's own login name.  Returns true when
//	the connection may go on.
static bool
identify(Conn *c)
{
    char greeting[80];
    int n = snprintf(greeting, sizeof greeting, "0:%d:msqlgate 1.0 on SQLite %s\n",
		     PROTOCOL_VERSION, sqlite3_libversion());
    if (!sendText(c, greeting, (size_t) n)) {
	return false;
    }
    int len = readRequest(c, true);
    if (len <= 0) {
	return false;
    }
    char *text = c->in + 4;
    dropTrailingNewline(text);
    std::string user = text;
    bool printable = !user.empty() && user.size() <= 64 && (size_t) len <= user.size() + 1;
    for (unsigned char ch : user) {
	printable = printable && ch > ' ' && ch != ':' && ch < 0x7f;
    }
    if (!printable) {
	fail(c, IDENTIFICATION, "Bad identification line");
	return false;
    }
    c->user = user;
    if (c->local) {
	std::string real = userOfUid(c->peerUid);
	if (real != user) {
	    fail(c, IDENTIFICATION, "Access denied: you are not " + user);
	    return false;
	}
    }
    logLine("%s: connected (%s)", who(c).c_str(), c->local ? "local" : "TCP");
    return sendStatus(c, 0);
}

// serveRequests --
//	Identifies the client, then answers its requests until it quits, the
//	stream breaks or the server stops.
static void
serveRequests(Conn *c)
{
    if (!identify(c)) {
	return;
    }
    for (;;) {
	int len = readRequest(c, false);
	if (len < 0) {
	    break;
	}
	char *text = c->in + 4;
	char *colon = firstColon(text);
	if (strlen(text) != (size_t) len || colon == nullptr) {
	    if (!fail(c, leadingInt(text), "Bad request")) {
		break;
	    }
	    continue;
	}
	int code = leadingInt(text);
	char *arg = colon + 1;
	dropTrailingNewline(arg);
	const Request *r = findRequest(code);
	if (r != nullptr && r->handle == nullptr) {
	    break;
	}
	bool ok = r != nullptr ? dispatch(c, r, arg)
			       : fail(c, code, "Unknown request " + std::to_string(code));
	if (!ok) {
	    break;
	}
    }
    if (gateConfig.verbose) {
	logLine("%s: disconnected", who(c).c_str());
    }
}

// serveConnection --
//	Serves one connection until the client quits, the stream breaks or
//	the server stops, with what SQLite allocates for it counted against
//	a budget of its own.  Leaves the socket open for the caller to close.
void
serveConnection(Conn *c)
{
    c->budget = budgetNew(gateConfig.connMemory);
    budgetEnter(c->budget);
    serveRequests(c);
    deselect(c);
    budgetEnter(nullptr);
    budgetRelease(c->budget);
    c->budget = nullptr;
}

