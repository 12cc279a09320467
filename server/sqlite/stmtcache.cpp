// stmtcache.cpp --
//
//	Prepared statements kept per connection by their text, so that a
//	client sending the same query again skips SQLite's parser.  A cached
//	statement is never shared between connections, and is dropped with
//	the grant it was authorized under: when the access list is reloaded,
//	when the database is changed or closed.  Schema changes need nothing
//	here: SQLite prepares a statement anew (asking the authorizer again)
//	when the schema it was made for has changed.

#include <sqlite3.h>

#include "sqlite_backend.h"

// At most this many statements per connection; the least recently used
// one goes first.
static const size_t cacheSize = 64;

// onlyWhitespaceLeft --
//	After the first statement of a query only blanks, semicolons and
//	comments may follow.  Returns true if so.
static bool
onlyWhitespaceLeft(sqlite3 *db, const char *tail)
{
    while (*tail != '\0') {
	sqlite3_stmt *next = nullptr;
	const char *after = nullptr;
	if (sqlite3_prepare_v2(db, tail, -1, &next, &after) != SQLITE_OK) {
	    return false;
	}
	if (next != nullptr) {
	    sqlite3_finalize(next);
	    return false;
	}
	if (after == tail) {
	    return false;
	}
	tail = after;
    }
    return true;
}

// stmtCacheGet --
//	Finds or prepares the statement of sql (len bytes, zero-terminated)
//	on c's handle, ready to step, and the authorizer's view of it in
//	*prepFlags.  Returns SQLITE_OK with *stmt set (null: the text holds
//	no statement), STMT_TRAILING when more than one statement follows,
//	or the preparation's error code.  The statement stays the cache's:
//	the caller resets it after use and never finalizes it.
int
stmtCacheGet(SqlHandle *c, const char *sql, size_t len, sqlite3_stmt **stmt, unsigned *prepFlags)
{
    *stmt = nullptr;
    std::string key(sql, len);
    auto hit = c->cacheIndex.find(key);
    if (hit != c->cacheIndex.end()) {
	c->cache.splice(c->cache.begin(), c->cache, hit->second);
	sqlite3_reset(hit->second->stmt);
	sqlite3_clear_bindings(hit->second->stmt);
	*stmt = hit->second->stmt;
	*prepFlags = hit->second->prepFlags;
	return SQLITE_OK;
    }
    c->denied.clear();
    c->prepFlags = 0;
    const char *tail = nullptr;
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql, (int) len, &s, &tail);
    if (rc != SQLITE_OK || s == nullptr) {
	return rc;
    }
    unsigned flags = c->prepFlags;
    // The trailing text's own refusal is not this statement's.
    std::string denied = c->denied;
    if (!onlyWhitespaceLeft(c->db, tail)) {
	sqlite3_finalize(s);
	return STMT_TRAILING;
    }
    c->denied = denied;
    if (c->cache.size() >= cacheSize) {
	c->cacheIndex.erase(c->cache.back().sql);
	sqlite3_finalize(c->cache.back().stmt);
	c->cache.pop_back();
    }
    c->cache.push_front(CachedStmt{key, s, flags});
    c->cacheIndex[key] = c->cache.begin();
    *stmt = s;
    *prepFlags = flags;
    return SQLITE_OK;
}

// stmtCacheClear --
//	Finalizes every cached statement of c.
void
stmtCacheClear(SqlHandle *c)
{
    for (CachedStmt &cs : c->cache) {
	sqlite3_finalize(cs.stmt);
    }
    c->cache.clear();
    c->cacheIndex.clear();
}
