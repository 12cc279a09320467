// sqlite_backend.cpp --
//
//	The SQLite engine behind the protocol: each database a file of the
//	data directory, each client's statements on a handle of its own under
//	the sandbox, plain writes committed in groups.  Results go to the
//	protocol side through a ResultSink.

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <sqlite3.h>

#include "sqlite_backend.h"
#include "sqltext.h"

int
SqlHandle::access() const
{
    return client != nullptr ? client->access : ACCESS_READ | ACCESS_WRITE;
}

// BudgetScope --
//	While one lives, what SQLite allocates on this thread is counted
//	against the handle's budget.
struct BudgetScope {
    explicit BudgetScope(MemBudget *b) { budgetEnter(b); }
    ~BudgetScope() { budgetEnter(nullptr); }
};

// InternalSql --
//	While one lives, the handle's statements are the server's own
//	(listings, field descriptions), which the authorizer lets through.
struct InternalSql {
    SqlHandle *h;
    explicit InternalSql(SqlHandle *handle) : h(handle) { h->internalSql = true; }
    ~InternalSql() { h->internalSql = false; }
};

// statementError --
//	The error text for a statement on h that failed with rc: the bound
//	that cut it short, the authorizer's reason, or SQLite's own message.
std::string
statementError(SqlHandle *h, int rc)
{
    // An interruption from outside (a stop) is named by the watch too.
    if ((rc == SQLITE_INTERRUPT || rc == SQLITE_ABORT) && h->watch.mustStop()) {
	return h->watch.stopText();
    }
    if (!h->denied.empty()) {
	return h->denied;
    }
    if (rc == SQLITE_NOMEM) {
	return "Out of memory: the statement needs more than this connection's or the server's"
	       " memory limit";
    }
    if (rc == SQLITE_TOOBIG) {
	return "Value too large: longer than " + std::to_string(sqliteConfig.maxValueBytes) + " bytes";
    }
    const char *msg = sqlite3_errmsg(h->db);
    if (strcmp(msg, "LIKE or GLOB pattern too complex") == 0) {
	return std::string(msg) + ": longer than " + std::to_string(likePatternBytes()) + " bytes";
    }
    return msg;
}

// Per-column facts gathered while the rows stream, for the field
// descriptions that follow them.
struct ColumnSeen {
    int firstType = 0;            // SQLite type of the first non-NULL value
};

// resultFields --
//	The field descriptions of a stepped statement.  Table columns take
//	their type from the declaration and their flags from the table's
//	schema; expression columns have no table and take the type of their
//	values.
static std::vector<FieldDesc>
resultFields(SqlHandle *h, sqlite3_stmt *stmt, const std::vector<ColumnSeen> &seen)
{
    int ncol = sqlite3_column_count(stmt);
    InternalSql internal(h);
    std::vector<FieldDesc> fields;
    fields.reserve((size_t) ncol);
    for (int i = 0; i < ncol; i++) {
	const char *table = sqlite3_column_table_name(stmt, i);
	const char *name = sqlite3_column_name(stmt, i);
	FieldType ft = {MSQL_CHAR_TYPE, -1};
	int notNull = 0, primaryKey = 0;
	if (table != nullptr) {
	    ft = typeFromDecl(sqlite3_column_decltype(stmt, i));
	    const char *origin = sqlite3_column_origin_name(stmt, i);
	    const char *schema = sqlite3_column_database_name(stmt, i);
	    sqlite3_table_column_metadata(h->db, schema, table, origin, nullptr, nullptr,
					  &notNull, &primaryKey, nullptr);
	} else if (seen[(size_t) i].firstType == SQLITE_INTEGER) {
	    ft = {MSQL_INT_TYPE, MSQL_INT_LENGTH};
	} else if (seen[(size_t) i].firstType == SQLITE_FLOAT) {
	    ft = {MSQL_REAL_TYPE, MSQL_REAL_LENGTH};
	}
	fields.push_back({table ? table : "", name ? name : "", ft.type, ft.length, notNull != 0,
			  primaryKey != 0});
    }
    return fields;
}

// The longest decimal of a 64-bit integer, its sign included.
static const size_t INT_TEXT_SIZE = 1 + DECIMAL_TEXT_SIZE;

