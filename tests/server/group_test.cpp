// group_test.cpp --
//
//	msqlgate under concurrent writers and repeated queries: group commit
//	(durable before any reply, each member's own outcome), and the
//	per-connection statement cache (grants and schema changes).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gate_fixture.h"

using Clock = std::chrono::steady_clock;

// login --
//	Connects c on the local socket and selects db.  False on failure.
static bool
login(RawClient &c, const GateServer &srv, const std::string &db)
{
    return c.connectUnix(srv.socketPath) && c.login(myUserName()) == "0:\n"
	&& c.request(REQ_INIT_DB, db) && c.readPacket().value_or("") == "0:\n";
}

// createDb --
//	Creates db with the given statements, through a connection of its own.
static void
createDb(GateServer &srv, const std::string &db, const std::vector<std::string> &sql)
{
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    c.request(REQ_CREATE_DB, db);
    ASSERT_EQ(c.readPacket().value_or(""), "0:\n");
    c.request(REQ_INIT_DB, db);
    ASSERT_EQ(c.readPacket().value_or(""), "0:\n");
    for (const std::string &s : sql) {
	c.request(REQ_QUERY, s);
	auto r = c.readPacket();
	ASSERT_TRUE(r && !errorText(*r)) << s << ": " << r.value_or("<none>");
    }
}

// insertMany --
//	Runs writers clients at once, each inserting rows keys of its own
//	(writer w: base + w * 100000 + i) one statement at a time for at most the
//	given count or time.  Returns the keys whose inserts were
//	acknowledged.  With killAt, the writer that gets the killAt-th
//	acknowledgement kills the server at once.
static std::vector<long>
insertMany(GateServer &srv, const std::string &db, int writers, int count,
	   std::chrono::milliseconds limit, long base = 0, size_t killAt = 0)
{
    std::atomic<size_t> total{0};
    std::vector<std::vector<long>> acked((size_t) writers);
    std::vector<std::thread> ts;
    auto stop = Clock::now() + limit;
    for (int w = 0; w < writers; w++) {
	ts.emplace_back([&, w] {
	    RawClient c;
	    if (!login(c, srv, db)) {
		ADD_FAILURE() << "writer " << w << " could not log in";
		return;
	    }
	    for (int i = 0; i < count && Clock::now() < stop; i++) {
		long key = base + w * 100000L + i;
		if (!c.request(REQ_QUERY, "insert into t values (" + std::to_string(key) + ", 'w')")) {
		    return;
		}
		auto r = c.readPacket(30000);
		if (!r) {
		    return;
		}
		if (*r == "1:0\n") {
		    acked[(size_t) w].push_back(key);
		    if (++total == killAt) {
			kill(srv.pid, SIGKILL);
		    }
		} else if (killAt == 0) {
		    ADD_FAILURE() << "writer " << w << ": " << *r;
		}
	    }
	});
    }
    for (auto &t : ts) {
	t.join();
    }
    std::vector<long> all;
    for (auto &a : acked) {
	all.insert(all.end(), a.begin(), a.end());
    }
    return all;
}

// keysIn --
//	The keys of table t, read on a new connection.
static std::set<long>
keysIn(GateServer &srv, const std::string &db)
{
    std::set<long> keys;
    RawClient c;
    if (!login(c, srv, db) || !c.request(REQ_QUERY, "select k from t")
	    || c.readPacket().value_or("") != "0:1\n") {
	ADD_FAILURE() << "can't read the table";
	return keys;
    }
    for (auto &rec : c.readStream(1).records) {
	keys.insert(std::stol(rec[0].value_or("-1")));
    }
    c.readStream(6);
    return keys;
}

