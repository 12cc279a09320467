// sandbox.cpp --
//
//	What a client's SQL may do and how much it may take.  Every client
//	is untrusted: its statements go through an authorizer that allows
//	only what clients of this protocol need and refuses the rest; its
//	memory is counted against a budget of its own and a server-wide one;
//	its statements are interrupted when it hangs up, when the server
//	stops, or when they run past the statement time-out.

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <sqlite3.h>

#include "sqlite_backend.h"

// ---------------------------------------------------------------------
// Memory budgets.
//
// SQLite's allocations pass through these routines.  Each block carries
// a small header naming the budget it was charged to, so that it is
// credited back there wherever it is freed.  A thread charges the budget
// it has entered (its connection's); blocks made outside any connection
// go to a budget without a limit of its own.  Budgets draw on the
// server-wide total in chunks, so that the shared counter is touched
// once per chunk, not once per allocation: the allocation path takes no
// lock and shares no cache line between connections.

struct MemBudget {
    std::atomic<int64_t> used{0};       // bytes in live blocks
    std::atomic<int64_t> reserved{0};   // bytes drawn from the server total
    std::atomic<int64_t> refs{1};       // live blocks, plus the owner's
    int64_t limit = INT64_MAX;
};

static const int64_t chunkBytes = 256 * 1024;
static std::atomic<int64_t> serverReserved{0};
static int64_t serverLimit = INT64_MAX;
static MemBudget unattributed;
static thread_local MemBudget *currentBudget = nullptr;

struct BlockHeader {
    MemBudget *budget;
    int64_t size;
};
// Keeps the block that SQLite sees aligned as malloc's is.
static const size_t headerBytes = 16;
static_assert(sizeof(BlockHeader) <= headerBytes, "block header too large");

// charge --
//	Counts n more bytes against budget b and, past what it has drawn,
//	against the server total.  Returns false, with nothing counted, when
//	either would go over its limit.
static bool
charge(MemBudget *b, int64_t n)
{
    int64_t used = b->used.fetch_add(n, std::memory_order_relaxed) + n;
    if (used > b->limit) {
	b->used.fetch_sub(n, std::memory_order_relaxed);
	return false;
    }
    int64_t have = b->reserved.load(std::memory_order_relaxed);
    if (used > have) {
	int64_t need = (used - have + chunkBytes - 1) / chunkBytes * chunkBytes;
	int64_t total = serverReserved.fetch_add(need, std::memory_order_relaxed) + need;
	if (total > serverLimit) {
	    serverReserved.fetch_sub(need, std::memory_order_relaxed);
	    b->used.fetch_sub(n, std::memory_order_relaxed);
	    return false;
	}
	b->reserved.fetch_add(need, std::memory_order_relaxed);
    }
    return true;
}

// credit --
//	Gives n bytes back to budget b; what it holds in reserve beyond a
//	chunk or two goes back to the server total.
static void
credit(MemBudget *b, int64_t n)
{
    int64_t used = b->used.fetch_sub(n, std::memory_order_relaxed) - n;
    int64_t have = b->reserved.load(std::memory_order_relaxed);
    if (have - used > 2 * chunkBytes) {
	int64_t give = (have - used - chunkBytes) / chunkBytes * chunkBytes;
	if (b->reserved.compare_exchange_strong(have, have - give, std::memory_order_relaxed)) {
	    serverReserved.fetch_sub(give, std::memory_order_relaxed);
	}
    }
}

// unref --
//	Drops one reference to a budget; the last one frees it and returns
//	what it had drawn.
static void
unref(MemBudget *b)
{
    if (b != &unattributed && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
	serverReserved.fetch_sub(b->reserved.load(std::memory_order_relaxed),
				 std::memory_order_relaxed);
	delete b;
    }
}

static void *
budgetMalloc(int n)
{
    MemBudget *b = currentBudget != nullptr ? currentBudget : &unattributed;
    if (n < 0 || !charge(b, n)) {
	return nullptr;
    }
    char *p = (char *) malloc((size_t) n + headerBytes);
    if (p == nullptr) {
	credit(b, n);
	return nullptr;
    }
    b->refs.fetch_add(1, std::memory_order_relaxed);
    BlockHeader *h = (BlockHeader *) p;
    h->budget = b;
    h->size = n;
    return p + headerBytes;
}

static void
budgetFree(void *p)
{
    if (p == nullptr) {
	return;
    }
    BlockHeader *h = (BlockHeader *) ((char *) p - headerBytes);
    MemBudget *b = h->budget;
    credit(b, h->size);
    free(h);
    unref(b);
}

static void *
budgetRealloc(void *p, int n)
{
    BlockHeader *h = (BlockHeader *) ((char *) p - headerBytes);
    MemBudget *b = h->budget;
    int64_t old = h->size;
    if (n < 0 || (n > old && !charge(b, n - old))) {
	return nullptr;
    }
    BlockHeader *q = (BlockHeader *) realloc(h, (size_t) n + headerBytes);
    if (q == nullptr) {
	if (n > old) {
	    credit(b, n - old);
	}
	return nullptr;
    }
    if (n < old) {
	credit(b, old - n);
    }
    q->size = n;
    return (char *) q + headerBytes;
}

