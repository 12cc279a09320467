// store.cpp --
//
//	Databases as SQLite files in the data directory, one file per
//	database: name checks, opening with the server's settings, creating,
//	dropping and seeding, and the registry of databases in use.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include "sqlite_backend.h"
#include "sqltext.h"

static const char dbSuffix[] = ".db";

// Guards the in-use counts, so that a database cannot be dropped while
// a connection has it selected, and the set of open handles that a
// shutdown interrupts.
static std::mutex storeMutex;
static std::map<std::string, int> dbInUse;
static std::set<sqlite3 *> openHandles;
// One writer lock per database, made on first use and kept.
static std::map<std::string, std::unique_ptr<std::timed_mutex>> dbWriters;

// dbPath --
//	Returns the file path of a database whose name has been checked.
std::string
dbPath(const std::string &name)
{
    return gateConfig.dataDir + "/" + name + dbSuffix;
}

// dbExists --
//	Returns true if the database's file exists.
bool
dbExists(const std::string &name)
{
    return access(dbPath(name).c_str(), F_OK) == 0;
}

// dbList --
//	Returns the names of the databases in the data directory, sorted.
std::vector<std::string>
dbList()
{
    std::vector<std::string> names;
    DIR *d = opendir(gateConfig.dataDir.c_str());
    if (d == nullptr) {
	return names;
    }
    const size_t sl = strlen(dbSuffix);
    while (struct dirent *e = readdir(d)) {
	std::string f = e->d_name;
	if (f.size() > sl && f.compare(f.size() - sl, sl, dbSuffix) == 0) {
	    std::string name = f.substr(0, f.size() - sl);
	    if (validDbName(name)) {
		names.push_back(name);
	    }
	}
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Settings of every handle that runs SQL written for clients of this
// protocol, a client's statements or a load file's: like tells upper
// from lower case, as it does on the other engines.
static const char handleSettings[] = "PRAGMA case_sensitive_like=ON;";

// dbOpen --
//	Opens an existing database for client c: WAL, a busy time-out, full
//	sync (a commit survives a crash of the server), temporary data (sorts,
//	distinct sets, temporary tables, statement journals) in memory, where
//	the connection's budget bounds it, the handle settings, then the
//	sandbox's rules for c's SQL.  The settings are made before
//	the rules apply, and no client can change them afterwards.  Returns
//	the handle, or null with *err set.
sqlite3 *
dbOpen(const std::string &name, SqlHandle *c, std::string *err)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(dbPath(name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
	*err = std::string("Can't open database: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
	sqlite3_close(db);
	return nullptr;
    }
    sqlite3_busy_timeout(db, sqliteConfig.busyTimeout);
    char *msg = nullptr;
    std::string settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY; ";
    rc = sqlite3_exec(db, (settings + handleSettings).c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
	*err = std::string("Can't open database: ") + (msg ? msg : sqlite3_errstr(rc));
	sqlite3_free(msg);
	sqlite3_close(db);
	return nullptr;
    }
    dbKeepLog(db);
    sandboxConnection(db, c);
    return db;
}

// dbKeepLog --
//	Has the last handle to close leave the log file in place, at its
//	size: a sync that only overwrites blocks the file already has is
//	about half the cost of one that also grows the file, whose new size
//	the filesystem must then journal too.  The log is copied back into
//	the database on that close all the same.
void
dbKeepLog(sqlite3 *db)
{
    int keep = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

// dbRegister, dbUnregister --
//	Track the open handles so that a shutdown can interrupt statements
//	still running.
void
dbRegister(sqlite3 *db)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    openHandles.insert(db);
}

void
dbUnregister(sqlite3 *db)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    openHandles.erase(db);
}

// dbClose --
//	Closes a connection's handle; an open transaction is rolled back.
void
dbClose(sqlite3 *db)
{
    if (db != nullptr) {
	dbUnregister(db);
	sqlite3_close_v2(db);
    }
}

// dbInterruptAll --
//	Interrupts the statements of every open handle; each rolls back.
void
dbInterruptAll()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    for (sqlite3 *db : openHandles) {
	sqlite3_interrupt(db);
    }
}

// dbAcquire --
//	Marks a database as selected by one more connection, if it exists.
//	Returns false if it does not.
bool
dbAcquire(const std::string &name)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!dbExists(name)) {
	return false;
    }
    dbInUse[name]++;
    return true;
}