// startRecorded --
//	Starts srv with the sync recorder preloaded and the given variables
//	set for it alone (see syncrecord.c).  False, with *why, on failure.
static bool
startRecorded(GateServer &srv, const std::map<std::string, std::string> &env, std::string *why,
	      const std::vector<std::string> &extra = {})
{
    for (const auto &kv : env) {
	setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    // A sanitizer's runtime must come before every other library.
    setenv("LD_PRELOAD", PRELOAD_FIRST SYNCRECORD_PATH, 1);
    bool started = srv.start(extra, why);
    unsetenv("LD_PRELOAD");
    for (const auto &kv : env) {
	unsetenv(kv.first.c_str());
    }
    return started;
}

// startWithTable --
//	Starts srv with the sync recorder and env (see startRecorded), and
//	makes database db with a table t of keys.
static void
startWithTable(GateServer &srv, const std::map<std::string, std::string> &env, const std::string &db)
{
    std::string why;
    ASSERT_TRUE(startRecorded(srv, env, &why)) << why;
    createDb(srv, db, {"create table t (k int primary key, v text)"});
}

// query --
//	One statement on c: its reply's first packet, or the error's text.
static std::string
query(RawClient &c, const std::string &sql)
{
    if (!c.request(REQ_QUERY, sql)) {
	return "<not sent>";
    }
    std::string r = c.readPacket(30000).value_or("<none>");
    return errorText(r).value_or(r);
}

// Every reply to a write leaves only after a sync of the log that began
// after its request arrived: first for a lone writer, whose requests
// meet no other commit's sync, then for many at once, whose commits are
// grouped and whose syncs overlap the next group's commit.
TEST(GroupCommit, NoReplyToAWriteLeavesBeforeASyncThatBeganAfterIt)
{
    GateServer srv;
    std::string logPath = srv.dir + "/sync.log";
    startWithTable(srv, {{"QW_SYNC_LOG", logPath}}, "s");
    std::vector<long> lone = insertMany(srv, "s", 1, 40, std::chrono::seconds(30));
    ASSERT_EQ(lone.size(), 40u);
    std::vector<long> many = insertMany(srv, "s", 12, 40, std::chrono::seconds(30), 50000);
    ASSERT_EQ(many.size(), 480u);
    expectCleanStop(srv);

    std::ifstream in(logPath);
    // The clients waiting for a write's reply; for each sync under way,
    // those that were waiting when it began; and those that a finished
    // sync begun after their request covers.
    std::set<int> waiting, covered;
    std::map<int, std::set<int>> began;
    std::string kind, what, line;
    int fd;
    size_t checked = 0, syncs = 0;
    auto isLog = [&] { return what.size() > 4 && what.compare(what.size() - 4, 4, "-wal") == 0; };
    while (std::getline(in, line)) {
	std::istringstream ls(line);
	ls >> kind >> fd;
	std::getline(ls, what);
	if (kind == "recv" && what.find("3:insert") != std::string::npos) {
	    waiting.insert(fd);
	    covered.erase(fd);
	} else if (kind == "syncbegin" && isLog()) {
	    began[fd] = waiting;
	} else if (kind == "sync" && isLog()) {
	    syncs++;
	    covered.insert(began[fd].begin(), began[fd].end());
	    began.erase(fd);
	} else if (kind == "send" && waiting.count(fd)) {
	    EXPECT_TRUE(covered.count(fd)) << "reply on " << fd << " before a sync begun after it: " << what;
	    EXPECT_EQ(what, " 1:0");
	    waiting.erase(fd);
	    checked++;
	}
    }
    EXPECT_EQ(checked, lone.size() + many.size()) << "replies seen in the record";
    // Grouped: fewer syncs than the statements they made durable.
    EXPECT_LT(syncs, checked);
    EXPECT_GE(syncs, lone.size());
}

// After a sync of its log fails, a database takes no write, from the
// clients of the failed group, from later ones and from connections made
// after the last one let go of it, until the server restarts; no read
// shows a write whose sync failed.  Another database goes on as before.
TEST(GroupCommit, AFailedSyncFencesTheDatabaseUntilARestart)
{
    GateServer srv;
    std::string failFlag = srv.dir + "/fail-syncs";
    std::string why;
    ASSERT_TRUE(startRecorded(srv, {{"QW_SYNC_FAIL", failFlag}}, &why)) << why;
    createDb(srv, "f", {"create table t (k int primary key, v text)", "insert into t values (1, 'a')"});
    createDb(srv, "o", {"create table t (k int primary key, v text)"});
    // Holds the database open: its log is made anew (and its header
    // synced, by SQLite) only when a first connection opens it.
    RawClient holder;
    ASSERT_TRUE(login(holder, srv, "f"));
    ASSERT_EQ(query(holder, "insert into t values (2, 'b')"), "1:0\n");
    const std::string fenced = "Database f is read-only after a failed sync; restart msqlgate";
    { std::ofstream(failFlag) << "x"; }
    std::vector<std::string> replies(6);
    {
	std::vector<std::thread> ts;
	for (size_t w = 0; w < replies.size(); w++) {
	    ts.emplace_back([&, w] {
		RawClient c;
		replies[w] = login(c, srv, "f") ? query(c, "insert into t values (" + std::to_string(10 + w) + ", 'w')")
						: "<no login>";
	    });
	}
	for (auto &t : ts) {
	    t.join();
	}
    }
    for (const std::string &r : replies) {
	EXPECT_EQ(r, fenced);
    }
    unlink(failFlag.c_str());
    // Every connection above is gone: these are new.
    RawClient c, other;
    ASSERT_TRUE(login(c, srv, "f"));
    ASSERT_TRUE(login(other, srv, "o"));
    for (const char *sql : {"insert into t values (3, 'c')", "update t set v = 'c' where k = 1",
			    "create table u (k int)", "delete from t"}) {
	EXPECT_EQ(query(c, sql), fenced) << sql;
    }
    // A sync that failed inside SQLite's commit left the commit unseen;
    // one that failed after it leaves a commit that no read may show.
    std::string read = query(c, "select k from t");
    if (read == "0:1\n") {
	EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"1"}), V({"2"})}));
	c.readStream(6);
    } else {
	EXPECT_EQ(read, "Database f may have lost commits in a failed sync; restart msqlgate");
    }
    EXPECT_EQ(query(other, "insert into t values (1, 'o')"), "1:0\n");
    EXPECT_NE(srv.log().find("sync of "), std::string::npos) << srv.log();
    expectCleanStop(srv);

    ASSERT_TRUE(srv.start({}, &why)) << why;
    RawClient after;
    ASSERT_TRUE(login(after, srv, "f"));
    EXPECT_EQ(query(after, "insert into t values (3, 'c')"), "1:0\n");
    std::set<long> keys = keysIn(srv, "f");
    EXPECT_TRUE(keys.count(1) && keys.count(2) && keys.count(3));
    expectCleanStop(srv);
}

