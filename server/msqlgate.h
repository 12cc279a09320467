// msqlgate.h --
//
//	What the parts of the server share: settings, the per-connection
//	state, and the routines each file offers the others.

#ifndef MSQLGATE_H
#define MSQLGATE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "msql_priv.h"

struct sqlite3;
struct sqlite3_stmt;
struct MemBudget;
struct Group;

// What the authorizer saw while a statement was prepared, as bits: which
// statements may join a group commit is decided from them.
enum {
    PREP_DML = 1,                 // insert, update or delete of a table
    PREP_OTHER = 2,               // anything beyond reading and DML
    PREP_TEMP = 4,                // a temporary object
    PREP_NESTED = 8,              // an action inside a trigger or view
};

// A prepared statement kept for its text's next use.
struct CachedStmt {
    std::string sql;
    sqlite3_stmt *stmt;
    unsigned prepFlags;
};

// Settings from the command line, fixed once the server runs.
struct GateConfig {
    std::string dataDir;
    std::string socketPath;
    std::string bindAddr = "127.0.0.1";
    int tcpPort = -1;             // -1: no TCP listener; 0: any free port
    std::string aclFile;          // empty: every user may read and write
    bool verbose = false;         // log query texts too
    int idleTimeout = 8 * 3600;   // seconds between requests; 0: none
    int idleTxnTimeout = 900;     // the same inside an open transaction
    int packetTimeout = 30;       // seconds for the rest of a started packet
    int busyTimeout = 5000;       // milliseconds SQLite waits for a lock
    int statementTimeoutMs = 3600 * 1000;  // how long a statement may run; 0: no limit
    int writeReplyTimeout = 10;   // seconds a reply may take while it holds the write lock
    int maxConnections = 256;
    int maxPerUser = 64;          // connections per local uid
    int maxPerAddress = 64;       // connections per remote address
    int maxValueBytes = 1 << 20;  // longest text or blob a statement may make
    int64_t connMemory = 64LL << 20;   // bytes of SQLite memory per connection
    int64_t serverMemory = 1LL << 30;  // the same for all connections together
};

extern GateConfig gateConfig;
extern std::atomic<bool> shuttingDown;

// One client connection; owned by the thread that serves it.
struct Conn {
    int fd = -1;
    bool local = false;           // UNIX-domain socket (peer known) or TCP
    uid_t peerUid = (uid_t) -1;   // only meaningful when local
    std::string peerName;         // "pid N" or "ADDR:PORT", for the log
    std::string peerAddr;         // the remote address, over TCP
    std::string user;             // from the identification line
    std::string dbName;           // selected database, empty if none
    sqlite3 *db = nullptr;
    int access = 0;               // ACL grant for the selected database
    Group *group = nullptr;       // the selected database's group commit
    MemBudget *budget = nullptr;  // what SQLite allocates for this client
    // Set around the server's own statements, which the authorizer lets
    // through; the authorizer leaves its reason for a refusal in denied.
    bool internalSql = false;
    std::string denied;
    // The connection whose grant the authorizer applies: this one, or the
    // client whose statement a group commit runs on this handle.
    Conn *authFor = nullptr;
    unsigned prepFlags = 0;
    unsigned aclGen = 0;          // the access list c->access was read from
    // Prepared statements by text, most recently used first.
    std::list<CachedStmt> cache;
    std::unordered_map<std::string, std::list<CachedStmt>::iterator> cacheIndex;
    // The running statement's bounds, for the progress handler; a zero
    // time point means none.  interruptedBy says which one cut it short.
    std::chrono::steady_clock::time_point statementDeadline;
    std::chrono::steady_clock::time_point nextHangupCheck;
    const char *interruptedBy = nullptr;
    bool inTransaction = false;   // the client's own transaction is open
    // While set, every write of the reply must be done by then.
    std::chrono::steady_clock::time_point replyDeadline;
    char in[4 + MAX_PACKET_PAYLOAD + 1];
    // Bytes received and not yet taken as packets: rbuf[rpos, rlen).
    char rbuf[2 * (4 + MAX_PACKET_PAYLOAD)];
    size_t rpos = 0, rlen = 0;
    long long rcvTimeoutMs = 0;   // the socket's receive time-out now; 0: none
    char out[4 + MAX_PACKET_PAYLOAD + 1];
    // Packets held back while a reply is streamed, so that a result of
    // many small rows leaves in few writes instead of one write per row.
    bool holding = false;
    size_t heldLen = 0;
    char held[2 * (4 + MAX_PACKET_PAYLOAD)];
};

// Access grants, as bits.
enum { ACCESS_READ = 1, ACCESS_WRITE = 2 };

// net.cpp
int readRequest(Conn *c, bool firstPacket);
bool sendText(Conn *c, const char *text, size_t len);
void holdOutput(Conn *c);
bool releaseOutput(Conn *c);
bool sendError(Conn *c, const std::string &msg);
bool sendStatus(Conn *c, int status);
bool sendEndOfData(Conn *c);
struct RecordBuilder {
    Conn *c;
    size_t len = 0;
    bool overflow = false;
};
void recordStart(RecordBuilder *rb, Conn *c);
void recordValue(RecordBuilder *rb, const char *data, int len);
void recordNull(RecordBuilder *rb);
bool recordSend(RecordBuilder *rb, const char *tooLarge = "Row too large to send (over 32768 bytes)");

// acl.cpp
extern std::atomic<unsigned> aclGeneration;
bool aclLoad(const std::string &path, std::string *err);
int aclAccess(const std::string &db, const std::string &user, bool local);

// store.cpp
bool validDbName(const std::string &name);
std::string dbPath(const std::string &name);
bool dbExists(const std::string &name);
std::vector<std::string> dbList();
sqlite3 *dbOpen(const std::string &name, Conn *c, std::string *err);
void dbClose(sqlite3 *db);
bool dbAcquire(const std::string &name);
void dbRelease(const std::string &name);
std::timed_mutex *dbWriteLock(const std::string &name);
bool dbCreate(const std::string &name, std::string *err);
bool dbDrop(const std::string &name, std::string *err);
bool dbLoad(const std::string &name, const std::string &sqlFile, std::string *err);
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
void sandboxConnection(sqlite3 *db, Conn *c);
MemBudget *budgetNew(int64_t limitBytes);
void budgetRelease(MemBudget *b);
void budgetEnter(MemBudget *b);
int64_t budgetUsed(const MemBudget *b);
int64_t serverMemoryReserved();

// stmtcache.cpp
enum { STMT_TRAILING = -1 };      // more than one statement in the text
int stmtCacheGet(Conn *c, const char *sql, size_t len, sqlite3_stmt **stmt, unsigned *prepFlags);
void stmtCacheClear(Conn *c);

// group.cpp
struct Group;
Group *groupAcquire(const std::string &dbName);
void groupRelease(Group *g);
bool groupEligible(Conn *c, sqlite3_stmt *stmt, unsigned prepFlags, const char *sql);
struct GroupOutcome {
    bool ok = false;
    int changes = 0;
    std::string error;
};
GroupOutcome groupRun(Group *g, Conn *c, const char *sql, size_t len);

// session.cpp
std::string statementError(Conn *c, int rc);
void startStatementClock(Conn *c, std::chrono::steady_clock::time_point now);
void serveConnection(Conn *c);
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void requestShutdown();

#endif // MSQLGATE_H