static int
budgetSize(void *p)
{
    return (int) ((BlockHeader *) ((char *) p - headerBytes))->size;
}

static int
budgetRoundup(int n)
{
    return (n + 7) & ~7;
}

static int
budgetInit(void *)
{
    return SQLITE_OK;
}

static void
budgetShutdown(void *)
{
}

// sandboxInit --
//	Installs the counting allocator and the process-wide settings; must
//	run before anything else calls SQLite.  Allocation statistics stay
//	off: SQLite keeps them under one global mutex per allocation, and
//	the budgets bound memory instead.  Each connection is used by one
//	thread at a time, so SQLite need not lock inside a connection.
//	Returns false if SQLite refused a setting.
bool
sandboxInit(int64_t serverBytes)
{
    serverLimit = serverBytes > 0 ? serverBytes : INT64_MAX;
    static const sqlite3_mem_methods methods = {
	budgetMalloc, budgetFree, budgetRealloc, budgetSize, budgetRoundup,
	budgetInit, budgetShutdown, nullptr,
    };
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK
	&& sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK
	&& sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_OK
	&& sqlite3_initialize() == SQLITE_OK;
}

// budgetNew --
//	Returns a new budget of limitBytes (0 or less: only the server-wide
//	bound applies), owned by the caller until budgetRelease.
MemBudget *
budgetNew(int64_t limitBytes)
{
    MemBudget *b = new MemBudget;
    b->limit = limitBytes > 0 ? limitBytes : INT64_MAX;
    return b;
}

// budgetRelease --
//	The owner lets go; the budget lives on while blocks charged to it do.
void
budgetRelease(MemBudget *b)
{
    if (b != nullptr) {
	unref(b);
    }
}

// budgetEnter --
//	Makes the calling thread charge b (null: no connection's budget).
void
budgetEnter(MemBudget *b)
{
    currentBudget = b;
}

// budgetUsed --
//	Bytes in live blocks charged to b.
int64_t
budgetUsed(const MemBudget *b)
{
    return b->used.load(std::memory_order_relaxed);
}

// serverMemoryReserved --
//	Bytes that the budgets have drawn from the server-wide total.
int64_t
serverMemoryReserved()
{
    return serverReserved.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------
// The authorizer.

// Functions a client may call: SQLite's core, date, math, JSON, window
// and aggregate functions, and the full-text ones that read an existing
// index.  Anything else (loading extensions, registering a tokenizer
// by its address, writing to SQLite's log, the internals) is refused.
static const std::set<std::string> allowedFunctions = {
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg",
    "ceil", "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist",
    "current_date", "current_time", "current_timestamp", "date", "datetime", "degrees",
    "dense_rank", "exp", "first_value", "floor", "format", "glob", "group_concat", "hex",
    "ifnull", "iif", "instr", "json", "json_array", "json_array_length", "json_extract",
    "json_group_array", "json_group_object", "json_insert", "json_object", "json_patch",
    "json_quote", "json_remove", "json_replace", "json_set", "json_type", "json_valid",
    "julianday", "lag", "last_insert_rowid", "last_value", "lead", "length", "like",
    "likelihood", "likely", "ln", "log", "log10", "log2", "lower", "ltrim", "max", "min",
    "mod", "nth_value", "ntile", "nullif", "percent_rank", "pi", "pow", "power", "printf",
    "quote", "radians", "random", "randomblob", "rank", "replace", "round", "row_number",
    "rtrim", "sign", "sin", "sinh", "soundex", "sqlite_version", "sqrt", "strftime",
    "string_agg", "substr", "substring", "sum", "tan", "tanh", "time", "total",
    "total_changes", "trim", "trunc", "typeof", "unhex", "unicode", "unixepoch", "unlikely",
    "upper", "zeroblob",
    // Full-text search over tables that already exist.
    "match", "snippet", "offsets", "matchinfo", "highlight", "bm25",
    // Called only by SQLite's own statements inside ALTER TABLE; a
    // client's SQL cannot call them.
    "sqlite_rename_table", "sqlite_rename_test", "sqlite_rename_column",
    "sqlite_rename_quotefix", "sqlite_drop_column",
};

// Pragmas that only report, allowed without a value for every grant.
// The ones that take a table or index name report on it.
static const std::set<std::string> readPragmas = {
    "application_id", "collation_list", "data_version", "encoding", "foreign_key_check",
    "foreign_key_list", "foreign_keys", "freelist_count", "index_info", "index_list",
    "index_xinfo", "integrity_check", "journal_mode", "page_count", "page_size",
    "quick_check", "schema_version", "synchronous", "table_info", "table_list",
    "table_xinfo", "user_version",
};
static const std::set<std::string> namePragmas = {
    "foreign_key_check", "foreign_key_list", "index_info", "index_list", "index_xinfo",
    "integrity_check", "quick_check", "table_info", "table_list", "table_xinfo",
};
// Pragmas a writer may set: each changes only this database's own
// counter or this connection's enforcement of its constraints.
static const std::set<std::string> setPragmas = {"user_version", "foreign_keys"};

// lowered --
//	Returns text in lower case (ASCII), "" for null.
static std::string
lowered(const char *text)
{
    std::string s = text ? text : "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) {
	return ch < 0x80 ? (char) tolower(ch) : (char) ch;
    });
    return s;
}