// A reader never sees a commit before it is on disk: with the log's sync
// slowed, a read sent while a group's sync is under way (outside the
// write lock) answers only once the sync is done, and not at all if it
// fails.  The group forms behind a lone writer, whose own sync runs
// inside its commit.
TEST(GroupCommit, NoReaderSeesACommitBeforeItsSync)
{
    struct Case {
	const char *name;
	bool failing;
	const char *group;        // the grouped writes' replies
	const char *reader;       // the read's
    } cases[] = {
	{"sync succeeds", false, "1:0\n", "0:1\n"},
	{"sync fails", true, "Database r is read-only after a failed sync; restart msqlgate",
	 "Database r may have lost commits in a failed sync; restart msqlgate"},
    };
    for (const Case &tc : cases) {
	SCOPED_TRACE(tc.name);
	GateServer srv;
	std::string failFlag = srv.dir + "/fail-syncs", slowFlag = srv.dir + "/slow-syncs";
	std::string logPath = srv.dir + "/sync.log";
	std::string why;
	ASSERT_TRUE(startRecorded(srv, {{"QW_SYNC_FAIL", failFlag}, {"QW_SYNC_SLOW", slowFlag},
					{"QW_SYNC_LOG", logPath}},
				  &why)) << why;
	createDb(srv, "r", {"create table t (k int primary key, v text)"});
	RawClient first, second, third, reader;
	for (RawClient *c : {&first, &second, &third, &reader}) {
	    ASSERT_TRUE(login(*c, srv, "r"));
	}
	// The log is made anew by the first write after the database was
	// opened, and its header synced then by SQLite.
	ASSERT_EQ(query(first, "insert into t values (0, 'w')"), "1:0\n");
	std::ofstream(slowFlag) << "x";
	// Alone: synced inside its commit, for 600 ms under the write lock.
	ASSERT_TRUE(first.request(REQ_QUERY, "insert into t values (1, 'w')"));
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	// Queued meanwhile: one group, committed at about 600 ms, then
	// synced until about 1200 ms.
	ASSERT_TRUE(second.request(REQ_QUERY, "insert into t values (2, 'w')"));
	ASSERT_TRUE(third.request(REQ_QUERY, "insert into t values (3, 'w')"));
	std::this_thread::sleep_for(std::chrono::milliseconds(650));
	if (tc.failing) {
	    std::ofstream(failFlag) << "x";
	}
	EXPECT_EQ(query(reader, "select count(*) from t"), tc.reader);
	if (!tc.failing) {
	    EXPECT_EQ(reader.readStream(1).records, (std::vector<Values>{V({"4"})}));
	    reader.readStream(6);
	}
	EXPECT_EQ(first.readPacket(30000).value_or("<none>"), "1:0\n");
	for (RawClient *c : {&second, &third}) {
	    std::string w = c->readPacket(30000).value_or("<none>");
	    EXPECT_EQ(errorText(w).value_or(w), tc.group);
	}
	unlink(slowFlag.c_str());
	expectCleanStop(srv);
	if (tc.failing) {
	    continue;
	}
	// In the record: the read's reply after the end of a sync begun
	// after the last write's request.
	std::ifstream in(logPath);
	std::string kind, what, line;
	int fd, readerFd = -1;
	bool syncBegun = false, synced = false;
	while (std::getline(in, line)) {
	    std::istringstream ls(line);
	    ls >> kind >> fd;
	    std::getline(ls, what);
	    const bool isLog = what.size() > 4 && what.compare(what.size() - 4, 4, "-wal") == 0;
	    if (kind == "recv" && what.find("3:insert") != std::string::npos) {
		syncBegun = synced = false;
	    } else if (kind == "recv" && what.find("3:select count") != std::string::npos) {
		readerFd = fd;
	    } else if (kind == "syncbegin" && isLog) {
		syncBegun = true;
	    } else if (kind == "sync" && isLog && syncBegun) {
		synced = true;
	    } else if (kind == "send" && fd == readerFd) {
		EXPECT_TRUE(synced) << "the read answered before the writes' sync: " << what;
		break;
	    }
	}
	EXPECT_NE(readerFd, -1) << "the read is not in the record";
    }
}

