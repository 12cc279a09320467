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
#include <cstdint>
#include <string>
#include <vector>

// What an engine may know of the client it serves: its socket, to see it
// hang up, and its grant for the selected database (ACCESS_READ and
// ACCESS_WRITE bits), which the protocol side keeps up to date and
// announces with grantChanged().
struct EngineClient {
    int fd = -1;
    int access = 0;
};

// One field description: of a result's column or of a table's.
struct FieldDesc {
    std::string table;            // empty for an expression
    std::string name;
    int type;                     // MSQL_INT_TYPE, MSQL_CHAR_TYPE or MSQL_REAL_TYPE
    int length;                   // in a result, -1: the longest value of the column sent
    bool notNull;
    bool primaryKey;
};

// A statement's reply that another thread sends once the outcome is
// known, while the client's own thread goes back to reading: exactly one
// of the two, once, from any thread.  The client's next request waits
// until it is out.
class LateReply {
public:
    virtual void changed(long long rows) = 0;
    virtual void error(const std::string &message) = 0;

protected:
    ~LateReply() = default;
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
    // For a one-packet reply (changed() or error()) that may leave later:
    // where another thread sends it, the sink then used no more; null if
    // it must leave from this thread, through the sink.
    virtual LateReply *later() { return nullptr; }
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
    // Opens database name (checked) for client c.  Null with *err set
    // ("Unknown database NAME", …).
    virtual BackendSession *open(const EngineClient *c, const std::string &name, std::string *err) = 0;
    virtual bool create(const std::string &name, std::string *err) = 0;
    virtual bool drop(const std::string &name, std::string *err) = 0;
    virtual bool load(const std::string &name, const std::string &file, std::string *err) = 0;
    // An exact copy of database name as the new file file: a capability
    // of an engine whose databases are files; any other declines it.
    virtual bool backup(const std::string &, const std::string &, std::string *err) {
	*err = "--backup copies database files, and this engine keeps none";
	return false;
    }
    // Interrupts every running statement (a stop); each rolls back.
    virtual void interruptAll() = 0;
};

// One command-line option, of the core's or of an engine's.  A number is
// given within [lo, hi] and kept times scale; its help line shows where
// its default goes with %s.
struct GateOption {
    // LIST: repeatable, each use adds one text.
    enum Kind { FLAG, TEXT, NUMBER, NUMBER64, LIST };
    const char *name;             // "--busy-timeout"
    const char *alias;            // "-v", or null
    const char *value;            // its argument in the help ("MS"); null for a flag
    Kind kind;
    void *target;                 // a bool, std::string, int, int64_t or std::vector<std::string>
    long lo, hi;
    int64_t scale;
    std::string help;
    // Where the engine's databases are: given with another engine, an
    // error, not a setting that goes unused.
    bool locatesData;
};

// One engine msqlgate can keep its databases in: one row of engines().
struct Engine {
    const char *name;             // for --backend
    const char *title;            // for messages
    Backend *(*make)();
    std::vector<GateOption> (*options)();
    bool usesDataDir;             // its databases are files of --data-dir
};

// Every engine, the default first.
const std::vector<Engine> &engines();

// The engine in use, chosen at start-up.
extern Backend *backend;

#endif // BACKEND_H