// dbWriteLock --
//	The lock that this process's writers of one database queue on.
//	SQLite's own busy handler polls with growing sleeps, so among many
//	writers one connection can lose the race again and again until its
//	time-out runs out; a writer waiting here gets the database as soon as
//	the one before it is done.  Returns the lock; it lives as long as the
//	process.
std::timed_mutex *
dbWriteLock(const std::string &name)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    std::unique_ptr<std::timed_mutex> &m = dbWriters[name];
    if (!m) {
	m = std::make_unique<std::timed_mutex>();
    }
    return m.get();
}

// dbRelease --
//	Undoes one dbAcquire.
void
dbRelease(const std::string &name)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    auto it = dbInUse.find(name);
    if (it != dbInUse.end() && --it->second <= 0) {
	dbInUse.erase(it);
    }
}

// setWal --
//	Switches a database file to WAL, which stays recorded in the file.
static bool
setWal(const std::string &path, std::string *err)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
	rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
	*err = std::string("Can't initialise database: ") + sqlite3_errstr(rc);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// dbCreate --
//	Creates an empty database.  Returns true, or false with *err set.
bool
dbCreate(const std::string &name, std::string *err)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    std::string path = dbPath(name);
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) {
	*err = errno == EEXIST ? reasonText(REASON_DATABASE_EXISTS, name)
			       : "Can't create database " + name + ": " + strerror(errno);
	return false;
    }
    close(fd);
    if (!setWal(path, err)) {
	unlink(path.c_str());
	return false;
    }
    return true;
}

// dbDrop --
//	Removes a database that no connection has selected.  Returns true,
//	or false with *err set.
bool
dbDrop(const std::string &name, std::string *err)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!dbExists(name)) {
	*err = reasonText(REASON_DATABASE_MISSING, name);
	return false;
    }
    if (dbInUse.count(name) != 0) {
	*err = reasonText(REASON_DATABASE_IN_USE, name);
	return false;
    }
    std::string path = dbPath(name);
    if (unlink(path.c_str()) != 0) {
	*err = "Can't drop database " + name + ": " + strerror(errno);
	return false;
    }
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    return true;
}

// runLoadStatements --
//	Runs the statements of a load file on db, each with its column types
//	rewritten as a client's are.  A trigger's body holds semicolons of
//	its own: its pieces are joined again until SQLite reads them as one
//	statement.  Returns SQLITE_OK, or the failure's code with *err naming
//	the statement.
static int
runLoadStatements(sqlite3 *db, const std::string &sql, std::string *err)
{
    std::vector<std::string> pieces = splitStatements(sql);
    int number = 0;
    for (size_t k = 0; k < pieces.size(); k++) {
	// Literals are read as in a query, backslashes and all.
	std::string stmt = translateLiterals(pieces[k]);
	while (!sqlite3_complete((stmt + "\n;").c_str()) && k + 1 < pieces.size()) {
	    stmt += ";\n" + translateLiterals(pieces[++k]);
	}
	number++;
	char *msg = nullptr;
	int rc = sqlite3_exec(db, rewriteColumnTypes(stmt, DIALECT_SQLITE).c_str(), nullptr, nullptr, &msg);
	if (rc != SQLITE_OK) {
	    std::string head = stmt.substr(0, std::min(stmt.find('\n'), (size_t) 60));
	    *err = "statement " + std::to_string(number) + " (" + head + "): "
		    + (msg ? msg : sqlite3_errstr(rc));
	    sqlite3_free(msg);
	    return rc;
	}
    }
    return SQLITE_OK;
}