// deny --
//	Refuses an action, keeping the reason for the error reply.
static int
deny(SqlHandle *c, const std::string &why)
{
    if (c->denied.empty()) {
	c->denied = why;
    }
    return SQLITE_DENY;
}

// denyWrite --
//	Refuses a change on a read-only grant, in the words the read-only
//	check has always used.
static int
denyWrite(SqlHandle *c, const SqlHandle *who)
{
    return deny(c, reasonText(REASON_WRITE_DENIED, who->dbName));
}

// isCatalog --
//	True for the names of SQLite's own catalog tables.
static bool
isCatalog(const char *table)
{
    return table != nullptr && strncmp(table, "sqlite_", 7) == 0
	&& (strcmp(table + 7, "master") == 0 || strcmp(table + 7, "temp_master") == 0
	    || strcmp(table + 7, "schema") == 0 || strcmp(table + 7, "temp_schema") == 0);
}

// authorize --
//	SQLite asks this for every action of every statement it prepares on
//	a client's connection.  Deny by default: what is not named here is
//	refused.  Reading and transaction control are for every grant;
//	changing data and schema is for writers.  The grant is that of the
//	client whose statement is prepared (c->authFor while a group commit
//	runs another client's statement on this handle); what the statement
//	does is noted in c->prepFlags.
static int
authorize(void *arg, int action, const char *a1, const char *a2, const char *dbName,
	  const char *inner)
{
    SqlHandle *c = (SqlHandle *) arg;
    if (c->internalSql) {
	return SQLITE_OK;
    }
    SqlHandle *who = c->authFor != nullptr ? c->authFor : c;
    const bool writer = (who->access() & ACCESS_WRITE) != 0;
    if (inner != nullptr) {
	c->prepFlags |= PREP_NESTED;
    }
    if (dbName != nullptr && strcmp(dbName, "temp") == 0) {
	c->prepFlags |= PREP_TEMP;
    }
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
	return SQLITE_OK;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
	c->prepFlags |= PREP_OTHER;
	return SQLITE_OK;
    case SQLITE_FUNCTION:
	if (allowedFunctions.count(lowered(a2)) != 0) {
	    return SQLITE_OK;
	}
	return deny(c, "not authorized: function " + std::string(a2 ? a2 : "?"));
    case SQLITE_PRAGMA: {
	c->prepFlags |= PREP_OTHER;
	std::string name = lowered(a1);
	if (a2 == nullptr && readPragmas.count(name) != 0) {
	    if (name == "journal_mode") {
		c->prepFlags |= PREP_JOURNAL_QUERY;
	    }
	    return SQLITE_OK;
	}
	if (a2 != nullptr && namePragmas.count(name) != 0) {
	    return SQLITE_OK;
	}
	if (a2 != nullptr && setPragmas.count(name) != 0) {
	    return writer ? SQLITE_OK : denyWrite(c, who);
	}
	return deny(c, "not authorized: pragma " + name);
    }
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
	// SQLite's own statements on its catalog (reading a table-valued
	// pragma makes one); defensive mode refuses such writes from a
	// client's SQL whatever is answered here.
	if (isCatalog(a1)) {
	    c->prepFlags |= PREP_OTHER;
	    return SQLITE_OK;
	}
	c->prepFlags |= PREP_DML;
	return writer ? SQLITE_OK : denyWrite(c, who);
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
	c->prepFlags |= PREP_OTHER;
	return writer ? SQLITE_OK : denyWrite(c, who);
    case SQLITE_ALTER_TABLE:
	c->prepFlags |= PREP_OTHER | PREP_ALTER;
	return writer ? SQLITE_OK : denyWrite(c, who);
    default:
	// Attaching files (and VACUUM, which attaches), triggers, virtual
	// tables: none of them is needed by a client of this protocol, and
	// each reaches further than its database's tables.
	c->prepFlags |= PREP_OTHER;
	return deny(c, "not authorized");
    }
}

// ---------------------------------------------------------------------
// Interruptions.

// progress --
//	Called by SQLite every few thousand steps of a running statement.
//	Returns non-zero to interrupt it; it then rolls back.
static int
progress(void *arg)
{
    return ((SqlHandle *) arg)->watch.mustStop() ? 1 : 0;
}

// ---------------------------------------------------------------------
// printf.
//
// SQLite's own printf repeats a %c one character at a time up to its
// precision, long after the text has reached the length limit: one call
// with a precision of 1e9 holds a core for seconds, inside one step of
// the statement, where no time-out can reach it.  This printf (also as
// format) refuses widths and precisions beyond the value limit and hands
// each conversion to SQLite's own formatter, so that what it makes is
// what SQLite's printf makes.