// intTextTo --
//	Writes v in decimal into buf (INT_TEXT_SIZE bytes, no terminating
//	zero) and returns its length: the text SQLite gives the same value.
static size_t
intTextTo(sqlite3_int64 v, char *buf)
{
    if (v < 0) {
	// Unsigned, so that the most negative value has its digits too.
	buf[0] = '-';
	return 1 + decimalTo(0ULL - (unsigned long long) v, buf + 1);
    }
    return decimalTo((unsigned long long) v, buf);
}

// streamRows --
//	Hands each row to the sink as SQLite steps it (the first step already
//	done, its result in rc), then the field descriptions.  A step error
//	ends the reply with an error.
static void
streamRows(SqlHandle *h, sqlite3_stmt *stmt, int rc, ResultSink &sink)
{
    int ncol = sqlite3_column_count(stmt);
    if (!sink.columns(ncol)) {
	return;
    }
    std::vector<ColumnSeen> seen((size_t) ncol);
    std::vector<const char *> values((size_t) ncol);
    std::vector<int> lengths((size_t) ncol);
    // Each column's real, written out by us rather than by SQLite, whose
    // text keeps only 15 digits.
    std::vector<char> reals((size_t) ncol * REAL_TEXT_SIZE);
    // Each column's integer, written out by us too: SQLite's text of it
    // is the same decimal, but made in a value of its own, memory taken
    // from the allocator, for every integer of every row.
    std::vector<char> ints((size_t) ncol * INT_TEXT_SIZE);
    while (rc == SQLITE_ROW) {
	for (int i = 0; i < ncol; i++) {
	    // One call into the statement per value, the rest on the value
	    // itself: each sqlite3_column_* call pays its own entry and exit
	    // checks, a fifth of a large select's server time when every
	    // value took two or three of them.  The handles run without
	    // SQLite's mutexes, so such a value reads as a protected one.
	    sqlite3_value *v = sqlite3_column_value(stmt, i);
	    int type = sqlite3_value_type(v);
	    if (type == SQLITE_NULL) {
		values[(size_t) i] = nullptr;
		continue;
	    }
	    int len;
	    if (type == SQLITE_FLOAT) {
		char *buf = &reals[(size_t) i * REAL_TEXT_SIZE];
		len = (int) realTextTo(sqlite3_value_double(v), buf);
		values[(size_t) i] = buf;
	    } else if (type == SQLITE_INTEGER) {
		char *buf = &ints[(size_t) i * INT_TEXT_SIZE];
		len = (int) intTextTo(sqlite3_value_int64(v), buf);
		values[(size_t) i] = buf;
	    } else {
		values[(size_t) i] = type == SQLITE_BLOB
			? (const char *) sqlite3_value_blob(v)
			: (const char *) sqlite3_value_text(v);
		len = sqlite3_value_bytes(v);
		if (values[(size_t) i] == nullptr) {
		    // An empty blob has no bytes to point at.
		    values[(size_t) i] = "";
		}
	    }
	    lengths[(size_t) i] = len;
	    ColumnSeen &cs = seen[(size_t) i];
	    if (cs.firstType == 0) {
		cs.firstType = type;
	    }
	}
	if (!sink.row(ncol, values.data(), lengths.data())) {
	    return;
	}
	rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) {
	sink.error(statementError(h, sqlite3_extended_errcode(h->db) & 0xff));
	return;
    }
    sink.fields(resultFields(h, stmt, seen));
}

