// group.cpp --
//
//	Group commit.  Autocommit writes to one database that wait for the
//	write lock at the same time are run together: each statement in a
//	savepoint of its own (a one-row insert needs none) inside one
//	transaction, which commits once for all of them and is synced after
//	the write lock passed on.  Only then does each client get its reply,
//	with its own changed-row count, or its own error when its statement
//	failed and was rolled back alone.
//
//	The statements run on a handle of the database's own, never on a
//	client's, each prepared under its own client's grant.  A writer
//	that finds nobody writing leads: it commits at once, with no waiting
//	for company, and answers itself.  Writers that come while one leads
//	are queued for the database's writer loop, which commits them group
//	after group; its sync loop syncs each and its reply loop sends the
//	replies into the clients' sockets, so that the writers' own threads
//	go back to reading their clients at once and no thread is woken per
//	write (only one where TLS keeps the reply to the client's own
//	thread).

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <deque>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "sqlite_backend.h"

struct Pending {
    SqlHandle *c;
    const char *sql;
    size_t len;
    bool oneRow;                  // a plain insert of one row (groupInsertShape)
    std::string text;             // a late reply's own copy of the SQL
    // Where its reply goes once it is final, from whichever thread
    // learns that; null: its own thread waits for it (done, cv).
    LateReply *late = nullptr;
    std::chrono::steady_clock::time_point since;  // when it was queued
    bool taken = false;           // in a leader's batch
    bool done = false;            // its outcome is final (and on disk)
    GroupOutcome outcome;
    // Woken alone when its statement is done or when it is to lead, so
    // that a hand-over does not wake every writer waiting.
    std::condition_variable cv;
};

// A group that committed, waiting for a sync to cover its number.
struct Committed {
    uint64_t number;
    std::vector<Pending *> batch;
};

struct Group {
    std::string dbName;
    int users = 0;                // connections that selected the database
    std::mutex m;
    std::vector<Pending *> queue;
    bool leading = false;
    // The shared writer handle, its statement cache and its state for the
    // authorizer and the progress handler.
    SqlHandle conn;
    MemBudget *budget = nullptr;
    std::atomic<int> walFrames{0};  // in the log after the last commit
    // A handle of its own for checkpoints run outside the write lock, and
    // whether one runs (guarded by m).
    sqlite3 *checkpointDb = nullptr;
    bool checkpointing = false;
    bool fullSync = false;        // the shared handle's level: FULL, or NORMAL
    std::atomic<bool> contended{false};  // writers queued during the last commit
    DbDurability *dur = nullptr;  // the process's, never freed
    // The writer loop, which commits the queued statements group after
    // group, and the sync loop, which syncs after it and sends the
    // replies, while their writers' threads are back reading their
    // clients; started with the first statement that waits for either.
    // The rest is guarded by m.
    // The replies of a synced group go to a third loop, so that the next
    // sync begins at once: waking a client costs its reply's sender about
    // as much as the sync itself for a group of twenty.
    std::thread writer, syncer, replier;
    bool loops = false, stopping = false;
    bool writerIdle = false, syncerIdle = false, replierIdle = false;
    std::condition_variable writerCv, syncerCv, replierCv;
    std::deque<Committed> unsynced;
    std::deque<std::vector<Pending *>> unanswered;
};

// Frames in the log past which a group checkpoints, as SQLite's own
// automatic checkpoint does: outside the write lock, so that writers go
// on meanwhile.  Writers that never pause leave such a checkpoint always
// behind, and the log starts over only once one caught up before the
// next write; past the second bound the checkpoint runs under the write
// lock, which it then always does.
static const int checkpointFrames = 1000;
static const int checkpointFramesLocked = 2000;

// walCommitted --
//	SQLite's hook after each commit on the shared handle: it replaces
//	the automatic checkpoint, which would run inside the commit, before
//	any member of the group could be answered.
static int
walCommitted(void *arg, sqlite3 *, const char *, int frames)
{
    ((Group *) arg)->walFrames = frames;
    return SQLITE_OK;
}

static std::mutex groupsMutex;
static std::map<std::string, std::unique_ptr<Group>> groups;

// groupAcquire --
//	The group of a database, for one more connection that selected it.
Group *
groupAcquire(const std::string &dbName)
{
    std::lock_guard<std::mutex> lock(groupsMutex);
    std::unique_ptr<Group> &g = groups[dbName];
    if (!g) {
	g = std::make_unique<Group>();
	g->dbName = dbName;
	g->conn.dbName = dbName;
	g->dur = dbDurability(dbName);
    }
    g->users++;
    return g.get();
}