// specNumber --
//	Reads a width or precision at *p: digits, or '*' taking the next
//	argument.  Returns it, and in *given whether there was one.
static long long
specNumber(const char **p, sqlite3_value **argv, int argc, int *next, bool *given)
{
    *given = true;
    if (**p == '*') {
	(*p)++;
	return *next < argc ? sqlite3_value_int64(argv[(*next)++]) : 0;
    }
    if (!isdigit((unsigned char) **p)) {
	*given = false;
	return 0;
    }
    long long n = 0;
    while (isdigit((unsigned char) **p)) {
	n = std::min<long long>(n * 10 + (**p - '0'), INT32_MAX);
	(*p)++;
    }
    return n;
}

// One conversion of a printf format, as read.
struct PrintfSpec {
    std::string flags;
    bool hasWidth = false, hasPrecision = false;
    long long width = 0, precision = 0;
    char conv = '\0';
};

// readSpec --
//	Reads the conversion after a '%' at *p: flags, width, precision
//	(from the arguments for a '*'), length and the conversion letter.
//	Returns false at the format's end.
static bool
readSpec(const char **pp, sqlite3_value **argv, int argc, int *next, PrintfSpec *s)
{
    const char *p = *pp;
    while (*p != '\0' && strchr("-+ #0,!", *p) != nullptr) {
	s->flags += *p++;
    }
    s->width = specNumber(&p, argv, argc, next, &s->hasWidth);
    if (*p == '.') {
	p++;
	s->precision = specNumber(&p, argv, argc, next, &s->hasPrecision);
	s->hasPrecision = true;
    }
    while (*p == 'l') {
	p++;
    }
    s->conv = *p;
    if (s->conv == '\0') {
	*pp = p;
	return false;
    }
    *pp = p + 1;
    return true;
}

// appendCharConversion --
//	%c: the first character of text, repeated as often as the precision
//	says and padded to the width.
static void
appendCharConversion(sqlite3_str *out, const PrintfSpec &s, const char *text)
{
    int len = 0;
    if (text != nullptr && text[0] != '\0') {
	len = 1;
	while (len < 4 && ((unsigned char) text[len] & 0xc0) == 0x80) {
	    len++;
	}
    }
    long long count = s.hasPrecision ? std::max(s.precision, 1LL) : 1;
    bool left = s.flags.find('-') != std::string::npos;
    if (!left && s.width > count) {
	sqlite3_str_appendchar(out, (int) (s.width - count), ' ');
    }
    for (long long i = 0; i < count && sqlite3_str_errcode(out) == SQLITE_OK; i++) {
	sqlite3_str_append(out, text ? text : "", len);
    }
    if (left && s.width > count) {
	sqlite3_str_appendchar(out, (int) (s.width - count), ' ');
    }
}

// appendConversion --
//	Any conversion but %c, through SQLite's own formatter, with the
//	width and precision only when given.  Returns false for a conversion
//	SQLite's printf doesn't know, where its text ends.
static bool
appendConversion(sqlite3_str *out, const PrintfSpec &s, sqlite3_value *arg)
{
    std::string spec = "%" + s.flags + (s.hasWidth ? "*" : "") + (s.hasPrecision ? ".*" : "");
    int w = (int) s.width;
    int pr = (int) s.precision;
    auto emit = [&](auto value) {
	if (s.hasWidth && s.hasPrecision) {
	    sqlite3_str_appendf(out, spec.c_str(), w, pr, value);
	} else if (s.hasWidth) {
	    sqlite3_str_appendf(out, spec.c_str(), w, value);
	} else if (s.hasPrecision) {
	    sqlite3_str_appendf(out, spec.c_str(), pr, value);
	} else {
	    sqlite3_str_appendf(out, spec.c_str(), value);
	}
    };
    char conv = s.conv;
    if (conv == '%') {
	sqlite3_str_append(out, "%", 1);
    } else if (strchr("dioxXu", conv) != nullptr) {
	spec += std::string("ll") + (conv == 'i' ? 'd' : conv);
	emit((long long) (arg ? sqlite3_value_int64(arg) : 0));
    } else if (strchr("feEgG", conv) != nullptr) {
	spec += conv;
	emit(arg ? sqlite3_value_double(arg) : 0.0);
    } else if (strchr("szqQw", conv) != nullptr) {
	spec += conv == 'z' ? 's' : conv;
	emit(arg ? (const char *) sqlite3_value_text(arg) : (const char *) nullptr);
    } else {
	return false;
    }
    return true;
}

// printfResult --
//	Makes what out holds the function's result, or its error.
static void
printfResult(sqlite3_context *ctx, sqlite3_str *out)
{
    int err = sqlite3_str_errcode(out);
    int n = sqlite3_str_length(out);
    char *text = sqlite3_str_finish(out);
    if (err == SQLITE_TOOBIG) {
	sqlite3_free(text);
	sqlite3_result_error_toobig(ctx);
    } else if (err != SQLITE_OK) {
	sqlite3_free(text);
	sqlite3_result_error_nomem(ctx);
    } else {
	sqlite3_result_text(ctx, text ? text : "", n, text ? sqlite3_free : SQLITE_STATIC);
    }
}