// runStatement --
//	Steps a prepared statement (prepFlags: what the authorizer saw) and
//	hands its whole reply to the sink.
static void
runStatement(SqlHandle *h, sqlite3_stmt *stmt, unsigned prepFlags, ResultSink &sink)
{
    sqlite3_int64 changesBefore = sqlite3_total_changes64(h->db);
    int rc = sqlite3_step(stmt);
    if (prepFlags & PREP_ALTER) {
	// Adding a column with a check makes SQLite look for existing rows
	// that fail it, with a select of its own: its column is no result.
	while (rc == SQLITE_ROW) {
	    rc = sqlite3_step(stmt);
	}
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
	sink.error(statementError(h, sqlite3_extended_errcode(h->db) & 0xff));
	return;
    }
    if (!(h->access() & ACCESS_WRITE) && sqlite3_txn_state(h->db, "main") == SQLITE_TXN_WRITE) {
	// A read-only grant may open transactions but not hold the write
	// lock (BEGIN IMMEDIATE or EXCLUSIVE), which would shut writers out.
	sqlite3_reset(stmt);
	sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
	sink.error(reasonText(REASON_WRITE_DENIED, h->dbName));
	return;
    }
    if (sqlite3_column_count(stmt) > 0 && !(prepFlags & PREP_ALTER)) {
	// The first step took the snapshot: what it holds is shown only
	// once it is on disk.
	if (h->dur != nullptr && !durableReadable(h->dur)) {
	    sink.error(reasonText(REASON_SYNC_FAILED_READ, h->dbName));
	    return;
	}
	streamRows(h, stmt, rc, sink);
	return;
    }
    // Statements that change no rows (DDL, pragmas, transaction control)
    // announce none, whatever the last insert, update or delete changed.
    sink.changed(sqlite3_total_changes64(h->db) != changesBefore ? sqlite3_changes(h->db) : 0);
}

// One client's handle on one SQLite database.
class SqliteSession : public BackendSession {
public:
    SqlHandle h;

    ~SqliteSession() override {
	BudgetScope scope(h.budget);
	if (h.db != nullptr) {
	    stmtCacheClear(&h);
	    dbClose(h.db);
	}
	groupRelease(h.group);
	groupForget(&h);
	dbRelease(h.dbName);
	budgetEnter(nullptr);
	budgetRelease(h.budget);
    }

    bool query(const std::string &text, ResultSink &sink) override;

    bool tables(std::vector<std::string> *names, std::string *err) override {
	BudgetScope scope(h.budget);
	InternalSql internal(&h);
	sqlite3_stmt *stmt = nullptr;
	const char *sql = "SELECT name FROM sqlite_schema WHERE type IN ('table','view')"
			  " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";
	if (sqlite3_prepare_v2(h.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
	    *err = sqlite3_errmsg(h.db);
	    return false;
	}
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
	    names->emplace_back((const char *) sqlite3_column_text(stmt, 0));
	}
	if (rc != SQLITE_DONE) {
	    *err = sqlite3_errmsg(h.db);
	}
	sqlite3_finalize(stmt);
	return rc == SQLITE_DONE;
    }

    // The table's name is bound, never pasted into the SQL.
    bool describe(const std::string &table, std::vector<FieldDesc> *fields, std::string *err) override {
	BudgetScope scope(h.budget);
	InternalSql internal(&h);
	sqlite3_stmt *stmt = nullptr;
	const char *sql = "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)";
	if (sqlite3_prepare_v2(h.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
	    *err = sqlite3_errmsg(h.db);
	    return false;
	}
	sqlite3_bind_text(stmt, 1, table.data(), (int) table.size(), SQLITE_TRANSIENT);
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
	    FieldType ft = typeFromDecl((const char *) sqlite3_column_text(stmt, 1));
	    fields->push_back({table, (const char *) sqlite3_column_text(stmt, 0), ft.type,
			       std::max(ft.length, 0), sqlite3_column_int(stmt, 2) != 0,
			       sqlite3_column_int(stmt, 3) != 0});
	}
	if (rc != SQLITE_DONE) {
	    *err = sqlite3_errmsg(h.db);
	}
	sqlite3_finalize(stmt);
	if (rc == SQLITE_DONE && fields->empty()) {
	    *err = reasonText(REASON_UNKNOWN_TABLE, table);
	}
	return err->empty();
    }

    void grantChanged() override {
	BudgetScope scope(h.budget);
	stmtCacheClear(&h);
    }

    bool inTransaction() override {
	return !sqlite3_get_autocommit(h.db);
    }

    // A deferred BEGIN holds nothing until its first read takes the
    // snapshot and its first write the write lock; BEGIN IMMEDIATE takes
    // the lock at once.
    TransactionHold transactionHold() override {
	if (sqlite3_get_autocommit(h.db)) {
	    return HOLDS_NOTHING;
	}
	switch (sqlite3_txn_state(h.db, "main")) {
	case SQLITE_TXN_WRITE:
	    return HOLDS_WRITE;
	case SQLITE_TXN_READ:
	    return HOLDS_SNAPSHOT;
	default:
	    return HOLDS_NOTHING;
	}
    }