// groupRelease --
//	Undoes one groupAcquire; the last one closes the shared handle, so
//	that a database nobody uses can be dropped or replaced.
void
groupRelease(Group *g)
{
    if (g == nullptr) {
	return;
    }
    std::lock_guard<std::mutex> lock(groupsMutex);
    if (--g->users > 0) {
	return;
    }
    {
	std::lock_guard<std::mutex> gl(g->m);
	g->stopping = true;
	g->writerCv.notify_one();
	g->syncerCv.notify_one();
	g->replierCv.notify_one();
    }
    if (g->loops) {
	g->writer.join();
	g->syncer.join();
	g->replier.join();
    }
    if (g->conn.db != nullptr) {
	stmtCacheClear(&g->conn);
	dbClose(g->conn.db);
	g->conn.db = nullptr;
    }
    durableCloseLog(g->dur);
    if (g->checkpointDb != nullptr) {
	sqlite3_close_v2(g->checkpointDb);
    }
    budgetRelease(g->budget);
    groups.erase(g->dbName);
}

// hasConflictClause --
//	True if the text holds "or rollback", "or fail" or "or abort" as
//	words outside literals, quoted names and comments.  Such a clause
//	would end the shared transaction (or leave half a statement in it),
//	so the statement runs alone.  Words that only look like one (a
//	column named "fail") make it run alone too, which costs nothing.
static bool
hasConflictClause(const char *sql)
{
    std::string prev;
    const char *p = sql;
    while (*p != '\0') {
	if (isspace((unsigned char) *p)) {
	    p++;
	} else if (p[0] == '-' && p[1] == '-') {
	    p += strcspn(p, "\n");
	} else if (p[0] == '/' && p[1] == '*') {
	    const char *e = strstr(p + 2, "*/");
	    p = e ? e + 2 : p + strlen(p);
	} else if (*p == '\'' || *p == '"' || *p == '`' || *p == '[') {
	    char close = *p == '[' ? ']' : *p;
	    const char *e = strchr(p + 1, close);
	    p = e ? e + 1 : p + strlen(p);
	    prev.clear();
	} else if (isalnum((unsigned char) *p) || *p == '_') {
	    std::string word;
	    while (isalnum((unsigned char) *p) || *p == '_' || *p == '$') {
		word += (char) tolower((unsigned char) *p++);
	    }
	    if (prev == "or" && (word == "rollback" || word == "fail" || word == "abort")) {
		return true;
	    }
	    prev = word;
	} else {
	    p++;
	    prev.clear();
	}
    }
    return false;
}

// groupEligible --
//	Whether a prepared statement of c may join a group: a plain insert,
//	update or delete (no RETURNING, no temporary object, nothing done by
//	triggers or through views, no conflict clause that ends a
//	transaction), sent outside a transaction of the client's own.
bool
groupEligible(SqlHandle *c, sqlite3_stmt *stmt, unsigned prepFlags, const char *sql)
{
    return c->group != nullptr && (prepFlags & PREP_DML) != 0
	&& (prepFlags & (PREP_OTHER | PREP_TEMP | PREP_NESTED)) == 0
	&& sqlite3_column_count(stmt) == 0 && sqlite3_get_autocommit(c->db)
	&& !hasConflictClause(sql);
}

// internalExec --
//	Runs one of the group's own statements on the shared handle, kept
//	prepared in its cache like any other.
static bool
internalExec(Group *g, const char *sql)
{
    g->conn.internalSql = true;
    sqlite3_stmt *stmt = nullptr;
    unsigned flags = 0;
    bool ok = stmtCacheGet(&g->conn, sql, strlen(sql), &stmt, &flags) == SQLITE_OK && stmt != nullptr
	&& sqlite3_step(stmt) == SQLITE_DONE;
    if (stmt != nullptr) {
	sqlite3_reset(stmt);
    }
    g->conn.internalSql = false;
    return ok;
}

// A value of a plain insert's values list, bound in place of its
// literal.
struct InsertValue {
    enum { INTEGER, REAL, TEXT, NUL } kind;
    sqlite3_int64 integer;
    const char *text;             // in the member's SQL; '' still doubled
    size_t len;
};