// dbLoad --
//	Creates database name from the SQL statements in sqlFile, all in one
//	transaction, built beside the data under a name that lists nothing
//	and moved into place only when complete.  Returns true, or false with
//	*err set; a failed load leaves nothing behind.
bool
dbLoad(const std::string &name, const std::string &sqlFile, std::string *err)
{
    std::string sql;
    if (!readWholeFile(sqlFile, &sql, err)) {
	return false;
    }

    std::string path = dbPath(name);
    if (dbExists(name)) {
	*err = reasonText(REASON_DATABASE_EXISTS, name);
	return false;
    }
    std::string tmp = path + ".loading";
    unlink(tmp.c_str());
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char *msg = nullptr;
    if (rc == SQLITE_OK) {
	rc = sqlite3_exec(db, (std::string(handleSettings) + " BEGIN").c_str(), nullptr, nullptr, &msg);
    }
    if (rc != SQLITE_OK) {
	// The data directory failed here, not the statements.
	*err = "Can't create " + tmp + ": " + (msg ? msg : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
	sqlite3_free(msg);
	sqlite3_close(db);
	unlink(tmp.c_str());
	return false;
    }
    std::string why;
    rc = runLoadStatements(db, sql, &why);
    if (rc == SQLITE_OK) {
	rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, &msg);
	why = msg ? msg : sqlite3_errstr(rc);
	sqlite3_free(msg);
    }
    if (rc != SQLITE_OK) {
	*err = sqlFile + ": " + why;
	sqlite3_close(db);
	unlink(tmp.c_str());
	unlink((tmp + "-journal").c_str());
	return false;
    }
    sqlite3_close(db);
    // link() refuses to replace a database that appeared meanwhile.
    if (link(tmp.c_str(), path.c_str()) != 0) {
	*err = "Can't create database " + name + ": " + strerror(errno);
	unlink(tmp.c_str());
	return false;
    }
    unlink(tmp.c_str());
    return setWal(path, err);
}

// typeFromDecl --
//	Maps a declared column type to a field type and length: integers and
//	reals with their fixed lengths, texts with the declared N of char(N),
//	else the longest value; anything else reads as text.
FieldType
typeFromDecl(const char *decl)
{
    std::string d = decl ? decl : "";
    std::transform(d.begin(), d.end(), d.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (d.find("INT") != std::string::npos) {
	return {MSQL_INT_TYPE, MSQL_INT_LENGTH};
    }
    if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos
	    || d.find("DOUB") != std::string::npos) {
	return {MSQL_REAL_TYPE, MSQL_REAL_LENGTH};
    }
    FieldType t = {MSQL_CHAR_TYPE, -1};
    size_t open = d.find('(');
    if (open != std::string::npos) {
	long n = strtol(d.c_str() + open + 1, nullptr, 10);
	if (n > 0 && n <= 1 << 30) {
	    t.length = (int) n;
	}
    }
    return t;
}

// dbBackup --
//	Copies database name, page by page, to file, which must not exist:
//	SQLite's online backup, so that the copy is one consistent state
//	even while clients write (a write in between restarts the copy).
//	Returns true, or false with *err set; a failed copy leaves no file.
bool
dbBackup(const std::string &name, const std::string &file, std::string *err)
{
    if (!dbExists(name)) {
	*err = reasonText(REASON_DATABASE_MISSING, name);
	return false;
    }
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
	*err = "Can't create " + file + ": " + strerror(errno);
	return false;
    }
    close(fd);
    sqlite3 *from = nullptr, *to = nullptr;
    int rc = sqlite3_open_v2(dbPath(name).c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
	rc = sqlite3_open_v2(file.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
    }
    if (rc == SQLITE_OK) {
	sqlite3_busy_timeout(from, sqliteConfig.busyTimeout);
	sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
	if (b == nullptr) {
	    rc = sqlite3_errcode(to);
	} else {
	    // A lock held longer than the busy time-out gives up, as a
	    // client's statement would.
	    int waits = sqliteConfig.busyTimeout / 10 + 1;
	    while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK
		   || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waits-- > 0)) {
		if (rc != SQLITE_OK) {
		    sqlite3_sleep(10);
		}
	    }
	    sqlite3_backup_finish(b);
	    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
	}
    }
    if (rc != SQLITE_OK) {
	*err = "Can't copy database " + name + " to " + file + ": " + sqlite3_errstr(rc);
    }
    sqlite3_close(to);
    sqlite3_close(from);
    if (rc != SQLITE_OK) {
	unlink(file.c_str());
    }
    return rc == SQLITE_OK;
}