// boundedPrintf --
//	printf() and format(): each conversion checked against the value
//	limit, then made by SQLite's formatter.
static void
boundedPrintf(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    const char *fmt = argc > 0 ? (const char *) sqlite3_value_text(argv[0]) : nullptr;
    if (fmt == nullptr) {
	return;
    }
    const long long cap = sqliteConfig.maxValueBytes;
    sqlite3_str *out = sqlite3_str_new(sqlite3_context_db_handle(ctx));
    int next = 1;
    const char *p = fmt;
    while (*p != '\0') {
	if (*p != '%') {
	    const char *pct = strchr(p, '%');
	    size_t n = pct ? (size_t) (pct - p) : strlen(p);
	    sqlite3_str_append(out, p, (int) n);
	    p += n;
	    continue;
	}
	p++;
	PrintfSpec spec;
	if (!readSpec(&p, argv, argc, &next, &spec)) {
	    break;
	}
	if (spec.width > cap || -spec.width > cap || spec.precision > cap || -spec.precision > cap) {
	    sqlite3_free(sqlite3_str_finish(out));
	    sqlite3_result_error_toobig(ctx);
	    return;
	}
	if (spec.width < 0) {
	    spec.flags += '-';
	    spec.width = -spec.width;
	}
	if (spec.conv == 'c') {
	    const char *text = next < argc ? (const char *) sqlite3_value_text(argv[next++]) : nullptr;
	    appendCharConversion(out, spec, text);
	    continue;
	}
	sqlite3_value *arg = spec.conv != '%' && next < argc ? argv[next++] : nullptr;
	if (!appendConversion(out, spec, arg)) {
	    // What SQLite's printf does with a conversion it doesn't know:
	    // the text ends there.
	    break;
	}
    }
    printfResult(ctx, out);
}

// ---------------------------------------------------------------------
// Functions that would run long inside one call.
//
// SQLite's progress handler runs between the steps of a statement, never
// inside one: a function call that takes a minute is out of reach of the
// statement time-out and of its client's hang-up.  Measured on values at
// the length limit, these were the ones: instr and replace (a search that
// compares the whole pattern again at each position), trim, ltrim and
// rtrim with a set of many characters (each character of the text tried
// against the whole set), json_patch (each key of the patch looked for
// among all keys of the target), and like and glob (each position of the
// text against the whole pattern).  The first ones are replaced here by
// versions that give the same results in linear time, or, in the one
// case where that is not possible, that watch the clock and the client
// as they go; json_patch refuses inputs past a bound on its work and
// otherwise is SQLite's own; the pattern of like and glob is kept short
// (sandboxConnection).

// The json_patch work allowed in one call: pairs of a key of the patch
// and a key of the target that it may compare, about 0.13 s of it.
static const uint64_t jsonPatchPairs = 1ull << 25;

// FunctionWatch --
//	The progress handler of one function call: every 64K units of work
//	(bytes compared, say) it asks whether its statement is to stop.  Such a function
//	then fails as an interrupted statement does, and the statement gets
//	the same error reply.
struct FunctionWatch {
    SqlHandle *c;
    int64_t units = 0;
    explicit FunctionWatch(sqlite3_context *ctx) : c((SqlHandle *) sqlite3_user_data(ctx)) {}

    // Counts n units; true (the error already set) when it must stop.
    bool spend(sqlite3_context *ctx, int64_t n) {
	units += n;
	if (units < 65536) {
	    return false;
	}
	units = 0;
	if (!c->watch.mustStop()) {
	    return false;
	}
	sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
	return true;
    }
};