// bindableInsert --
//	If sql is "insert into NAME [(COLUMNS)] values (V, ...)", one row of
//	integers of at most 18 digits, decimal reals, quoted strings and
//	nulls, and nothing after it, sets *shape to the same text with a parameter for each
//	value and *values to the values, and returns true.  Distinct values
//	then share one prepared statement on the shared handle.  Any other
//	form (a blob, an expression, a quoted name, a second row)
//	runs as sent.  A real is bound as its text and read by SQLite's own
//	cast, which reads it as the parser reads the literal.
static bool
bindableInsert(const char *sql, std::string *shape, std::vector<InsertValue> *values)
{
    const char *p = sql;
    auto blanks = [&] {
	while (isspace((unsigned char) *p)) {
	    p++;
	}
    };
    auto word = [&](const char *w) {
	size_t n = strlen(w);
	if (strncasecmp(p, w, n) != 0 || isalnum((unsigned char) p[n]) || p[n] == '_') {
	    return false;
	}
	p += n;
	blanks();
	return true;
    };
    auto name = [&] {
	if (!isalpha((unsigned char) *p) && *p != '_') {
	    return false;
	}
	while (isalnum((unsigned char) *p) || *p == '_') {
	    p++;
	}
	blanks();
	return true;
    };
    blanks();
    if (!word("insert") || !word("into") || !name()) {
	return false;
    }
    if (*p == '(') {
	p++;
	blanks();
	while (name() && *p == ',') {
	    p++;
	    blanks();
	}
	if (*p != ')') {
	    return false;
	}
	p++;
	blanks();
    }
    if (!word("values") || *p != '(') {
	return false;
    }
    shape->assign(sql, (size_t) (p - sql) + 1);
    p++;
    values->clear();
    for (;;) {
	blanks();
	InsertValue v{InsertValue::NUL, 0, nullptr, 0};
	if (*p == '\'') {
	    const char *start = ++p;
	    while (*p != '\0' && !(*p == '\'' && p[1] != '\'')) {
		p += *p == '\'' ? 2 : 1;
	    }
	    if (*p != '\'') {
		return false;
	    }
	    v = {InsertValue::TEXT, 0, start, (size_t) (p - start)};
	    p++;
	} else if (isdigit((unsigned char) *p) || (*p == '-' && isdigit((unsigned char) p[1]))) {
	    const char *start = p;
	    p += *p == '-';
	    while (isdigit((unsigned char) *p)) {
		p++;
	    }
	    const char *digitsEnd = p;
	    if (*p == '.' && isdigit((unsigned char) p[1])) {
		for (p++; isdigit((unsigned char) *p); p++) {
		}
	    }
	    if ((*p == 'e' || *p == 'E') && (isdigit((unsigned char) p[1])
		    || ((p[1] == '-' || p[1] == '+') && isdigit((unsigned char) p[2])))) {
		for (p += 2; isdigit((unsigned char) *p); p++) {
		}
	    }
	    if (p - start > 40 || isalnum((unsigned char) *p) || *p == '.' || *p == '_') {
		return false;
	    }
	    if (p != digitsEnd) {
		// A real: SQLite reads the text into a number as it reads
		// the literal, so that the value is the very same.
		v = {InsertValue::REAL, 0, start, (size_t) (p - start)};
	    } else if (p - start > 18) {
		return false;
	    } else {
		v = {InsertValue::INTEGER, strtoll(start, nullptr, 10), nullptr, 0};
	    }
	} else if (!word("null")) {
	    return false;
	}
	values->push_back(v);
	*shape += values->size() > 1 ? ", " : "";
	*shape += v.kind == InsertValue::REAL ? "CAST(? AS REAL)" : "?";
	blanks();
	if (*p == ')') {
	    break;
	}
	if (*p++ != ',') {
	    return false;
	}
    }
    p++;
    blanks();
    *shape += ")";
    return *p == '\0';
}

// groupInsertShape --
//	The text with parameters that a plain insert runs as on the shared
//	handle, or an empty one if it runs as sent.
std::string
groupInsertShape(const char *sql)
{
    std::string shape;
    std::vector<InsertValue> values;
    return bindableInsert(sql, &shape, &values) ? shape : std::string();
}

