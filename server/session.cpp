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

#include <algorithm>
#include <chrono>
#include <mutex>

#include "backend.h"
#include "msqlgate.h"
#include "sqltext.h"

using Clock = std::chrono::steady_clock;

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

// LateSlot::changed, LateSlot::error --
//	The late reply's two forms, as ReplySink sends them.
void
LateSlot::changed(long long rows)
{
    char hdr[32];
    int k = snprintf(hdr, sizeof hdr, "%lld:0\n", rows);
    lateSend(c, hdr, (size_t) k);
}

void
LateSlot::error(const std::string &message)
{
    logLine("%s: %s failed: %s", who(c).c_str(), requestName(REQ_QUERY), message.c_str());
    std::string text = errorReplyText(message);
    lateSend(c, text.data(), text.size());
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

// forgetTransaction --
//	The client's transaction is over: nothing held, no bound.
static void
forgetTransaction(Conn *c)
{
    c->inTransaction = false;
    c->txnHold = HOLDS_NOTHING;
    c->txnDeadline = Clock::time_point();
}

// deselect --
//	Lets go of the connection's database, if one is selected (an open
//	transaction is rolled back).
static void
deselect(Conn *c)
{
    delete c->session;
    c->session = nullptr;
    c->dbName.clear();
    c->access = 0;
    forgetTransaction(c);
}

// holdBound --
//	The bound in seconds (0: none) of a transaction that holds hold, and
//	in *option the option that sets it.
static int
holdBound(int hold, const char **option)
{
    if (hold == HOLDS_WRITE) {
	*option = "--transaction-timeout";
	return gateConfig.transactionTimeout;
    }
    *option = "--snapshot-timeout";
    return hold == HOLDS_SNAPSHOT ? gateConfig.snapshotTimeout : 0;
}

// expiryMessage --
//	The error reply of a transaction rolled back at the bound of what it
//	held.
static std::string
expiryMessage(int hold)
{
    const char *option;
    int seconds = holdBound(hold, &option);
    const char *held = hold == HOLDS_WRITE ? "held the write lock or written rows"
					   : "held a read snapshot";
    return std::string("Transaction rolled back: it ") + held + " for more than "
	   + std::to_string(seconds) + " s (" + option + ")";
}

// noteTransaction --
//	After a request on the selected database that began at began: what
//	the client's transaction holds now, and when its bound runs out.  A
//	bound counts from the request that took what is held (the snapshot
//	or the lock), whatever the client sends after it: only the end of
//	the transaction lets go.
static void
noteTransaction(Conn *c, Clock::time_point began)
{
    c->inTransaction = c->session->inTransaction();
    int hold = c->session->transactionHold();
    if (hold != c->txnHold) {
	c->txnHold = hold;
	const char *option;
	int seconds = holdBound(hold, &option);
	c->txnDeadline = seconds > 0 ? began + std::chrono::seconds(seconds) : Clock::time_point();
    }
}

// pastBound --
//	True when the client's transaction has outlived its bound.
static bool
pastBound(const Conn *c)
{
    return c->txnDeadline != Clock::time_point() && Clock::now() >= c->txnDeadline;
}

// expireTransaction --
//	Rolls back a transaction that outlived its bound; the client's next
//	request is answered with the reason, so that it never takes its
//	later statements for part of the transaction.
static void
expireTransaction(Conn *c)
{
    c->txnExpired = expiryMessage(c->txnHold);
    logLine("%s: %s", who(c).c_str(), c->txnExpired.c_str());
    c->session->rollback();
    forgetTransaction(c);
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
    int access = aclAccess(name, c->user, c);
    if (access == 0) {
	return fail(c, REQ_INIT_DB, "Access to database " + name + " denied");
    }
    // The new database is opened under its own grant; the earlier one
    // stays selected until that has worked.
    int oldAccess = c->access;
    c->access = access;
    std::string err;
    BackendSession *session = backend->open(c, name, &err);
    if (session == nullptr) {
	c->access = oldAccess;
	return fail(c, REQ_INIT_DB, err);
    }
    deselect(c);
    c->session = session;
    c->dbName = name;
    c->access = access;
    c->aclGen = gen;
    return sendStatus(c, 0);
}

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
	c->access = aclAccess(c->dbName, c->user, c);
	c->aclGen = gen;
	c->session->grantChanged();
    }
    return c->access != 0;
}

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
    if (recordSend(&rb, REASON_FIELD_TOO_LARGE)) {
	return RECORD_SENT;
    }
    return rb.overflow ? RECORD_REFUSED : RECORD_WRITE_FAILED;
}

// ReplySink --
//	Encodes a statement's result as the protocol's reply: the header, a
//	record per row, the field descriptions, each stream closed by the end
//	marker; or the changed-row header; or an error reply.
class ReplySink : public ResultSink {
public:
    explicit ReplySink(Conn *conn) : c(conn) {}