// lengthLimit --
//	The longest value the function's connection may make.
static int
lengthLimit(sqlite3_context *ctx)
{
    return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

// isContinuation --
//	True for the second and later bytes of a UTF-8 character.
static bool
isContinuation(unsigned char ch)
{
    return (ch & 0xc0) == 0x80;
}

// findBytes --
//	The first place of needle (n bytes, n > 0) in hay (h bytes), or null.
static const unsigned char *
findBytes(const unsigned char *hay, int64_t h, const unsigned char *needle, int64_t n)
{
    return (const unsigned char *) memmem(hay, (size_t) h, needle, (size_t) n);
}

// linearInstr --
//	instr(X, Y): SQLite's result (the character or, for two blobs, byte
//	position of Y's first place in X, 0 when there is none, NULL with a
//	NULL argument), by a search that is linear in the length of X.
static void
linearInstr(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    int typeX = sqlite3_value_type(argv[0]), typeY = sqlite3_value_type(argv[1]);
    if (typeX == SQLITE_NULL || typeY == SQLITE_NULL) {
	return;
    }
    int nX = sqlite3_value_bytes(argv[0]), nY = sqlite3_value_bytes(argv[1]);
    if (nY <= 0) {
	sqlite3_result_int(ctx, 1);
	return;
    }
    const unsigned char *x, *y;
    sqlite3_value *copyX = nullptr, *copyY = nullptr;
    bool isText = true;
    if (typeX == SQLITE_BLOB && typeY == SQLITE_BLOB) {
	x = (const unsigned char *) sqlite3_value_blob(argv[0]);
	y = (const unsigned char *) sqlite3_value_blob(argv[1]);
	isText = false;
    } else if (typeX != SQLITE_BLOB && typeY != SQLITE_BLOB) {
	x = sqlite3_value_text(argv[0]);
	y = sqlite3_value_text(argv[1]);
    } else {
	// A blob against a text: both as text, without changing the
	// arguments themselves.
	copyX = sqlite3_value_dup(argv[0]);
	copyY = sqlite3_value_dup(argv[1]);
	x = sqlite3_value_text(copyX);
	y = sqlite3_value_text(copyY);
	nX = sqlite3_value_bytes(copyX);
	nY = sqlite3_value_bytes(copyY);
    }
    if (y == nullptr || (nX > 0 && x == nullptr)) {
	sqlite3_result_error_nomem(ctx);
    } else {
	// In a text only the first byte of a character starts a place, so a
	// needle that starts inside a character fits at the very start only.
	const unsigned char *at = nullptr;
	if (nY <= nX) {
	    at = isText && isContinuation(y[0]) ? (memcmp(x, y, (size_t) nY) == 0 ? x : nullptr)
						: findBytes(x, nX, y, nY);
	}
	int64_t pos = 0;
	if (at != nullptr) {
	    pos = 1;
	    for (const unsigned char *p = x + 1; p <= at; p++) {
		pos += !isText || !isContinuation(*p);
	    }
	}
	sqlite3_result_int64(ctx, pos);
    }
    sqlite3_value_free(copyX);
    sqlite3_value_free(copyY);
}

// linearReplace --
//	replace(X, Y, Z): SQLite's result, every Y in X replaced by Z from
//	left to right, with a search that is linear in the length of X.
static void
linearReplace(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const unsigned char *x = sqlite3_value_text(argv[0]);
    if (x == nullptr) {
	return;
    }
    int64_t nX = sqlite3_value_bytes(argv[0]);
    const unsigned char *y = sqlite3_value_text(argv[1]);
    if (y == nullptr) {
	return;
    }
    if (y[0] == '\0') {
	sqlite3_result_value(ctx, argv[0]);
	return;
    }
    int64_t nY = sqlite3_value_bytes(argv[1]);
    const unsigned char *z = sqlite3_value_text(argv[2]);
    if (z == nullptr) {
	return;
    }
    int64_t nZ = sqlite3_value_bytes(argv[2]);
    const unsigned char *end = x + nX;
    int64_t found = 0;
    for (const unsigned char *p = x; end - p >= nY && (p = findBytes(p, end - p, y, nY)) != nullptr; p += nY) {
	found++;
    }
    // SQLite's own bounds: room for the text and its terminator, and a
    // result no longer than the limit.
    int64_t nOut = nX + found * (nZ - nY);
    if (nX + 1 > lengthLimit(ctx) || (nZ > nY && nOut > lengthLimit(ctx))) {
	sqlite3_result_error_toobig(ctx);
	return;
    }
    unsigned char *out = (unsigned char *) sqlite3_malloc64((sqlite3_uint64) nOut + 1);
    if (out == nullptr) {
	sqlite3_result_error_nomem(ctx);
	return;
    }
    unsigned char *o = out;
    const unsigned char *p = x;
    for (int64_t i = 0; i < found; i++) {
	const unsigned char *m = findBytes(p, end - p, y, nY);
	memcpy(o, p, (size_t) (m - p));
	o += m - p;
	memcpy(o, z, (size_t) nZ);
	o += nZ;
	p = m + nY;
    }
    memcpy(o, p, (size_t) (end - p));
    out[nOut] = '\0';
    sqlite3_result_text64(ctx, (const char *) out, (sqlite3_uint64) nOut, sqlite3_free, SQLITE_UTF8);
}

// charKey --
//	A character of at most four bytes as one number, its length included.
static uint64_t
charKey(const unsigned char *p, unsigned len)
{
    uint64_t k = len;
    for (unsigned i = 0; i < len; i++) {
	k = k << 8 | p[i];
    }
    return k;
}

// TrimSet --
//	The characters of trim's second argument, cut as SQLite cuts them (a
//	byte from 0xc0 up takes the continuation bytes after it), each with
//	its place in the argument.  SQLite takes, at each end of the text, the
//	first character of the set that matches there; with characters of at
//	most four bytes, the few that can match are looked up in a sorted
//	table, keeping the earliest of each.
struct TrimSet {
    const unsigned char **chars = nullptr;
    unsigned *lens = nullptr;
    int n = 0;
    bool shortChars = true;       // every character within four bytes
    std::pair<uint64_t, int> *table = nullptr;
    int tableSize = 0;
    // The usual set, all of one-byte characters, as a table of bytes.
    bool oneByte = true;
    bool member[256];

    ~TrimSet() { sqlite3_free(chars); sqlite3_free(table); }

    // Returns false, the error set, when the set is too large.
    bool build(sqlite3_context *ctx, const unsigned char *set) {
	for (const unsigned char *z = set; *z; n++) {
	    if (*z++ >= 0xc0 && isContinuation(*z)) {
		oneByte = false;
		while (isContinuation(*z)) {
		    z++;
		}
	    }
	}
	if (n == 0) {
	    return true;
	}
	// SQLite's own bound: its table of the characters fits in the limit.
	if ((int64_t) n * (int64_t) (sizeof(char *) + sizeof(unsigned)) > lengthLimit(ctx)) {
	    sqlite3_result_error_toobig(ctx);
	    return false;
	}
	if (oneByte) {
	    memset(member, 0, sizeof member);
	    for (const unsigned char *z = set; *z; z++) {
		member[*z] = true;
	    }
	    return true;
	}
	chars = (const unsigned char **) sqlite3_malloc64((sqlite3_uint64) n * (sizeof(char *) + sizeof(unsigned)));
	if (chars == nullptr) {
	    sqlite3_result_error_nomem(ctx);
	    return false;
	}
	lens = (unsigned *) &chars[n];
	const unsigned char *z = set;
	for (int i = 0; i < n; i++) {
	    chars[i] = z;
	    if (*z++ >= 0xc0) {
		while (isContinuation(*z)) {
		    z++;
		}
	    }
	    lens[i] = (unsigned) (z - chars[i]);
	    shortChars = shortChars && lens[i] <= 4;
	}
	if (!shortChars) {
	    return true;
	}
	table = (std::pair<uint64_t, int> *) sqlite3_malloc64((sqlite3_uint64) n * sizeof *table);
	if (table == nullptr) {
	    sqlite3_result_error_nomem(ctx);
	    return false;
	}
	for (int i = 0; i < n; i++) {
	    table[i] = {charKey(chars[i], lens[i]), i};
	}
	std::sort(table, table + n);
	for (int i = 0; i < n; i++) {
	    if (tableSize == 0 || table[tableSize - 1].first != table[i].first) {
		table[tableSize++] = table[i];
	    }
	}
	return true;
    }

    // The length of the set's first character that matches the text
    // (len bytes at p) at its start (fromEnd false) or at its end; 0 for
    // none.  -1 when the statement must stop (the error set).
    int64_t match(sqlite3_context *ctx, FunctionWatch &watch, const unsigned char *p, unsigned len,
		  bool fromEnd) {
	if (oneByte) {
	    return member[fromEnd ? p[len - 1] : p[0]] ? 1 : 0;
	}
	if (!shortChars) {
	    for (int i = 0; i < n; i++) {
		if (watch.spend(ctx, lens[i])) {
		    return -1;
		}
		if (lens[i] <= len && memcmp(fromEnd ? p + len - lens[i] : p, chars[i], lens[i]) == 0) {
		    return lens[i];
		}
	    }
	    return 0;
	}
	int best = -1;
	unsigned bestLen = 0;
	for (unsigned l = 1; l <= 4 && l <= len; l++) {
	    uint64_t k = charKey(fromEnd ? p + len - l : p, l);
	    auto *hit = std::lower_bound(table, table + tableSize, std::make_pair(k, -1));
	    if (hit != table + tableSize && hit->first == k && (best < 0 || hit->second < best)) {
		best = hit->second;
		bestLen = l;
	    }
	}
	return bestLen;
    }
};

// linearTrim --
//	trim, ltrim and rtrim (ends: 1 from the start, 2 from the end, 3
//	both), with one or two arguments: SQLite's results, in time linear in
//	the text for any set of well-formed characters; a set with longer
//	ones is tried as SQLite tries it, under the watch.
template <int ends>
static void
linearTrim(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
	return;
    }
    const unsigned char *in = sqlite3_value_text(argv[0]);
    if (in == nullptr) {
	return;
    }
    unsigned nIn = (unsigned) sqlite3_value_bytes(argv[0]);
    const unsigned char *set = argc == 1 ? (const unsigned char *) " " : sqlite3_value_text(argv[1]);
    if (set == nullptr) {
	return;
    }
    TrimSet chars;
    if (!chars.build(ctx, set)) {
	return;
    }
    FunctionWatch watch(ctx);
    if (chars.n > 0) {
	for (bool fromEnd : {false, true}) {
	    if (!(ends & (fromEnd ? 2 : 1))) {
		continue;
	    }
	    while (nIn > 0) {
		int64_t len = chars.match(ctx, watch, in, nIn, fromEnd);
		if (len < 0) {
		    return;
		}
		if (len == 0) {
		    break;
		}
		in += fromEnd ? 0 : len;
		nIn -= (unsigned) len;
	    }
	}
    }
    sqlite3_result_text(ctx, (const char *) in, (int) nIn, SQLITE_TRANSIENT);
}