// busyWriters --
//	Writers that insert rows of their own (keys from base up) one at a
//	time on their own connections until stop is set, so that a
//	database's writes queue for its writer loop.
struct BusyWriters {
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    BusyWriters(GateServer &srv, const std::string &db, int writers, long base) {
	for (int w = 0; w < writers; w++) {
	    ts.emplace_back([this, &srv, db, base, w] {
		RawClient c;
		if (!login(c, srv, db)) {
		    return;
		}
		for (long i = 0; !stop && i < 1000000; i++) {
		    std::string r = query(c, "insert into t values (" + std::to_string(base + w * 1000000L + i) + ", 'b')");
		    if (r != "1:0\n") {
			ADD_FAILURE() << "busy writer " << w << ": " << r;
			return;
		    }
		}
	    });
	}
    }
    ~BusyWriters() {
	stop = true;
	for (auto &t : ts) {
	    t.join();
	}
    }
};

// A client that sends its requests without waiting for the replies gets
// them in the order of its requests, each its own, while other writers
// keep the writer loop busy: its writes are answered from the loop's
// threads while its own thread already has the next request.
TEST(GroupCommit, APipeliningClientGetsItsRepliesInTurn)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    createDb(srv, "q", {"create table t (k int primary key, v text)"});
    BusyWriters busy(srv, "q", 8, 10000000);
    RawClient c;
    ASSERT_TRUE(login(c, srv, "q"));
    for (int round = 0; round < 30; round++) {
	SCOPED_TRACE("round " + std::to_string(round));
	const std::string a = std::to_string(round * 10), b = std::to_string(round * 10 + 1);
	const std::string range = " where k >= " + a + " and k < " + std::to_string(round * 10 + 10);
	struct Step {
	    std::string sql, reply;   // the reply's first packet; an error's text in part
	} steps[] = {
	    {"insert into t values (" + a + ", 'p')", "1:0\n"},
	    {"insert into t values (" + a + ", 'p')", "UNIQUE"},
	    {"select count(*) from t" + range, "0:1\n"},
	    {"insert into t values (" + b + ", 'p')", "1:0\n"},
	    {"update t set v = 'u'" + range, "2:0\n"},
	    {"delete from t where k = " + b, "1:0\n"},
	    {"update t set v = 'w'" + range, "1:0\n"},
	};
	std::string bytes;
	for (const Step &st : steps) {
	    bytes += framePacket(std::to_string(REQ_QUERY) + ":" + st.sql + "\n");
	}
	ASSERT_TRUE(c.sendBytes(bytes));
	for (const Step &st : steps) {
	    std::string r = c.readPacket(30000).value_or("<none>");
	    if (st.reply == "UNIQUE") {
		EXPECT_NE(errorText(r).value_or("").find("UNIQUE"), std::string::npos) << st.sql << ": " << r;
		continue;
	    }
	    ASSERT_EQ(r, st.reply) << st.sql;
	    if (r == "0:1\n") {
		EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"1"})}));
		c.readStream(6);
	    }
	}
    }
}