    bool columns(int n) override {
	char hdr[32];
	int k = snprintf(hdr, sizeof hdr, "0:%d\n", n);
	longest.assign((size_t) n, 0);
	return sent(sendText(c, hdr, (size_t) k));
    }

    bool row(int n, const char *const *values, const int *lengths) override {
	for (int i = 0; i < n && (size_t) i < longest.size(); i++) {
	    if (values[i] != nullptr) {
		longest[(size_t) i] = std::max(longest[(size_t) i], lengths[i]);
	    }
	}
	bool tooLarge = false;
	if (sendRowRecord(c, n, values, lengths, &tooLarge)) {
	    return true;
	}
	if (tooLarge) {
	    error(reasonText(REASON_ROW_TOO_LARGE));
	    return false;
	}
	return sent(false);
    }

    bool fields(const std::vector<FieldDesc> &fields) override {
	if (!sent(sendEndOfData(c))) {
	    return false;
	}
	for (size_t i = 0; i < fields.size(); i++) {
	    const FieldDesc &f = fields[i];
	    int length = f.length;
	    if (length < 0) {
		length = i < longest.size() ? longest[i] : 0;
	    }
	    int r = sendFieldRecord(c, f.table.c_str(), f.name.c_str(), f.type, length, f.notNull,
				    f.primaryKey);
	    if (r != RECORD_SENT) {
		broken = r == RECORD_WRITE_FAILED;
		return false;
	    }
	}
	return sent(sendEndOfData(c));
    }

    bool changed(long long rows) override {
	char hdr[32];
	int k = snprintf(hdr, sizeof hdr, "%lld:0\n", rows);
	return sent(sendText(c, hdr, (size_t) k));
    }

    bool error(const std::string &message) override {
	if (pastBound(c)) {
	    // Whatever stopped the statement, its transaction goes now:
	    // that is what the client must hear.
	    toldExpiry = true;
	    return sent(fail(c, REQ_QUERY, expiryMessage(c->txnHold)));
	}
	return sent(fail(c, REQ_QUERY, message));
    }

    void boundReply(int seconds) override {
	c->replyDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }

    // A bound transaction's error reply may have to say it expired,
    // which only this thread may find out.
    LateReply *later() override {
	return c->txnDeadline == Clock::time_point() ? lateBegin(c) : nullptr;
    }

    bool toldExpiry = false;      // the error reply said the transaction is rolled back

private:
    // Each column's longest value sent, for a field of length -1.
    std::vector<int> longest;
    bool sent(bool ok) {
	broken = broken || !ok;
	return ok;
    }
    Conn *c;
};

// handleQuery --
//	Runs one SQL statement on the selected database; the whole reply
//	leaves in as few writes as it fits in.  Returns false if a write
//	failed.
static bool
handleQuery(Conn *c, const std::string &arg)
{
    std::string text = translateLiterals(arg);
    ReplySink sink(c);
    sink.mustEndBy = c->txnDeadline;
    holdOutput(c);
    c->session->query(text, sink);
    bool ok = releaseOutput(c) && !sink.broken;
    c->replyDeadline = std::chrono::steady_clock::time_point();
    if (sink.toldExpiry) {
	c->session->rollback();
	forgetTransaction(c);
    }
    return ok;
}

// sendNameStream --
//	Sends a record stream of width 1 holding the given names.  Returns
//	false if a write failed.
static bool
sendNameStream(Conn *c, const std::vector<std::string> &names)
{
    // Held, so that a long listing leaves in few writes (over TLS, few
    // records) rather than one a name.
    holdOutput(c);
    bool ok = true;
    size_t i = 0;
    for (; i < names.size(); i++) {
	RecordBuilder rb;
	recordStart(&rb, c);
	recordValue(&rb, names[i].data(), (int) names[i].size());
	if (!recordSend(&rb)) {
	    // An over-long name's error reply ends the stream.
	    ok = rb.overflow;
	    break;
	}
    }
    if (i == names.size()) {
	ok = sendEndOfData(c);
    }
    return releaseOutput(c) && ok;
}