// objectMembers --
//	The members of all objects in a JSON text: its colons outside strings.
static uint64_t
objectMembers(const unsigned char *z, int n)
{
    uint64_t count = 0;
    bool inString = false;
    for (int i = 0; i < n; i++) {
	if (inString) {
	    if (z[i] == '\\') {
		i++;
	    } else if (z[i] == '"') {
		inString = false;
	    }
	} else if (z[i] == '"') {
	    inString = true;
	} else if (z[i] == ':') {
	    count++;
	}
    }
    return count;
}

// The calling thread's private handle on which SQLite's own json_patch
// runs (a client's handle has ours under that name).
struct BuiltinPatch {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    ~BuiltinPatch() {
	sqlite3_finalize(stmt);
	sqlite3_close(db);
    }
};
static thread_local BuiltinPatch builtinPatch;

// bindWithoutCopy --
//	Binds parameter i of stmt to value v, of the same type; a text or
//	blob is bound in place, so v must outlive the statement's run.
static void
bindWithoutCopy(sqlite3_stmt *stmt, int i, sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
	sqlite3_bind_int64(stmt, i, sqlite3_value_int64(v));
	break;
    case SQLITE_FLOAT:
	sqlite3_bind_double(stmt, i, sqlite3_value_double(v));
	break;
    case SQLITE_TEXT: {
	const char *t = (const char *) sqlite3_value_text(v);
	sqlite3_bind_text(stmt, i, t, sqlite3_value_bytes(v), SQLITE_STATIC);
	break;
    }
    case SQLITE_BLOB:
	sqlite3_bind_blob(stmt, i, sqlite3_value_blob(v), sqlite3_value_bytes(v), SQLITE_STATIC);
	break;
    default:
	sqlite3_bind_null(stmt, i);
	break;
    }
}