    void rollback() override {
	if (!sqlite3_get_autocommit(h.db)) {
	    BudgetScope scope(h.budget);
	    InternalSql internal(&h);
	    sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
	}
    }
};

// mayDeclareColumns --
//	Whether a client's statement may declare columns, whose types are
//	then rewritten: it starts with create or alter, or with a comment
//	that may hide either.  Every other statement, nearly all that a
//	client sends and all that the statement cache serves again, skips
//	the rewrite.
static bool
mayDeclareColumns(const std::string &text)
{
    const char *p = text.c_str();
    while (isspace((unsigned char) *p)) {
	p++;
    }
    return strncmp(p, "--", 2) == 0 || strncmp(p, "/*", 2) == 0 || strncasecmp(p, "create", 6) == 0
	|| strncasecmp(p, "alter", 5) == 0;
}

// SqliteSession::query --
//	Runs one statement: from the cache or prepared under the authorizer;
//	a plain write joins the database's group commit, anything else runs
//	here under the database's write lock when it writes.  Returns false
//	if the connection was lost.
bool
SqliteSession::query(const std::string &clientText, ResultSink &sink)
{
    BudgetScope scope(h.budget);
    std::string rewritten;
    if (mayDeclareColumns(clientText)) {
	rewritten = rewriteColumnTypes(clientText, DIALECT_SQLITE);
    }
    const std::string &text = rewritten.empty() ? clientText : rewritten;
    const char *sql = text.c_str();
    size_t len = text.size();
    h.watch.stop();
    sqlite3_stmt *stmt = nullptr;
    unsigned prepFlags = 0;
    int rc = SQLITE_ERROR;
    bool oneRow = false;
    if ((h.access() & ACCESS_WRITE) && sqlite3_get_autocommit(h.db)) {
	// A plain insert that will join a group is authorized here in the
	// form it runs as there, which every such insert into its table
	// shares: one preparation, kept in the cache, serves them all.
	std::string shape = groupInsertShape(sql);
	if (!shape.empty() && stmtCacheGet(&h, shape.c_str(), shape.size(), &stmt, &prepFlags) == SQLITE_OK
		&& stmt != nullptr && !sqlite3_stmt_readonly(stmt)
		&& groupEligible(&h, stmt, prepFlags, sql)) {
	    rc = SQLITE_OK;
	    oneRow = true;
	}
    }
    if (rc != SQLITE_OK) {
	rc = stmtCacheGet(&h, sql, len, &stmt, &prepFlags);
    }
    if (rc == STMT_TRAILING) {
	sink.error(reasonText(REASON_ONE_STATEMENT));
	return !sink.broken;
    }
    if (rc != SQLITE_OK) {
	sink.error(statementError(&h, rc));
	return !sink.broken;
    }
    if (stmt == nullptr) {
	sink.error(reasonText(REASON_EMPTY_QUERY));
	return !sink.broken;
    }
    // Only a refusal of this statement's own preparation names a reason.
    h.denied.clear();
    // SQLite counts any journal_mode pragma as a write, though without a
    // value it only reports the mode.
    const bool readOnly = sqlite3_stmt_readonly(stmt) || (prepFlags & PREP_JOURNAL_QUERY) != 0;
    if (!(h.access() & ACCESS_WRITE) && !readOnly) {
	sink.error(reasonText(REASON_WRITE_DENIED, h.dbName));
    } else if (!readOnly && h.dur->fenced.load()) {
	sink.error(reasonText(REASON_SYNC_FAILED, h.dbName));
    } else if (!readOnly && groupEligible(&h, stmt, prepFlags, sql)) {
	GroupOutcome out = groupRun(h.group, &h, sql, len, oneRow, &sink);
	if (out.late) {
	    // Its reply leaves from the thread that learns its commit is on
	    // disk.
	} else if (out.ok) {
	    sink.changed(out.changes);
	} else {
	    sink.error(out.error);
	}
    } else {
	// Held by a writing statement until it is reset, which is when its
	// implicit transaction commits.  A client whose own transaction
	// holds SQLite's write lock already doesn't queue for it: the writers
	// queued there wait for its commit, and it would wait for them to
	// give up.
	std::unique_lock<std::timed_mutex> writer(*dbWriteLock(h.dbName), std::defer_lock);
	const bool holdsLock = !readOnly && sqlite3_txn_state(h.db, "main") == SQLITE_TXN_WRITE;
	if (!readOnly && !holdsLock
		&& !writer.try_lock_for(std::chrono::milliseconds(sqliteConfig.busyTimeout))) {
	    sink.error("database is locked");
	} else {
	    if (writer.owns_lock() || holdsLock) {
		// Other writers wait while this reply is under way: a client
		// that reads it slowly must not keep them waiting for long.
		sink.boundReply(gateConfig.writeReplyTimeout);
	    }
	    // Its time-out counts from here: waiting for the write lock has
	    // a bound of its own.
	    h.watch.start(h.fd(), sink.mustEndBy);
	    runStatement(&h, stmt, prepFlags, sink);
	}
	if (sqlite3_stmt_busy(stmt)) {
	    // The reply was cut short (an error reply, or a client that is
	    // gone): undo what the statement has done rather than let
	    // resetting it commit work whose reply never arrived whole.
	    sqlite3_interrupt(h.db);
	    sqlite3_step(stmt);
	}
	sqlite3_reset(stmt);
    }
    h.watch.stop();
    return !sink.broken;
}

