// msqlgate.h --
//
//	What the parts of the server share: settings, the per-connection
//	state, and the routines each file offers the others.

#ifndef MSQLGATE_H
#define MSQLGATE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "msql_proto.h"
#include "reasons.h"

class BackendSession;
typedef struct ssl_st SSL;

// Settings from the command line, fixed once the server runs.
struct GateConfig {
    std::string backendName;      // the engine's, from engines(); empty: the first
    std::string dataDir;          // for an engine whose databases are files
    std::string socketPath;
    std::string bindAddr = "127.0.0.1";
    int tcpPort = -1;             // -1: no TCP listener; 0: any free port
    std::string aclFile;          // empty: every user may read and write
    bool verbose = false;         // log query texts too
    bool foreground = false;      // accepted for scripts: the server never detaches
    int idleTimeout = 8 * 3600;   // seconds between requests; 0: none
    int idleTxnTimeout = 900;     // the same inside an open transaction
    // Seconds a client's transaction may hold the write lock (or written
    // rows), and a read snapshot, whatever it sends meanwhile; 0: no bound.
    int transactionTimeout = 3600;
    int snapshotTimeout = 900;
    int packetTimeout = 30;       // seconds for the rest of a started packet
    int statementTimeoutMs = 3600 * 1000;  // how long a statement may run; 0: no limit
    int writeReplyTimeout = 10;   // seconds a reply may take while it holds the write lock
    int maxConnections = 256;
    int maxPerUser = 64;          // connections per local uid
    int maxPerAddress = 64;       // connections per remote address; loopback is one
    int reservedLocal = 8;        // slots only the UNIX-domain socket may take
    std::string tlsCert;          // set: the TCP listener speaks TLS only
    std::string tlsKey;
    std::string tlsClientCa;      // set: a client certificate it signed is required
};

extern GateConfig gateConfig;
extern std::atomic<bool> shuttingDown;

struct Conn;

// A connection's reply sent by another thread (see LateReply): the one
// packet, and how far it got.  What a send that would wait leaves is
// sent by the connection's own thread.
struct LateSlot : LateReply {
    enum State { NONE, PENDING, SENT, LEFT, FAILED };
    Conn *c = nullptr;
    std::mutex m;
    std::condition_variable cv;
    State state = NONE;           // guarded by m
    char packet[4 + MSQL_ERROR_TEXT_SIZE + 32];
    size_t len = 0, off = 0;
    void changed(long long rows) override;
    void error(const std::string &message) override;
};

// One client connection; owned by the thread that serves it.
// Its socket and its grant for the selected database (fd and access)
// are what an engine sees of it.
struct Conn : EngineClient {
    bool local = false;           // UNIX-domain socket (peer known) or TCP
    uid_t peerUid = (uid_t) -1;   // only meaningful when local
    std::string peerName;         // "pid N" or "ADDR:PORT", for the log
    std::string peerAddr;         // the remote address, over TCP
    std::string user;             // from the identification line
    SSL *ssl = nullptr;           // over a TLS listener, from the handshake on
    // A client certificate verified against the client authority, and
    // its common name: the only name such a client may claim.
    bool certVerified = false;
    std::string certName;
    std::string dbName;           // selected database, empty if none
    BackendSession *session = nullptr;  // the selected database, if any
    unsigned aclGen = 0;          // the access list c->access was read from
    bool inTransaction = false;   // the client's own transaction is open
    // What that transaction holds (a TransactionHold), and when its bound
    // runs out (a zero time point: no bound).
    int txnHold = 0;
    std::chrono::steady_clock::time_point txnDeadline;
    // Why it was rolled back at its bound, for the reply to the next
    // request; empty once said.
    std::string txnExpired;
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
    LateSlot late;
};

// Access grants, as bits.
enum { ACCESS_READ = 1, ACCESS_WRITE = 2 };

// net.cpp
// readRequest's answer when the client's transaction reached its bound
// while the client was silent.
enum { READ_TRANSACTION_BOUND = -3 };
int readRequest(Conn *c, bool firstPacket);
bool sendText(Conn *c, const char *text, size_t len);
void holdOutput(Conn *c);
bool releaseOutput(Conn *c);
bool sendError(Conn *c, const std::string &msg);
std::string errorReplyText(const std::string &msg);
LateReply *lateBegin(Conn *c);
void lateSend(Conn *c, const char *text, size_t len);
bool lateAwait(Conn *c);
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
bool recordSend(RecordBuilder *rb, Reason tooLarge = REASON_ROW_TOO_LARGE);
bool sendRowRecord(Conn *c, int n, const char *const *values, const int *lengths, bool *tooLarge);

// acl.cpp
extern std::atomic<unsigned> aclGeneration;
bool aclLoad(const std::string &path, std::string *err);
int aclAccess(const std::string &db, const std::string &user, const Conn *c);
// Whether a numeric address is on the loopback network (127.0.0.0/8,
// ::1, or 127/8 mapped into IPv6).
bool isLoopbackAddress(const std::string &addr);

// tls.cpp
bool tlsEnabled();
bool tlsLoad(std::string *err);
bool tlsAccept(Conn *c);
void tlsEnd(Conn *c);
long tlsRead(Conn *c, char *buf, size_t n);
long tlsWrite(Conn *c, const char *buf, size_t n);
void tlsNonBlocking(Conn *c, bool on);
// The protocol's rule for a database name, whatever the engine.
bool validDbName(const std::string &name);

// files.cpp
bool readWholeFile(const std::string &path, std::string *text, std::string *err);

// session.cpp
void serveConnection(Conn *c);
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void requestShutdown();

#endif // MSQLGATE_H