// bindValues --
//	Binds the values of a plain insert to its shape's parameters.
//	Returns false if SQLite refused one.
static bool
bindValues(sqlite3_stmt *stmt, const std::vector<InsertValue> &values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); i++) {
	const InsertValue &v = values[i];
	int rc = SQLITE_OK;
	if (v.kind == InsertValue::INTEGER) {
	    rc = sqlite3_bind_int64(stmt, (int) i + 1, v.integer);
	} else if (v.kind == InsertValue::REAL) {
	    rc = sqlite3_bind_text(stmt, (int) i + 1, v.text, (int) v.len, SQLITE_TRANSIENT);
	} else if (v.kind == InsertValue::TEXT) {
	    text.assign(v.text, v.len);
	    for (size_t q = text.find("''"); q != std::string::npos; q = text.find("''", q + 1)) {
		text.erase(q, 1);
	    }
	    rc = sqlite3_bind_text(stmt, (int) i + 1, text.data(), (int) text.size(), SQLITE_TRANSIENT);
	}
	if (rc != SQLITE_OK) {
	    return false;
	}
    }
    return true;
}

// runMember --
//	Runs one member's statement on the shared handle, under its own
//	grant and its own time-out.  Returns true if it succeeded.
static bool
runMember(Group *g, Pending *p)
{
    SqlHandle *w = &g->conn;
    w->authFor = p->c;
    // The shared handle has no client of its own to look at.
    w->watch.start(-1, std::chrono::steady_clock::time_point());
    sqlite3_stmt *stmt = nullptr;
    unsigned flags = 0;
    // The shared handle's cache serves every member: a member reaches the
    // group only after its own handle prepared the text under its grant
    // as it is now, and every grant that may write gets the same answers
    // from the authorizer.
    std::string shape;
    std::vector<InsertValue> values;
    const bool bound = bindableInsert(p->sql, &shape, &values);
    const char *text = bound ? shape.c_str() : p->sql;
    size_t len = bound ? shape.size() : p->len;
    int rc = stmtCacheGet(w, text, len, &stmt, &flags);
    if (rc != SQLITE_OK && rc != STMT_TRAILING && w->denied.empty()) {
	// The shared handle's copy of the schema may be older than the
	// member's own handle's: after a table was made anew there, the
	// statement fails to compile here against the old columns, and
	// SQLite doesn't look again by itself for such an error.  Reading
	// the catalog brings the copy up to date; then once more.
	internalExec(g, "SELECT count(*) FROM sqlite_schema");
	rc = stmtCacheGet(w, text, len, &stmt, &flags);
    }
    if (rc == SQLITE_OK && stmt != nullptr && bound && !bindValues(stmt, values)) {
	// Sent as it came, the member's own handle prepared it.
	rc = stmtCacheGet(w, p->sql, p->len, &stmt, &flags);
    }
    if (rc == SQLITE_OK && stmt != nullptr) {
	w->denied.clear();
	rc = sqlite3_step(stmt);
	if (rc == SQLITE_DONE) {
	    p->outcome.ok = true;
	    p->outcome.changes = sqlite3_changes(w->db);
	} else {
	    rc = sqlite3_extended_errcode(w->db) & 0xff;
	}
	sqlite3_reset(stmt);
    }
    if (!p->outcome.ok) {
	p->outcome.error = rc == STMT_TRAILING ? reasonText(REASON_ONE_STATEMENT) : statementError(w, rc);
    }
    w->authFor = nullptr;
    w->watch.stop();
    return p->outcome.ok;
}

// ioFailed --
//	Whether the shared handle's last failure was the disk's: perhaps a
//	sync inside SQLite, which fences the database as one of ours does.
static bool
ioFailed(Group *g)
{
    return (sqlite3_extended_errcode(g->conn.db) & 0xff) == SQLITE_IOERR;
}

static void failUnsynced(Group *g, const std::vector<Pending *> &batch);

