// backend.h --
//
//	What differs between the engines that can keep msqlgate's databases.
//	The protocol side (packets, identification, dispatch, reply encoding,
//	access checks, time-outs between requests) calls only this; an
//	engine's code never writes a packet itself but hands its results to
//	a ResultSink.

#ifndef BACKEND_H
#define BACKEND_H

#include <chrono>
#include <string>
#include <vector>

struct Conn;

// One field description: of a result's column or of a table's.
struct FieldDesc {
    std::string table;            // empty for an expression
    std::string name;
    int type;                     // MSQL_INT_TYPE, MSQL_CHAR_TYPE or MSQL_REAL_TYPE
    int length;                   // in a result, -1: the longest value of the column sent
    bool notNull;
    bool primaryKey;
};

// Where a statement's reply goes, in order: either columns(), row() for
// each row and fields(); or changed(); or error() at any point, which
// ends the reply.  A method returning false means the reply can't go on:
// an error reply has ended it (a row too large for a packet), or the
// connection is lost (broken is then set).
class ResultSink {
public:
    virtual ~ResultSink() = default;
    virtual bool columns(int n) = 0;
    // values[i] null: NULL; else lengths[i] bytes.
    virtual bool row(int n, const char *const *values, const int *lengths) = 0;
    virtual bool fields(const std::vector<FieldDesc> &fields) = 0;
    virtual bool changed(long long rows) = 0;
    virtual bool error(const std::string &message) = 0;
    // While the statement holds what others wait for, the rest of the
    // reply must be taken within this many seconds.
    virtual void boundReply(int seconds) = 0;
    bool broken = false;
    // The statement must be over by then, or it is interrupted: the
    // bound of the client's transaction.  A zero time point: none.
    std::chrono::steady_clock::time_point mustEndBy;
};

// The earlier of two deadlines, a zero time point standing for none.
inline std::chrono::steady_clock::time_point
earlierDeadline(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    if (a == std::chrono::steady_clock::time_point()) {
	return b;
    }
    return b == std::chrono::steady_clock::time_point() || a < b ? a : b;
}

// What the client's own open transaction keeps from others.
enum TransactionHold {
    HOLDS_NOTHING,                // none open, or one that has read and written nothing yet
    HOLDS_SNAPSHOT,               // a read snapshot, which holds back the log's reuse
    HOLDS_WRITE,                  // the write lock, or rows written and not yet committed
};

// One connection's hold on one database.  Deleting it lets go.
class BackendSession {
public:
    virtual ~BackendSession() = default;
    // Runs one statement of the connection's client.  Returns false if
    // the connection was lost.
    virtual bool query(const std::string &sql, ResultSink &sink) = 0;
    virtual bool tables(std::vector<std::string> *names, std::string *err) = 0;
    virtual bool describe(const std::string &table, std::vector<FieldDesc> *fields,
			  std::string *err) = 0;
    // The client's grant was read anew: what was prepared under the old
    // one goes.
    virtual void grantChanged() = 0;
    // The client's own transaction is open.
    virtual bool inTransaction() = 0;
    // What that transaction holds now; asked after each request, so it
    // must cost next to nothing.
    virtual TransactionHold transactionHold() = 0;
    // Rolls the client's own transaction back, if one is open.
    virtual void rollback() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // "ENGINE VERSION", for the greeting.
    virtual std::string engine() = 0;
    // Process-wide set-up, before anything else.  False with *err set if
    // the engine can't be used.
    virtual bool start(std::string *err) = 0;
    virtual std::vector<std::string> databases() = 0;
    // Opens database name (checked) for client c, whose grant is in
    // c->access.  Null with *err set ("Unknown database NAME", …).
    virtual BackendSession *open(Conn *c, const std::string &name, std::string *err) = 0;
    virtual bool create(const std::string &name, std::string *err) = 0;
    virtual bool drop(const std::string &name, std::string *err) = 0;
    virtual bool load(const std::string &name, const std::string &file, std::string *err) = 0;
    // An exact copy of database name as the new file file, for an engine
    // whose databases are files.
    virtual bool backup(const std::string &name, const std::string &file, std::string *err) = 0;
    // Interrupts every running statement (a stop); each rolls back.
    virtual void interruptAll() = 0;
};

// The engine in use, chosen at start-up.
extern Backend *backend;
Backend *sqliteBackend();
Backend *postgresBackend();

#endif // BACKEND_H