// The SQLite engine.
class SqliteBackend : public Backend {
public:
    std::string engine() override {
	return std::string("SQLite ") + sqlite3_libversion();
    }

    bool start(std::string *err) override {
	if (!sandboxInit(sqliteConfig.serverMemory)) {
	    *err = "SQLite refused the allocator or threading settings";
	    return false;
	}
	// Where SQLite puts a temporary file when a handle has one (a load's
	// index builds; clients' handles keep theirs in memory): the data
	// directory, only the server's own, not a directory all users share.
	sqlite3_temp_directory = sqlite3_mprintf("%s", gateConfig.dataDir.c_str());
	return true;
    }

    std::vector<std::string> databases() override {
	return dbList();
    }

    BackendSession *open(const EngineClient *c, const std::string &name, std::string *err) override {
	if (!dbAcquire(name)) {
	    *err = reasonText(REASON_UNKNOWN_DATABASE, name);
	    return nullptr;
	}
	auto s = std::make_unique<SqliteSession>();
	s->h.client = c;
	s->h.dbName = name;
	s->h.budget = budgetNew(sqliteConfig.connMemory);
	BudgetScope scope(s->h.budget);
	s->h.db = dbOpen(name, &s->h, err);
	if (s->h.db == nullptr) {
	    // Lets go of the name and the budget.
	    return nullptr;
	}
	dbRegister(s->h.db);
	s->h.group = groupAcquire(name);
	s->h.dur = dbDurability(name);
	return s.release();
    }

    bool create(const std::string &name, std::string *err) override {
	return dbCreate(name, err);
    }

    bool drop(const std::string &name, std::string *err) override {
	return dbDrop(name, err);
    }

    bool load(const std::string &name, const std::string &file, std::string *err) override {
	return dbLoad(name, file, err);
    }

    bool backup(const std::string &name, const std::string &file, std::string *err) override {
	return dbBackup(name, file, err);
    }

    void interruptAll() override {
	dbInterruptAll();
    }
};

SqliteConfig sqliteConfig;

// sqliteOptions --
//	The SQLite engine's options.
std::vector<GateOption>
sqliteOptions()
{
    SqliteConfig &c = sqliteConfig;
    return {
	{"--busy-timeout", nullptr, "MS", GateOption::NUMBER, &c.busyTimeout, 0, 600000, 1,
	 "how long a statement waits for another connection's lock (default %s)", false},
	{"--max-value-bytes", nullptr, "N", GateOption::NUMBER, &c.maxValueBytes, MAX_PACKET_PAYLOAD,
	 1000000000, 1, "the longest text or blob a statement may make (default %s)", false},
	{"--connection-memory", nullptr, "MB", GateOption::NUMBER64, &c.connMemory, 1, 1 << 20, 1 << 20,
	 "SQLite memory one connection may hold (default %s)", false},
	{"--server-memory", nullptr, "MB", GateOption::NUMBER64, &c.serverMemory, 1, 1 << 24, 1 << 20,
	 "SQLite memory all connections together may hold (default %s)", false},
    };
}

// sqliteBackend --
//	The one SQLite engine of the process.
Backend *
sqliteBackend()
{
    static SqliteBackend engine;
    return &engine;
}