// setSyncLevel --
//	Has the shared handle sync inside each commit (full) or leave the
//	sync to the group (not); changed only outside a transaction, and only
//	when it differs.
static void
setSyncLevel(Group *g, bool full)
{
    if (g->fullSync != full
	    && internalExec(g, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
	g->fullSync = full;
    }
}

// extendLog --
//	Gives the log, once, the blocks it takes between two restarts, so
//	that each commit's sync overwrites blocks already there.  A log
//	starts over from its beginning after a checkpoint caught up, which
//	the checkpoint under the write lock forces past its bound; a little
//	more room covers the commits that pass it.  SQLite's write lock,
//	taken by an empty transaction, keeps every other writer away while
//	the file grows.
static void
extendLog(Group *g)
{
    if (!internalExec(g, "BEGIN IMMEDIATE")) {
	return;
    }
    sqlite3_stmt *stmt = nullptr;
    unsigned flags = 0;
    int64_t pageSize = 0;
    g->conn.internalSql = true;
    if (stmtCacheGet(&g->conn, "PRAGMA page_size", 16, &stmt, &flags) == SQLITE_OK && stmt != nullptr
	    && sqlite3_step(stmt) == SQLITE_ROW) {
	pageSize = sqlite3_column_int64(stmt, 0);
    }
    if (stmt != nullptr) {
	sqlite3_reset(stmt);
    }
    g->conn.internalSql = false;
    if (pageSize > 0) {
	const int64_t frames = checkpointFramesLocked + checkpointFramesLocked / 8;
	durableExtendLog(g->dur, 32 + frames * (pageSize + 24));
    }
    internalExec(g, "ROLLBACK");
}

// runBatch --
//	Runs a batch in one transaction, each statement in its own
//	savepoint (a lone one and a one-row insert need none), and commits.  A failed commit
//	fails every member.  Returns the commit's number, 0 if nothing came
//	to a commit (or a lone one synced inside it).  Grouped statements
//	run in a transaction of their own, so that their number is taken
//	only once it holds SQLite's write lock: a reader waits for a
//	numbered commit, and none can then be held up by a reader's own open
//	transaction.
static uint64_t
runBatch(Group *g, const std::vector<Pending *> &batch)
{
    std::string err;
    if (g->conn.db == nullptr) {
	g->conn.db = dbOpen(g->dbName, &g->conn, &err);
	if (g->conn.db == nullptr) {
	    for (Pending *p : batch) {
		p->outcome.error = err;
	    }
	    return 0;
	}
	dbRegister(g->conn.db);
	sqlite3_wal_hook(g->conn.db, walCommitted, g);
	// Its commits are made durable after the write lock is let go, by
	// a sync of the log of the server's own.
	g->conn.internalSql = true;
	sqlite3_exec(g->conn.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
	g->conn.internalSql = false;
	extendLog(g);
    }
    const bool alone = batch.size() == 1;
    sqlite3 *db = g->conn.db;
    if (alone && !g->contended.load() && g->dur->synced.load() == g->dur->numbered.load()) {
	// A lone writer with every commit before it on disk syncs inside
	// its commit, as a client's own handle does: nobody waits for the
	// lock meanwhile, the sync begins as soon as it can and covers
	// everything before it too, and a reader sees the commit only once
	// it is on disk, so it needs no number.  Once writers queued during
	// the last commit, they take the group's path even one at a time,
	// so that the next commit never waits for a sync.
	setSyncLevel(g, true);
	Pending *p = batch[0];
	if (!runMember(g, p) && ioFailed(g)) {
	    // A sync that failed inside the commit fences as one of ours.
	    durableFence(g->dur, p->outcome.error);
	    p->outcome.error = reasonText(REASON_SYNC_FAILED, g->dbName);
	}
	return 0;
    }
    setSyncLevel(g, false);
    size_t first = 0;             // the first member of the open transaction
    for (size_t i = 0; i < batch.size(); i++) {
	if (sqlite3_get_autocommit(db)) {
	    first = i;
	    if (!internalExec(g, "BEGIN IMMEDIATE")) {
		for (size_t k = i; k < batch.size(); k++) {
		    batch[k]->outcome.error = sqlite3_errmsg(db);
		}
		return 0;
	    }
	}
	Pending *p = batch[i];
	// Alone, a failed statement undoes itself, or the whole transaction.
	// So does a one-row insert, which fails before it writes whatever
	// the conflict clause of the table: no savepoint of its own needed.
	const bool savepoint = !alone && !p->oneRow;
	if (savepoint) {
	    internalExec(g, "SAVEPOINT member");
	}
	bool ran = runMember(g, p);
	if (!ran && ioFailed(g)) {
	    // Frames written before the commit restart the log, whose header
	    // SQLite syncs then: that may be the sync that failed.
	    durableFence(g->dur, p->outcome.error);
	    p->outcome.error = reasonText(REASON_SYNC_FAILED, g->dbName);
	}
	if (savepoint) {
	    if (!ran) {
		internalExec(g, "ROLLBACK TO member");
	    }
	    internalExec(g, "RELEASE member");
	}
	if (sqlite3_get_autocommit(db)) {
	    // Some failures (an interrupt, a full disk, no memory) roll back
	    // the whole transaction, savepoints and all: the members run in
	    // it so far have lost their work too, and say so.
	    for (size_t k = first; k < i; k++) {
		if (batch[k]->outcome.ok) {
		    batch[k]->outcome = GroupOutcome();
		    batch[k]->outcome.error = "Rolled back with another client's failed statement: "
			    + p->outcome.error;
		}
	    }
	    first = i + 1;
	}
    }
    if (g->dur->fenced.load()) {
	if (!sqlite3_get_autocommit(db)) {
	    internalExec(g, "ROLLBACK");
	}
	failUnsynced(g, batch);
	return 0;
    }
    if (sqlite3_get_autocommit(db)) {
	return 0;
    }
    // Numbered before it commits: a reader whose snapshot holds the
    // commit reads a number that covers it.
    uint64_t n = g->dur->numbered.fetch_add(1) + 1;
    if (!internalExec(g, "COMMIT")) {
	std::string why = sqlite3_errmsg(db);
	if (ioFailed(g)) {
	    durableFence(g->dur, why);
	    why = reasonText(REASON_SYNC_FAILED, g->dbName);
	}
	internalExec(g, "ROLLBACK");
	for (Pending *p : batch) {
	    if (p->outcome.ok) {
		p->outcome = GroupOutcome();
		p->outcome.error = why;
	    }
	}
    }
    g->dur->written.store(n);
    if (gateConfig.verbose && !alone) {
	logLine("group commit: %zu statements on %s", batch.size(), g->dbName.c_str());
    }
    return n;
}

// lead --
//	Takes the write lock, then the statements queued by then (into
//	*batch), runs and commits them.  Returns the group's commit number,
//	or 0 if nothing was committed.  If the lock can't be had in time,
//	the leader's own statement fails (the batch); the writer loop, which
//	has none (self null), fails instead those queued for as long as the
//	time-out and leaves the others for the next try.  The commit is not
//	yet on disk.
static uint64_t
lead(Group *g, Pending *self, std::vector<Pending *> *batch)
{
    std::unique_lock<std::timed_mutex> writer(*dbWriteLock(g->dbName), std::defer_lock);
    if (!writer.try_lock_for(std::chrono::milliseconds(sqliteConfig.busyTimeout))) {
	std::lock_guard<std::mutex> lock(g->m);
	auto waitedOut = [&](Pending *p) {
	    return self != nullptr ? p == self
		: std::chrono::steady_clock::now() - p->since
		    >= std::chrono::milliseconds(sqliteConfig.busyTimeout);
	};
	for (Pending *p : g->queue) {
	    if (waitedOut(p)) {
		p->outcome.error = "database is locked";
		batch->push_back(p);
	    }
	}
	g->queue.erase(std::remove_if(g->queue.begin(), g->queue.end(), waitedOut), g->queue.end());
	return 0;
    }
    {
	std::lock_guard<std::mutex> lock(g->m);
	batch->swap(g->queue);
	for (Pending *p : *batch) {
	    p->taken = true;
	}
    }
    if (g->dur->fenced.load()) {
	for (Pending *p : *batch) {
	    p->outcome.error = reasonText(REASON_SYNC_FAILED, g->dbName);
	}
	return 0;
    }
    if (g->budget == nullptr) {
	g->budget = budgetNew(sqliteConfig.connMemory);
    }
    budgetEnter(g->budget);
    uint64_t n = runBatch(g, *batch);
    // The log is copied back into the database now, still under the
    // write lock and the lead, so that nobody else uses the shared handle
    // meanwhile.  The checkpoint syncs the log first.
    if (g->conn.db != nullptr && g->walFrames >= checkpointFramesLocked) {
	sqlite3_wal_checkpoint_v2(g->conn.db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
	g->walFrames = 0;
    }
    budgetEnter(self != nullptr ? self->c->budget : nullptr);
    return n;
}

// finish --
//	Gives each member of a batch other than skip its final outcome: a
//	late reply is sent from here, a waiting thread is woken.  A late
//	member is never touched after its reply has gone: its thread may be
//	reusing it by then.
static void
finish(Group *g, const std::vector<Pending *> &batch, const Pending *skip = nullptr)
{
    for (Pending *p : batch) {
	if (p == skip) {
	    continue;
	}
	if (p->late != nullptr) {
	    LateReply *late = p->late;
	    GroupOutcome out = std::move(p->outcome);
	    if (out.ok) {
		late->changed(out.changes);
	    } else {
		late->error(out.error);
	    }
	    continue;
	}
	std::lock_guard<std::mutex> lock(g->m);
	p->done = true;
	p->cv.notify_one();
    }
}

// failUnsynced --
//	After a failed sync: every member whose statement it was to make
//	durable gets the fence's error instead.
static void
failUnsynced(Group *g, const std::vector<Pending *> &batch)
{
    for (Pending *m : batch) {
	if (m->outcome.ok) {
	    m->outcome = GroupOutcome();
	    m->outcome.error = reasonText(REASON_SYNC_FAILED, g->dbName);
	}
    }
}

// awaitWork --
//	One of the loops' wait (g->m held by lock): until has() says there
//	is work, idle set meanwhile so that whoever gives it work knows to
//	wake it.  Returns false once the group stops with nothing left.
template <class Has>
static bool
awaitWork(Group *g, std::unique_lock<std::mutex> &lock, bool *idle, std::condition_variable &cv, Has has)
{
    while (!has()) {
	if (g->stopping) {
	    return false;
	}
	*idle = true;
	cv.wait(lock);
	*idle = false;
    }
    return true;
}

static void leadOnce(Group *g, std::unique_lock<std::mutex> &lock, Pending *self);

// writerLoop --
//	Commits what is queued, group after group, each as soon as the one
//	before has committed, and hands each committed group to the sync
//	loop.  Idle while a writer's own thread leads.
static void
writerLoop(Group *g)
{
    std::unique_lock<std::mutex> lock(g->m);
    while (awaitWork(g, lock, &g->writerIdle, g->writerCv, [&] { return !g->queue.empty() && !g->leading; })) {
	leadOnce(g, lock, nullptr);
    }
}

// syncLoop --
//	Syncs the log up to the last group committed, then hands every group
//	the sync covered to the reply loop; meanwhile the writer loop commits
//	the next.
static void
syncLoop(Group *g)
{
    std::unique_lock<std::mutex> lock(g->m);
    while (awaitWork(g, lock, &g->syncerIdle, g->syncerCv, [&] { return !g->unsynced.empty(); })) {
	uint64_t top = g->unsynced.back().number;
	lock.unlock();
	bool ok = durableWait(g->dur, top);
	lock.lock();
	std::vector<Pending *> covered;
	while (!g->unsynced.empty() && g->unsynced.front().number <= top) {
	    std::vector<Pending *> &b = g->unsynced.front().batch;
	    covered.insert(covered.end(), b.begin(), b.end());
	    g->unsynced.pop_front();
	}
	if (!ok) {
	    failUnsynced(g, covered);
	}
	if (g->unsynced.empty() && g->unanswered.empty()) {
	    // No sync to begin: answering here spares waking the reply loop.
	    lock.unlock();
	    finish(g, covered);
	    lock.lock();
	    continue;
	}
	g->unanswered.push_back(std::move(covered));
	if (g->replierIdle) {
	    g->replierCv.notify_one();
	}
    }
}

// replyLoop --
//	Answers the members of each group that a sync covered, in turn.
static void
replyLoop(Group *g)
{
    std::unique_lock<std::mutex> lock(g->m);
    while (awaitWork(g, lock, &g->replierIdle, g->replierCv, [&] { return !g->unanswered.empty(); })) {
	std::vector<Pending *> batch = std::move(g->unanswered.front());
	g->unanswered.pop_front();
	lock.unlock();
	finish(g, batch);
	lock.lock();
    }
}

// startLoops --
//	Starts the group's loops the first time they have work (g->m held).
static void
startLoops(Group *g)
{
    if (!g->loops) {
	g->loops = true;
	g->writer = std::thread(writerLoop, g);
	g->syncer = std::thread(syncLoop, g);
	g->replier = std::thread(replyLoop, g);
    }
}

// wakeWriter --
//	Has the writer loop take what is queued (g->m held).
static void
wakeWriter(Group *g)
{
    startLoops(g);
    if (g->writerIdle) {
	g->writerCv.notify_one();
    }
}

// toSync --
//	Hands a committed group to the sync loop (g->m held).
static void
toSync(Group *g, uint64_t n, std::vector<Pending *> batch)
{
    startLoops(g);
    g->unsynced.push_back({n, std::move(batch)});
    if (g->syncerIdle) {
	g->syncerCv.notify_one();
    }
}

// checkpointAside --
//	Copies the log back into the database on the group's checkpoint
//	handle, outside the write lock, unless another thread does already.
static void
checkpointAside(Group *g, SqlHandle *self)
{
    if (g->walFrames < checkpointFrames) {
	return;
    }
    {
	std::lock_guard<std::mutex> lock(g->m);
	if (g->checkpointing || g->walFrames < checkpointFrames) {
	    return;
	}
	g->checkpointing = true;
    }
    budgetEnter(g->budget);
    // A first read tells a new handle that the database is in WAL mode;
    // until then a checkpoint on it does nothing.
    if (g->checkpointDb == nullptr
	    && (sqlite3_open_v2(dbPath(g->dbName).c_str(), &g->checkpointDb, SQLITE_OPEN_READWRITE,
				nullptr) != SQLITE_OK
		|| sqlite3_exec(g->checkpointDb, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
				nullptr) != SQLITE_OK)) {
	sqlite3_close(g->checkpointDb);
	g->checkpointDb = nullptr;
    }
    if (g->checkpointDb != nullptr) {
	dbKeepLog(g->checkpointDb);
	sqlite3_wal_checkpoint_v2(g->checkpointDb, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    budgetEnter(self->budget);
    std::lock_guard<std::mutex> lock(g->m);
    g->checkpointing = false;
}

// leadOnce --
//	Leads one group (g->m held by lock, let go meanwhile): commits what
//	is queued, with self's statement if there is one, then hands the
//	group to the sync loop, or answers it when nothing came to a commit
//	or a lone one was synced inside it.
static void
leadOnce(Group *g, std::unique_lock<std::mutex> &lock, Pending *self)
{
    g->leading = true;
    lock.unlock();
    std::vector<Pending *> batch;
    uint64_t n = lead(g, self, &batch);
    lock.lock();
    g->leading = false;
    // The statements that came meanwhile go to the writer loop.
    g->contended.store(!g->queue.empty());
    if (!g->queue.empty()) {
	wakeWriter(g);
    }
    if (n != 0) {
	toSync(g, n, std::move(batch));
    } else if (!batch.empty()) {
	lock.unlock();
	finish(g, batch);
	lock.lock();
    }
}

// groupRun --
//	Runs an eligible statement of c (sql, len bytes; oneRow: a plain
//	insert of one row, which groupInsertShape gave a shape) as part of its
//	database's next group.  With nobody leading, this thread leads: it
//	commits the statement and whatever was queued meanwhile, and hands
//	the lead on; else the statement is queued for the writer loop.  A
//	lone writer's commit is synced inside it and answered at once; a
//	group's goes to the sync loop.  If the sink lets the reply leave
//	later, from whichever thread learns the commit is on disk, the
//	outcome returned is marked late and this thread goes back to its
//	client; else it waits for the outcome.
GroupOutcome
groupRun(Group *g, SqlHandle *c, const char *sql, size_t len, bool oneRow, ResultSink *sink)
{
    LateReply *late = sink != nullptr ? sink->later() : nullptr;
    Pending local, *p = &local;
    if (late != nullptr) {
	if (c->pending == nullptr) {
	    c->pending = new Pending;
	}
	p = c->pending;
	p->text.assign(sql, len);
	sql = p->text.c_str();
    }
    p->c = c;
    p->sql = sql;
    p->len = len;
    p->oneRow = oneRow;
    p->late = late;
    p->since = std::chrono::steady_clock::now();
    p->taken = p->done = false;
    p->outcome = GroupOutcome();
    std::unique_lock<std::mutex> lock(g->m);
    g->queue.push_back(p);
    if (g->leading) {
	wakeWriter(g);
    } else {
	leadOnce(g, lock, p);
    }
    if (late != nullptr) {
	lock.unlock();
	// Its client waits for the reply anyway: this thread copies the
	// log back meanwhile, when it is due, off every writer's path.
	checkpointAside(g, c);
	GroupOutcome out;
	out.late = true;
	return out;
    }
    p->cv.wait(lock, [&] { return p->done; });
    GroupOutcome out = std::move(p->outcome);
    lock.unlock();
    checkpointAside(g, c);
    return out;
}

// groupForget --
//	Frees what c kept for its late replies, once none is under way.
void
groupForget(SqlHandle *c)
{
    delete c->pending;
    c->pending = nullptr;
}