// handleDbList --
//	Lists the databases that the user may use from this origin.
static bool
handleDbList(Conn *c, const std::string &)
{
    std::vector<std::string> names;
    for (const std::string &name : backend->databases()) {
	if (aclAccess(name, c->user, c) != 0) {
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
    std::vector<std::string> names;
    std::string err;
    if (!c->session->tables(&names, &err)) {
	return fail(c, REQ_TABLE_LIST, err);
    }
    return sendNameStream(c, names);
}

// handleFieldList --
//	Sends one field-description record per column of a table.
static bool
handleFieldList(Conn *c, const std::string &table)
{
    std::vector<FieldDesc> fields;
    std::string err;
    if (!c->session->describe(table, &fields, &err)) {
	return fail(c, REQ_FIELD_LIST, err);
    }
    holdOutput(c);
    for (const FieldDesc &f : fields) {
	int sent = sendFieldRecord(c, f.table.c_str(), f.name.c_str(), f.type, f.length, f.notNull,
				   f.primaryKey);
	if (sent != RECORD_SENT) {
	    return releaseOutput(c) && sent == RECORD_REFUSED;
	}
    }
    bool ok = sendEndOfData(c);
    return releaseOutput(c) && ok;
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
    if (!(code == REQ_CREATE_DB ? backend->create(arg, &err) : backend->drop(arg, &err))) {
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

// One entry per request code; the names are the protocol's
// (msqlRequestName).  A null handler ends the connection.
struct Request {
    int code;
    unsigned needs;
    bool (*handle)(Conn *c, const std::string &arg);
};

static const Request requests[] = {
    {REQ_QUIT, 0, nullptr},
    {REQ_INIT_DB, 0, handleInitDb},
    {REQ_QUERY, NEEDS_DATABASE | LOGS_ARGUMENT, handleQuery},
    {REQ_DB_LIST, 0, handleDbList},
    {REQ_TABLE_LIST, NEEDS_DATABASE, handleTableList},
    {REQ_FIELD_LIST, NEEDS_DATABASE, handleFieldList},
    {REQ_CREATE_DB, NEEDS_ADMIN, handleCreateDb},
    {REQ_DROP_DB, NEEDS_ADMIN, handleDropDb},
    {REQ_RELOAD_ACL, NEEDS_ADMIN, handleReloadAcl},
    {REQ_SHUTDOWN, NEEDS_ADMIN, handleShutdown},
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
    const char *name = findRequest(code) != nullptr ? msqlRequestName(code) : nullptr;
    return name != nullptr ? name : "unknown request";
}

// dispatch --
//	Checks what request r needs, then runs its handler.  Returns false
//	if a write failed.
static bool
dispatch(Conn *c, const Request *r, const std::string &arg)
{
    if ((r->needs & LOGS_ARGUMENT) && gateConfig.verbose) {
	logLine("%s: %s: %.*s", who(c).c_str(), r->code == REQ_QUERY ? "query" : requestName(r->code),
		(int) std::min<size_t>(arg.size(), 900), arg.c_str());
    }
    if ((r->needs & NEEDS_ADMIN) && !isAdmin(c)) {
	return fail(c, r->code, "Permission denied: administration is only for the server's own user"
				" on the local socket");
    }
    if (r->needs & NEEDS_DATABASE) {
	if (c->session == nullptr) {
	    return fail(c, r->code, "No database selected");
	}
	if (!stillGranted(c)) {
	    return fail(c, r->code, "Access to database " + c->dbName + " denied");
	}
	Clock::time_point began = Clock::now();
	bool ok = r->handle(c, arg);
	noteTransaction(c, began);
	return ok;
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
    int n = snprintf(greeting, sizeof greeting, "0:%d:msqlgate 1.0 on %s\n", PROTOCOL_VERSION,
		     backend->engine().c_str());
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
    if (c->certVerified && user != c->certName) {
	// The certificate proves one name; claiming another is what an
	// impostor would do.
	fail(c, IDENTIFICATION, "Access denied: you are not " + user);
	return false;
    }
    if (c->local) {
	std::string real = userOfUid(c->peerUid);
	if (real != user) {
	    fail(c, IDENTIFICATION, "Access denied: you are not " + user);
	    return false;
	}
    }
    logLine("%s: connected (%s)", who(c).c_str(),
	    c->local ? "local" : c->certVerified ? "TLS, client certificate" : c->ssl ? "TLS" : "TCP");
    return sendStatus(c, 0);
}

// serveRequests --
//	Identifies the client, then answers its requests until it quits, the
//	stream breaks or the server stops.
static void
serveRequests(Conn *c)
{
    if (!c->local && tlsEnabled() && !tlsAccept(c)) {
	return;
    }
    if (!identify(c)) {
	return;
    }
    for (;;) {
	int len = readRequest(c, false);
	// The request before may still have its reply under way: requests
	// are answered in turn.
	if (!lateAwait(c)) {
	    break;
	}
	if (len == READ_TRANSACTION_BOUND) {
	    expireTransaction(c);
	    continue;
	}
	if (len < 0) {
	    break;
	}
	if (pastBound(c)) {
	    expireTransaction(c);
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
	if (!c->txnExpired.empty()) {
	    std::string why;
	    why.swap(c->txnExpired);
	    if (!fail(c, code, why)) {
		break;
	    }
	    continue;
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
//	the server stops.  Leaves the socket open for the caller to close.
void
serveConnection(Conn *c)
{
    serveRequests(c);
    lateAwait(c);
    deselect(c);
}
