// sqlite_backend.h --
//
//	The SQLite engine's own parts: a handle per connection and database
//	with what the authorizer, the statement cache, the progress handler
//	and group commit keep for it, and the routines of its files.

#ifndef SQLITE_BACKEND_H
#define SQLITE_BACKEND_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "msqlgate.h"
#include "watch.h"

struct sqlite3;
struct sqlite3_stmt;
struct MemBudget;
struct Group;
struct Pending;
struct DbDurability;

// What the authorizer saw while a statement was prepared, as bits: which
// statements may join a group commit is decided from them.
enum {
    PREP_DML = 1,                 // insert, update or delete of a table
    PREP_OTHER = 2,               // anything beyond reading and DML
    PREP_TEMP = 4,                // a temporary object
    PREP_NESTED = 8,              // an action inside a trigger or view
    PREP_ALTER = 16,              // alter table
    PREP_JOURNAL_QUERY = 32,      // pragma journal_mode, without a value
};

// A prepared statement kept for its text's next use.
struct CachedStmt {
    std::string sql;
    sqlite3_stmt *stmt;
    unsigned prepFlags;
};

// The SQLite engine's settings, from its options.
struct SqliteConfig {
    int busyTimeout = 5000;       // milliseconds SQLite waits for a lock
    int maxValueBytes = 1 << 20;  // longest text or blob a statement may make
    int64_t connMemory = 64LL << 20;   // bytes of SQLite memory per connection
    int64_t serverMemory = 1LL << 30;  // the same for all connections together
};
extern SqliteConfig sqliteConfig;

// One SQLite handle on one database, for one client (or, with no
// client, the shared writer of a group commit).
struct SqlHandle {
    sqlite3 *db = nullptr;
    const EngineClient *client = nullptr;  // whose grant and socket; null for a group's
    std::string dbName;
    MemBudget *budget = nullptr;  // what SQLite allocates for it
    Group *group = nullptr;       // its database's group commit
    Pending *pending = nullptr;   // its statement queued there, for a late reply
    DbDurability *dur = nullptr;  // when its commits are on disk
    // Set around the server's own statements, which the authorizer lets
    // through; the authorizer leaves its reason for a refusal in denied.
    bool internalSql = false;
    std::string denied;
    // The handle whose client's grant the authorizer applies: this one,
    // or the member whose statement a group commit runs on this handle.
    SqlHandle *authFor = nullptr;
    unsigned prepFlags = 0;
    // Prepared statements by text, most recently used first.
    std::list<CachedStmt> cache;
    std::unordered_map<std::string, std::list<CachedStmt>::iterator> cacheIndex;
    // The running statement's bounds, for the progress handler.
    StatementWatch watch;

    // The grant the authorizer applies.
    int access() const;
    // The client's socket, -1 for none.
    int fd() const { return client ? client->fd : -1; }
};

// store.cpp
std::string dbPath(const std::string &name);
bool dbExists(const std::string &name);
std::vector<std::string> dbList();
sqlite3 *dbOpen(const std::string &name, SqlHandle *h, std::string *err);
void dbClose(sqlite3 *db);
void dbKeepLog(sqlite3 *db);
bool dbAcquire(const std::string &name);
void dbRelease(const std::string &name);
std::timed_mutex *dbWriteLock(const std::string &name);
bool dbCreate(const std::string &name, std::string *err);
bool dbDrop(const std::string &name, std::string *err);
bool dbLoad(const std::string &name, const std::string &sqlFile, std::string *err);
bool dbBackup(const std::string &name, const std::string &file, std::string *err);
void dbInterruptAll();
void dbRegister(sqlite3 *db);
void dbUnregister(sqlite3 *db);
struct FieldType {
    int type;
    int length;                   // -1: take the longest value seen
};
FieldType typeFromDecl(const char *decl);

// sandbox.cpp
bool sandboxInit(int64_t serverBytes);
void sandboxConnection(sqlite3 *db, SqlHandle *h);
int likePatternBytes();
MemBudget *budgetNew(int64_t limitBytes);
void budgetRelease(MemBudget *b);
void budgetEnter(MemBudget *b);
int64_t budgetUsed(const MemBudget *b);
int64_t serverMemoryReserved();

// stmtcache.cpp
enum { STMT_TRAILING = -1 };      // more than one statement in the text
int stmtCacheGet(SqlHandle *h, const char *sql, size_t len, sqlite3_stmt **stmt, unsigned *prepFlags);
void stmtCacheClear(SqlHandle *h);

// durable.cpp
struct SyncWaiter;
// When one database's group commits are on disk, by commit number.
struct DbDurability {
    std::string dbName;
    std::string walPath;
    std::atomic<uint64_t> numbered{0};  // handed out, each before its commit
    std::atomic<uint64_t> written{0};   // the last whose commit has returned
    std::atomic<uint64_t> synced{0};    // the last that a finished sync covered
    std::atomic<bool> fenced{false};    // a sync failed: no more writes
    std::mutex m;                       // guards the rest
    bool syncing = false;
    int walFd = -1;
    std::vector<SyncWaiter *> waiters;
};
DbDurability *dbDurability(const std::string &name);
bool durableWait(DbDurability *d, uint64_t n);
void durableFence(DbDurability *d, const std::string &why);
bool durableReadable(DbDurability *d);
void durableCloseLog(DbDurability *d);
void durableExtendLog(DbDurability *d, int64_t bytes);

// group.cpp
struct Group;
Group *groupAcquire(const std::string &dbName);
void groupRelease(Group *g);
bool groupEligible(SqlHandle *h, sqlite3_stmt *stmt, unsigned prepFlags, const char *sql);
struct GroupOutcome {
    bool ok = false;
    int changes = 0;
    std::string error;
    bool late = false;            // the reply leaves later, through the sink's LateReply
};
GroupOutcome groupRun(Group *g, SqlHandle *h, const char *sql, size_t len, bool oneRow,
		      ResultSink *sink);
void groupForget(SqlHandle *h);
std::string groupInsertShape(const char *sql);

// sqlite_backend.cpp
Backend *sqliteBackend();
std::vector<GateOption> sqliteOptions();
std::string statementError(SqlHandle *h, int rc);

#endif // SQLITE_BACKEND_H