// A sync of the log that fails while many write, its groups in the
// writer loop's hands: every writer is answered, each with the fence's
// error from then on and never again with success, and every write
// acknowledged before it is there after a restart.
TEST(GroupCommit, AFailedSyncUnderManyWritersAnswersEachOne)
{
    GateServer srv;
    std::string failFlag = srv.dir + "/fail-syncs";
    startWithTable(srv, {{"QW_SYNC_FAIL", failFlag}}, "m");
    const std::string fenced = "Database m is read-only after a failed sync; restart msqlgate";
    const int writers = 16;
    std::vector<std::vector<long>> acked(writers);
    std::vector<int> refused(writers, 0);
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++) {
	ts.emplace_back([&, w] {
	    RawClient c;
	    if (!login(c, srv, "m")) {
		ADD_FAILURE() << "writer " << w << " could not log in";
		return;
	    }
	    auto stop = Clock::now() + std::chrono::seconds(30);
	    for (long i = 0; refused[(size_t) w] < 3 && Clock::now() < stop; i++) {
		long key = w * 1000000L + i;
		std::string r = query(c, "insert into t values (" + std::to_string(key) + ", 'w')");
		if (r == "1:0\n" && refused[(size_t) w] == 0) {
		    acked[(size_t) w].push_back(key);
		} else if (r == fenced) {
		    refused[(size_t) w]++;
		} else {
		    ADD_FAILURE() << "writer " << w << " after " << refused[(size_t) w] << " refusals: " << r;
		    return;
		}
	    }
	});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    { std::ofstream(failFlag) << "x"; }
    for (auto &t : ts) {
	t.join();
    }
    size_t before = 0;
    for (int w = 0; w < writers; w++) {
	EXPECT_EQ(refused[(size_t) w], 3) << "writer " << w;
	before += acked[(size_t) w].size();
    }
    EXPECT_GT(before, 0u);
    unlink(failFlag.c_str());
    expectCleanStop(srv);
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    std::set<long> present = keysIn(srv, "m");
    for (const auto &a : acked) {
	for (long k : a) {
	    EXPECT_TRUE(present.count(k)) << "acknowledged row " << k << " lost";
	}
    }
    expectCleanStop(srv);
}

// restoreAsOfLastSync --
//	Puts each file of database db back as it was when its last sync
//	began (copies in powerDir), or removes it if it was never synced:
//	what a power loss leaves.  The shared-memory index is rebuilt.
static void
restoreAsOfLastSync(const GateServer &srv, const std::string &powerDir, const std::string &db)
{
    for (const std::string suffix : {".db", ".db-wal"}) {
	std::string kept = powerDir + "/" + db + suffix, file = srv.dataDir + "/" + db + suffix;
	if (access(kept.c_str(), F_OK) == 0) {
	    ASSERT_EQ(rename(kept.c_str(), file.c_str()), 0) << kept;
	} else {
	    unlink(file.c_str());
	}
    }
    unlink((srv.dataDir + "/" + db + ".db-shm").c_str());
}

// A power loss under many writers loses no acknowledged row: the files
// are kept as each was when its last sync began, the server is killed,
// the files put back and recovered.  Without the server's own sync of
// the log the same model loses acknowledged rows, which shows that it
// would catch a missing one.
TEST(GroupCommit, AcknowledgedRowsSurviveAPowerLoss)
{
    for (bool skipSync : {false, true}) {
	SCOPED_TRACE(skipSync ? "the server's syncs skipped" : "as built");
	GateServer srv;
	std::string why;
	ASSERT_TRUE(srv.start({}, &why)) << why;
	createDb(srv, "p", {"create table t (k int primary key, v text)"});
	// Stopped, the database is whole in its file: the state on disk.
	expectCleanStop(srv);
	std::string powerDir = srv.dir + "/power";
	ASSERT_EQ(mkdir(powerDir.c_str(), 0700), 0);
	{
	    std::ifstream from(srv.dataDir + "/p.db", std::ios::binary);
	    std::ofstream(powerDir + "/p.db", std::ios::binary) << from.rdbuf();
	}
	std::map<std::string, std::string> env = {{"QW_POWER_DIR", powerDir}};
	if (skipSync) {
	    env["QW_SKIP_GATE_SYNC"] = "1";
	}
	ASSERT_TRUE(startRecorded(srv, env, &why)) << why;
	// Past a few checkpoints, killed right after a reply: with the
	// server's sync skipped, the last rows acknowledged are then in no
	// file's copy.
	const size_t killAt = 1500;
	std::vector<long> acked = insertMany(srv, "p", 16, 100000, std::chrono::seconds(20), 0, killAt);
	srv.waitExit(10000);
	ASSERT_GE(acked.size(), killAt);
	restoreAsOfLastSync(srv, powerDir, "p");
	ASSERT_TRUE(srv.start({}, &why)) << why;
	std::set<long> present = keysIn(srv, "p");
	size_t lost = 0;
	for (long k : acked) {
	    lost += present.count(k) == 0;
	}
	if (skipSync) {
	    EXPECT_GT(lost, 0u) << "of " << acked.size() << " acknowledged rows";
	} else {
	    EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged rows";
	}
	expectCleanStop(srv);
    }
}