// boundedJsonPatch --
//	json_patch(T, P): refused when the keys of T and P make more pairs
//	than the bound allows; otherwise SQLite's own json_patch.
static void
boundedJsonPatch(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const unsigned char *t = sqlite3_value_text(argv[0]);
    uint64_t inT = t ? objectMembers(t, sqlite3_value_bytes(argv[0])) : 0;
    const unsigned char *p = sqlite3_value_text(argv[1]);
    uint64_t inP = p ? objectMembers(p, sqlite3_value_bytes(argv[1])) : 0;
    if (inT * inP > jsonPatchPairs) {
	std::string why = "json_patch too large for one call: " + std::to_string(inT)
		+ " object members in the target and " + std::to_string(inP)
		+ " in the patch (at most " + std::to_string(jsonPatchPairs) + " pairs of them)";
	sqlite3_result_error(ctx, why.c_str(), -1);
	return;
    }
    BuiltinPatch &b = builtinPatch;
    if (b.stmt == nullptr) {
	// The handle lives as long as the thread: no client's budget pays.
	MemBudget *mine = currentBudget;
	currentBudget = nullptr;
	bool ok = sqlite3_open_v2(":memory:", &b.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK
	    && sqlite3_prepare_v2(b.db, "SELECT json_patch(?1, ?2)", -1, &b.stmt, nullptr) == SQLITE_OK;
	currentBudget = mine;
	if (!ok) {
	    sqlite3_result_error_nomem(ctx);
	    return;
	}
    }
    sqlite3_limit(b.db, SQLITE_LIMIT_LENGTH, lengthLimit(ctx));
    for (int i = 0; i < 2; i++) {
	bindWithoutCopy(b.stmt, i + 1, argv[i]);
    }
    if (sqlite3_step(b.stmt) == SQLITE_ROW) {
	sqlite3_value *v = sqlite3_column_value(b.stmt, 0);
	sqlite3_result_value(ctx, v);
	sqlite3_result_subtype(ctx, sqlite3_value_subtype(v));
    } else {
	int rc = sqlite3_errcode(b.db);
	if (rc == SQLITE_TOOBIG) {
	    sqlite3_result_error_toobig(ctx);
	} else if (rc == SQLITE_NOMEM) {
	    sqlite3_result_error_nomem(ctx);
	} else {
	    sqlite3_result_error(ctx, sqlite3_errmsg(b.db), -1);
	}
    }
    sqlite3_reset(b.stmt);
    sqlite3_clear_bindings(b.stmt);
}

// likePatternBytes --
//	The longest pattern that like and glob take.  Their time grows with
//	the length of the text times that of the pattern (about 2.5 ns per
//	pair at worst, a glob class), so the bound shrinks as the value
//	limit grows: 128 bytes at 1 MiB, a third of a second at worst.
int
likePatternBytes()
{
    int n = (int) ((1ll << 27) / std::max(sqliteConfig.maxValueBytes, 1));
    return std::min(std::max(n, 16), 50000);
}

// sandboxConnection --
//	Puts a client's handle under the rules above, with c as the
//	authorizer's and the progress handler's context.
void
sandboxConnection(sqlite3 *db, SqlHandle *c)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, sqliteConfig.maxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, sqliteConfig.maxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, likePatternBytes());
    typedef void (*Scalar)(sqlite3_context *, int, sqlite3_value **);
    static const struct {
	const char *name;
	int args;
	Scalar fn;
    } bounded[] = {
	{"printf", -1, boundedPrintf}, {"format", -1, boundedPrintf},
	{"instr", 2, linearInstr},     {"replace", 3, linearReplace},
	{"trim", 1, linearTrim<3>},    {"trim", 2, linearTrim<3>},
	{"ltrim", 1, linearTrim<1>},   {"ltrim", 2, linearTrim<1>},
	{"rtrim", 1, linearTrim<2>},   {"rtrim", 2, linearTrim<2>},
	{"json_patch", 2, boundedJsonPatch},
    };
    for (const auto &f : bounded) {
	sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
				   c, f.fn, nullptr, nullptr, nullptr);
    }
    sqlite3_set_authorizer(db, authorize, c);
    sqlite3_progress_handler(db, 4000, progress, c);
}