// A write acknowledged inside a group is there after the server is
// killed.
TEST(GroupCommit, AcknowledgedRowsSurviveKillingTheServer)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    createDb(srv, "k", {"create table t (k int primary key, v text)"});
    std::vector<long> acked;
    std::thread writers([&] { acked = insertMany(srv, "k", 16, 100000, std::chrono::seconds(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(srv.pid, SIGKILL);
    srv.waitExit(10000);
    writers.join();
    ASSERT_FALSE(acked.empty());
    ASSERT_TRUE(srv.start({}, &why)) << why;
    std::set<long> present = keysIn(srv, "k");
    for (long k : acked) {
	EXPECT_TRUE(present.count(k)) << "acknowledged row " << k << " lost";
    }
    expectCleanStop(srv);
}

// Writers queued behind a long statement form one group: the one whose
// statement fails is rolled back alone, every other keeps its rows and
// gets its own changed-row count.
TEST(GroupCommit, AFailingMemberLeavesTheOthersIntact)
{
    GateServer srv;
    std::string why;
    // The writers wait for the long statement as long as it runs, also in
    // a slow (sanitizer) build.
    ASSERT_TRUE(srv.start({"--verbose", "--busy-timeout", "120000"}, &why)) << why;
    createDb(srv, "f", {"create table t (k int primary key, v text)", "insert into t values (7, 'old')"});
    RawClient slow;
    ASSERT_TRUE(login(slow, srv, "f"));
    // DDL runs alone and holds the write lock while it runs.
    slow.request(REQ_QUERY, "create table filler as with recursive n(i) as (select 1 union all"
			    " select i + 1 from n where i < 3000000) select i from n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int members = 6;
    RawClient c[members];
    for (int m = 0; m < members; m++) {
	ASSERT_TRUE(login(c[m], srv, "f"));
    }
    // Member m inserts m + 1 rows; member 3 repeats key 7 and fails.
    for (int m = 0; m < members; m++) {
	std::string sql = "insert into t values ";
	for (int i = 0; i <= m; i++) {
	    long key = m == 3 && i == m ? 7 : 1000 * (m + 1) + i;
	    sql += (i ? ", (" : "(") + std::to_string(key) + ", 'm" + std::to_string(m) + "')";
	}
	ASSERT_TRUE(c[m].request(REQ_QUERY, sql));
    }
    EXPECT_EQ(slow.readPacket(30000).value_or(""), "0:0\n");
    for (int m = 0; m < members; m++) {
	auto r = c[m].readPacket(30000);
	ASSERT_TRUE(r) << m;
	if (m == 3) {
	    EXPECT_NE(errorText(*r).value_or("").find("UNIQUE"), std::string::npos) << *r;
	} else {
	    EXPECT_EQ(*r, std::to_string(m + 1) + ":0\n") << m;
	}
    }
    std::set<long> keys = keysIn(srv, "f");
    std::set<long> expect = {7};
    for (int m = 0; m < members; m++) {
	for (int i = 0; i <= m && m != 3; i++) {
	    expect.insert(1000 * (m + 1) + i);
	}
    }
    EXPECT_EQ(keys, expect);
    EXPECT_NE(srv.log().find("group commit: " + std::to_string(members) + " statements"), std::string::npos)
	    << srv.log();
    expectCleanStop(srv);
}

// A member interrupted by the statement time-out in the middle of a
// group: whatever its failure does to the shared transaction, every
// member told its row is in finds it there, and no other row is.
TEST(GroupCommit, AnInterruptedMemberLeavesEveryReplyTrue)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--verbose", "--statement-timeout", "1"}, &why)) << why;
    createDb(srv, "x", {"create table t (k int primary key, v text)"});
    RawClient slow;
    ASSERT_TRUE(login(slow, srv, "x"));
    slow.request(REQ_QUERY, "create table filler as with recursive n(i) as (select 1 union all"
			    " select i + 1 from n where i < 3000000) select i from n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const char *sql[] = {
	"insert into t values (1, 'a')",
	"insert into t values (2, 'b')",
	// Endless: interrupted after a second.
	"insert into t with recursive n(i) as (select 10 union all select i + 1 from n)"
	" select i, 'x' from n",
	"insert into t values (3, 'c')",
    };
    RawClient c[4];
    for (int m = 0; m < 4; m++) {
	ASSERT_TRUE(login(c[m], srv, "x"));
    }
    for (int m = 0; m < 4; m++) {
	ASSERT_TRUE(c[m].request(REQ_QUERY, sql[m]));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Its own outcome does not matter: it held the lock for long enough
    // (under the time-out, or until it).
    ASSERT_TRUE(slow.readPacket(30000));
    std::vector<std::string> replies;
    for (int m = 0; m < 4; m++) {
	replies.push_back(c[m].readPacket(30000).value_or("<none>"));
    }
    EXPECT_NE(errorText(replies[2]).value_or("").find("time-out"), std::string::npos) << replies[2];
    std::set<long> keys = keysIn(srv, "x");
    for (int m : {0, 1, 3}) {
	long key = m == 3 ? 3 : m + 1;
	if (replies[(size_t) m] == "1:0\n") {
	    EXPECT_TRUE(keys.count(key)) << "acknowledged row " << key << " is not there";
	} else {
	    EXPECT_FALSE(keys.count(key)) << "row " << key << " is there, its client got " << replies[(size_t) m];
	}
    }
    EXPECT_EQ(replies[3], "1:0\n");
    EXPECT_EQ(keys.count(10), 0u) << "the interrupted statement's rows stayed";
    // It shared its group with the writers before it at least.
    std::string log = srv.log();
    EXPECT_TRUE(log.find("group commit: 3 statements") != std::string::npos
		|| log.find("group commit: 4 statements") != std::string::npos) << log;
    expectCleanStop(srv);
}

// Writes still copy the log back into the database: it does not grow
// without bound however long the writers go on.  Each insert writes two
// or three pages: unchecked, the log would pass 30 MB.  The log is given
// its room ahead (about 9 MB, what it takes between two restarts), and
// neither eight writers that never pause nor a lone one make it grow
// past that.  The last connection's close copies it back but leaves the
// file at its size, for the next commits to write over; a restarted
// server recovers from it every row.
TEST(GroupCommit, TheLogIsCheckpointedUnderWrites)
{
    struct Case {
	int writers, each;
    } cases[] = {{8, 500}, {1, 2000}};
    const off_t bound = 10 << 20;
    for (const Case &tc : cases) {
	SCOPED_TRACE(std::to_string(tc.writers) + " writer(s)");
	GateServer srv;
	std::string why;
	ASSERT_TRUE(srv.start({}, &why)) << why;
	createDb(srv, "w", {"create table t (k int primary key, v text)"});
	const std::string log = srv.dataDir + "/w.db-wal";
	struct stat st;
	off_t size;
	{
	    // Holds the database open, so that the size is measured before
	    // the last close.
	    RawClient holder;
	    ASSERT_TRUE(login(holder, srv, "w"));
	    std::vector<long> acked = insertMany(srv, "w", tc.writers, tc.each, std::chrono::seconds(60));
	    ASSERT_EQ(acked.size(), (size_t) (tc.writers * tc.each));
	    ASSERT_EQ(stat(log.c_str(), &st), 0);
	    size = st.st_size;
	    EXPECT_LT(size, bound) << "log of " << size << " bytes";
	}
	const size_t all = (size_t) (tc.writers * tc.each);
	EXPECT_EQ(keysIn(srv, "w").size(), all);
	expectCleanStop(srv);
	ASSERT_EQ(stat(log.c_str(), &st), 0) << "the log went with the last close";
	EXPECT_EQ(st.st_size, size);
	ASSERT_TRUE(srv.start({}, &why)) << why;
	EXPECT_EQ(keysIn(srv, "w").size(), all);
	expectCleanStop(srv);
    }
}

// A plain insert's literals, bound on the shared writer handle, store
// what the same text stores on a client's own handle (inside a
// transaction of its own, where it runs as sent): each value's type and
// value, quotes, signs, reals down to their last digit, nulls, and the
// forms that are not bound (long integers, expressions, blobs, more rows).
TEST(GroupCommit, APlainInsertStoresWhatItsLiteralsSayOnEitherHandle)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    createDb(srv, "b", {"create table grouped (k int, v text, w blob)",
			"create table alone (k int, v text, w blob)"});
    const char *values[] = {
	"(1, 'plain', 2)",
	"(2, 'it''s', '''')",
	"(3, '', null)",
	"(4, -17, -0)",
	"(5, 'ünï\xe2\x80\x94', 'x''y''''z')",
	"(6, 123456789012345678, -12345678901234567)",
	"(7, 1234567890123456789, 99999999999999999999)",
	"(8, 2.5, 1e3)",
	"(14, -0.1, 1.7976931348623157e308)",
	"(15, 3.14159265358979323846, 123456789.123456789e-5)",
	"(16, 5e-324, -2.0E+2)",
	"(17, 1.5e999, 0.30000000000000004)",
	"(9, x'00ff', 3 + 4)",
	"(10, NULL, Null)",
	"(11, 'a', 1), (12, 'b', 2)",
	"(13, ' spaced ' , 007 )",
    };
    RawClient c;
    ASSERT_TRUE(login(c, srv, "b"));
    for (const char *v : values) {
	std::string rows = std::string(v).find("), (") != std::string::npos ? "2" : "1";
	EXPECT_EQ(query(c, std::string("insert into grouped values ") + v), rows + ":0\n") << v;
	ASSERT_EQ(query(c, "begin"), "0:0\n");
	EXPECT_EQ(query(c, std::string("insert into alone (k, v, w) values ") + v), rows + ":0\n") << v;
	ASSERT_EQ(query(c, "commit"), "0:0\n");
    }
    auto contents = [&](const std::string &table) {
	EXPECT_EQ(query(c, "select k, typeof(v), v, typeof(w), w from " + table + " order by k"), "0:5\n");
	std::vector<Values> r = c.readStream(5).records;
	c.readStream(6);
	return r;
    };
    std::vector<Values> grouped = contents("grouped"), alone = contents("alone");
    EXPECT_EQ(grouped.size(), 17u);
    EXPECT_EQ(grouped, alone);
    expectCleanStop(srv);
}

// A cached statement never outlives the grant it was prepared under.
TEST(StatementCache, AReloadedGrantBindsCachedStatements)
{
    GateServer srv;
    std::string me = myUserName();
    srv.writeAcl("* " + me + " rw local\n");
    std::string why;
    ASSERT_TRUE(srv.start({"--acl", srv.aclPath}, &why)) << why;
    createDb(srv, "g", {"create table t (k int primary key, v text)"});
    RawClient c, admin;
    ASSERT_TRUE(login(c, srv, "g"));
    ASSERT_TRUE(admin.connectUnix(srv.socketPath));
    ASSERT_EQ(admin.login(me), "0:\n");
    auto q = [&](const std::string &sql) {
	c.request(REQ_QUERY, sql);
	auto r = c.readPacket().value_or("<none>");
	if (r == "0:1\n") {
	    c.readStream(1);
	    c.readStream(6);
	}
	return errorText(r).value_or(r);
    };
    // Each text twice, so that the second run comes from the cache.
    for (int i = 0; i < 2; i++) {
	EXPECT_EQ(q("insert into t select count(*), 'x' from t"), "1:0\n");
	EXPECT_EQ(q("update t set v = 'y' where k = 0"), "1:0\n");
	EXPECT_EQ(q("select count(*) from t"), "0:1\n");
    }
    for (const char *grant : {"r", "rw"}) {
	srv.writeAcl("* " + me + " " + grant + " local\n");
	admin.request(REQ_RELOAD_ACL);
	ASSERT_EQ(admin.readPacket().value_or(""), "0:\n");
	bool ro = std::string(grant) == "r";
	EXPECT_EQ(q("insert into t select count(*), 'x' from t"),
		  ro ? "Write access to database g denied" : "1:0\n") << grant;
	EXPECT_EQ(q("update t set v = 'y' where k = 0"), ro ? "Write access to database g denied" : "1:0\n")
		<< grant;
	EXPECT_EQ(q("select count(*) from t"), "0:1\n") << grant;
    }
    expectCleanStop(srv);
}

// The same text after the table was dropped and made again answers from
// the new table: its columns, its rows, its field descriptions.
TEST(StatementCache, ASchemaChangeIsNeverAnsweredFromTheOldOne)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    createDb(srv, "c", {"create table t (a int, b char(5))", "insert into t values (1, 'one')"});
    RawClient c;
    ASSERT_TRUE(login(c, srv, "c"));
    auto select = [&](int width) {
	c.request(REQ_QUERY, "select * from t");
	EXPECT_EQ(c.readPacket().value_or(""), "0:" + std::to_string(width) + "\n");
	Stream rows = c.readStream(width);
	Stream fields = c.readStream(6);
	return std::make_pair(rows.records, fields.records);
    };
    auto first = select(2);
    EXPECT_EQ(first.first, (std::vector<Values>{V({"1", "one"})}));
    auto again = select(2);
    EXPECT_EQ(again, first);
    for (const char *sql : {"drop table t", "create table t (x real, y int not null, z text)",
			    "insert into t values (2.5, 3, 'zz')"}) {
	c.request(REQ_QUERY, sql);
	ASSERT_FALSE(errorText(c.readPacket().value_or("-1:none"))) << sql;
    }
    auto after = select(3);
    EXPECT_EQ(after.first, (std::vector<Values>{V({"2.5", "3", "zz"})}));
    ASSERT_EQ(after.second.size(), 3u);
    EXPECT_EQ(after.second[0], V({"t", "x", "3", "8", "N", "N"}));
    EXPECT_EQ(after.second[1], V({"t", "y", "1", "4", "Y", "N"}));
    expectCleanStop(srv);
}
