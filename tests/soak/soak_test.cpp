// soak_test.cpp --
//
//	msqlgate under load and faults.  32 clients, for a bounded time, mix
//	valid sessions (inserts whose acknowledgement is recorded, reads that
//	check what the client itself committed, listings) with garbage
//	payloads, unframed noise, oversized and negative headers, slow
//	writers, stalled writers and abrupt disconnects, over the UNIX socket
//	and TCP on 127.0.0.1.  Afterwards every acknowledged row must be in
//	the table and nothing that was never sent; the server's threads and
//	descriptors must be back where they were after the warm-up, its
//	memory near it; and it must stop cleanly (under the sanitizer build
//	that exit is also its leak check).
//
//	QW_SOAK_SECONDS sets the length of the main phase (default 20).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate_harness.h"
#include "msql_proto.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the server process uses, read from /proc.
struct Usage {
    long rssKb = 0;
    int threads = 0;
    int fds = 0;
};

Usage usageOf(pid_t pid)
{
    Usage u;
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
	if (line.rfind("VmRSS:", 0) == 0) {
	    u.rssKb = std::atol(line.c_str() + 6);
	} else if (line.rfind("Threads:", 0) == 0) {
	    u.threads = std::atoi(line.c_str() + 8);
	}
    }
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
	while (dirent *e = readdir(d)) {
	    u.fds += e->d_name[0] != '.';
	}
	closedir(d);
    }
    return u;
}

// peerClosed --
//	True when the server ends the connection within timeoutMs: end of
//	stream, or a reset when it closed with our bytes still unread.
//	Replies it sends first are skipped.
bool peerClosed(RawClient &c, int timeoutMs)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[512];
    while (Clock::now() < until) {
	struct pollfd p = {c.fd, POLLIN, 0};
	if (poll(&p, 1, 100) <= 0) {
	    continue;
	}
	ssize_t r = read(c.fd, buf, sizeof buf);
	if (r == 0 || (r < 0 && errno == ECONNRESET)) {
	    return true;
	}
	if (r < 0) {
	    return false;
	}
    }
    return false;
}

// Shared by the clients: the rows whose insert was acknowledged, and
// those sent whose answer nobody waited for (they may or may not be in).
struct Ledger {
    std::mutex m;
    std::set<long> acked;
    std::set<long> maybe;
    std::atomic<long> sessions{0}, faults{0}, refused{0};
    std::vector<std::string> problems;

    void problem(const std::string &p)
    {
	std::lock_guard<std::mutex> lock(m);
	if (problems.size() < 20) {
	    problems.push_back(p);
	}
    }
};

struct Soak {
    GateServer &srv;
    Ledger &ledger;
    std::string user;

    // connect --
    //	A logged-in client on the UNIX socket or TCP, or false.
    bool connect(RawClient &c, bool tcp)
    {
	bool ok = tcp ? c.connectTcp(srv.tcpPort) : c.connectUnix(srv.socketPath);
	if (!ok) {
	    ledger.problem("connect failed");
	    return false;
	}
	std::string st = c.login(user);
	if (st.empty() || st[0] == '-') {
	    ledger.problem("login refused: " + st);
	    return false;
	}
	return true;
    }

    // validSession --
    //	Selects the database, inserts a few rows and checks they read back.
    void validSession(int id, long &seq, bool tcp, std::mt19937 &rng)
    {
	RawClient c;
	if (!connect(c, tcp)) {
	    return;
	}
	c.request(REQ_INIT_DB, "soak");
	auto st = c.readPacket(10000);
	if (!st || (*st)[0] == '-') {
	    ledger.problem("select failed: " + st.value_or("(none)"));
	    return;
	}
	int n = 1 + (int) (rng() % 4);
	std::vector<long> mine;
	for (int i = 0; i < n; i++) {
	    long key = (long) id * 100000000L + seq++;
	    c.request(REQ_QUERY, "insert into t values (" + std::to_string(key) + ", "
				      + std::to_string(id) + ", 'row " + std::to_string(key) + "')");
	    auto r = c.readPacket(15000);
	    if (!r) {
		ledger.problem("insert: no reply");
		std::lock_guard<std::mutex> lock(ledger.m);
		ledger.maybe.insert(key);
		return;
	    }
	    if ((*r)[0] == '-') {
		// A busy database under this load is a refusal, not a loss.
		ledger.refused++;
		continue;
	    }
	    mine.push_back(key);
	}
	{
	    std::lock_guard<std::mutex> lock(ledger.m);
	    ledger.acked.insert(mine.begin(), mine.end());
	}
	if (!mine.empty()) {
	    c.request(REQ_QUERY, "select k from t where k = " + std::to_string(mine.back()));
	    auto h = c.readPacket(15000);
	    if (h && h->rfind("0:1", 0) == 0) {
		Stream rows = c.readStream(1);
		Stream fields = c.readStream(6);
		if (rows.error || rows.records.size() != 1) {
		    ledger.problem("committed row not read back: " + rows.message);
		}
	    } else {
		ledger.problem("select reply: " + h.value_or("(none)"));
	    }
	}
	c.request(REQ_TABLE_LIST);
	Stream tables = c.readStream(1);
	if (tables.error || tables.records.empty()) {
	    ledger.problem("table list: " + tables.message);
	}
	c.request(REQ_QUIT);
	ledger.sessions++;
    }

    // faultSession --
    //	One of the bad behaviours; kind picks which.
    void faultSession(int kind, int id, long &seq, bool tcp, std::mt19937 &rng)
    {
	RawClient c;
	if (!connect(c, tcp)) {
	    return;
	}
	ledger.faults++;
	switch (kind) {
	case 0: {	// garbage payloads: each gets an error reply, the
			// connection stays usable.  It starts with a letter, so
			// that it can't turn out a valid quit or shutdown.
	    std::string junk(1, (char) ('A' + rng() % 26));
	    for (int i = 0, n = 1 + (int) (rng() % 200); i < n; i++) {
		junk += (char) (rng() % 256);
	    }
	    c.sendPacket(junk);
	    auto r = c.readPacket(10000);
	    if (!r) {
		ledger.problem("garbage request: no reply");
		return;
	    }
	    c.request(REQ_DB_LIST);
	    Stream dbs = c.readStream(1);
	    if (dbs.error || dbs.records.empty()) {
		ledger.problem("connection unusable after garbage");
	    }
	    c.request(REQ_QUIT);
	    break;
	}
	case 1: {	// oversized or negative header: the connection ends
	    int bad[] = {MAX_PACKET_PAYLOAD + 1, 0x7fffffff, -1, -100};
	    char len[4];
	    intToBuf(len, bad[rng() % 4]);
	    c.sendBytes(std::string(len, 4) + "xxxx");
	    if (!peerClosed(c, 10000)) {
		ledger.problem("bad header: connection kept");
	    }
	    break;
	}
	case 2: {	// slow writer: a query that trickles in, byte by byte
	    long key = (long) id * 100000000L + seq++;
	    std::string pkt = framePacket("3:insert into t values (" + std::to_string(key) + ", "
				    + std::to_string(id) + ", 'slow')\n");
	    c.request(REQ_INIT_DB, "soak");
	    if (!c.readPacket(10000)) {
		ledger.problem("slow writer: select failed");
		return;
	    }
	    for (char ch : pkt) {
		c.sendBytes(std::string(1, ch));
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	    }
	    auto r = c.readPacket(15000);
	    if (r && (*r)[0] != '-') {
		std::lock_guard<std::mutex> lock(ledger.m);
		ledger.acked.insert(key);
	    } else if (!r) {
		ledger.problem("slow writer: no reply");
		std::lock_guard<std::mutex> lock(ledger.m);
		ledger.maybe.insert(key);
	    }
	    c.request(REQ_QUIT);
	    break;
	}
	case 3: {	// abrupt disconnect after an insert, reply unread
	    long key = (long) id * 100000000L + seq++;
	    c.request(REQ_INIT_DB, "soak");
	    c.readPacket(10000);
	    {
		std::lock_guard<std::mutex> lock(ledger.m);
		ledger.maybe.insert(key);
	    }
	    c.request(REQ_QUERY, "insert into t values (" + std::to_string(key) + ", "
				      + std::to_string(id) + ", 'gone')");
	    c.close();
	    break;
	}
	case 4: {	// disconnect in the middle of a packet
	    std::string pkt = framePacket("3:select * from t\n");
	    c.sendBytes(pkt.substr(0, 4 + rng() % 10));
	    c.close();
	    break;
	}
	case 5: {	// stalled writer: half a packet, then nothing; the
			// server must give up on it
	    std::string pkt = framePacket("4:\n");
	    c.sendBytes(pkt.substr(0, 5));
	    if (!peerClosed(c, 10000)) {
		ledger.problem("stalled writer not dropped");
	    }
	    break;
	}
	case 6: {	// unframed noise
	    std::string noise;
	    for (int i = 0; i < 64; i++) {
		noise += (char) (rng() % 256);
	    }
	    c.sendBytes(noise);
	    c.close();
	    break;
	}
	}
    }

    // client --
    //	One client's loop until the deadline: mostly valid sessions.
    void client(int id, Clock::time_point until)
    {
	std::mt19937 rng(1000u + (unsigned) id);
	long seq = 0;
	while (Clock::now() < until) {
	    bool tcp = rng() % 3 == 0;
	    unsigned pick = rng() % 10;
	    if (pick < 5) {
		validSession(id, seq, tcp, rng);
	    } else {
		// Stalled writers cost the packet time-out; keep them rare.
		int kind = (int) (rng() % 7);
		if (kind == 5 && rng() % 4 != 0) {
		    kind = 0;
		}
		faultSession(kind, id, seq, tcp, rng);
	    }
	}
    }
};

// phase --
//	Runs the 32 clients until the given time from now.
void phase(Soak &soak, int seconds, int firstId)
{
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; i++) {
	clients.emplace_back(&Soak::client, &soak, firstId + i, until);
    }
    for (auto &t : clients) {
	t.join();
    }
}

// settle --
//	Waits (bounded) until the server is back to at most the given
//	threads and descriptors.  Returns its usage then.
Usage settle(pid_t pid, const Usage &want)
{
    Usage u;
    for (int i = 0; i < 100; i++) {
	u = usageOf(pid);
	if (u.threads <= want.threads && u.fds <= want.fds) {
	    break;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return u;
}

TEST(Soak, ThirtyTwoClientsWithFaults)
{
    const char *env = std::getenv("QW_SOAK_SECONDS");
    int seconds = env ? std::atoi(env) : 20;
    if (seconds < 4) {
	seconds = 4;
    }
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--tcp-port", "0", "--packet-timeout", "1",
			   "--busy-timeout", "10000"}, &why)) << why;
    ASSERT_GT(srv.tcpPort, 0);
    Ledger ledger;
    Soak soak{srv, ledger, myUserName()};

    {
	RawClient admin;
	ASSERT_TRUE(soak.connect(admin, false));
	ASSERT_TRUE(admin.request(REQ_CREATE_DB, "soak"));
	ASSERT_EQ(admin.readPacket().value_or("-"), "0:\n");
	admin.request(REQ_INIT_DB, "soak");
	ASSERT_EQ(admin.readPacket().value_or("-")[0], '0');
	admin.request(REQ_QUERY, "create table t (k integer primary key, client int, note char(40))");
	ASSERT_NE(admin.readPacket().value_or("-")[0], '-');
	admin.request(REQ_QUIT);
    }

    // Warm-up: the same load for a while, so that the baseline holds
    // the caches, arenas and pages the server keeps for good.
    phase(soak, std::max(2, seconds / 5), 0);
    Usage idle = settle(srv.pid, usageOf(srv.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Usage base = usageOf(srv.pid);

    phase(soak, seconds, 100);
    Usage after = settle(srv.pid, base);

    EXPECT_TRUE(ledger.problems.empty()) << [&] {
	std::string all;
	for (auto &p : ledger.problems) all += p + "\n";
	return all;
    }();
    EXPECT_GT(ledger.sessions.load(), 32);
    EXPECT_GT(ledger.faults.load(), 32);

    // Every acknowledged row is there, and nothing that was never sent.
    RawClient check;
    ASSERT_TRUE(soak.connect(check, false));
    check.request(REQ_INIT_DB, "soak");
    ASSERT_EQ(check.readPacket().value_or("-")[0], '0');
    check.request(REQ_QUERY, "select k from t");
    ASSERT_EQ(check.readPacket().value_or("-"), "0:1\n");
    Stream rows = check.readStream(1);
    ASSERT_FALSE(rows.error) << rows.message;
    check.readStream(6);
    check.request(REQ_QUIT);
    check.close();
    std::set<long> present;
    for (auto &r : rows.records) {
	present.insert(std::atol(r[0]->c_str()));
    }
    size_t lost = 0, strange = 0;
    for (long k : ledger.acked) {
	lost += present.count(k) == 0;
    }
    for (long k : present) {
	strange += ledger.acked.count(k) == 0 && ledger.maybe.count(k) == 0;
    }
    EXPECT_EQ(lost, 0u) << "acknowledged rows missing";
    EXPECT_EQ(strange, 0u) << "rows nobody sent";
    EXPECT_GT(ledger.acked.size(), 100u);

    after = settle(srv.pid, base);
    EXPECT_LE(after.threads, base.threads) << "threads left behind";
    EXPECT_LE(after.fds, base.fds) << "descriptors left open";
    // Memory back near the warm baseline: a generous margin for the
    // allocator's own keeping, far below what a leak per connection of
    // the thousands served would show.  Under AddressSanitizer the RSS
    // holds its quarantine of freed blocks and tells nothing; there the
    // server's leak check at its exit below stands for it.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(after.rssKb, base.rssKb + std::max(16L * 1024, base.rssKb / 4))
	<< "RSS " << base.rssKb << " kB after warm-up, " << after.rssKb << " kB after the soak";
#endif
    std::printf("soak: %ds, %ld valid sessions, %ld faulty ones, %zu rows acknowledged, "
		"%ld inserts refused; "
		"server threads %d -> %d, fds %d -> %d, RSS %ld -> %ld kB (idle %ld kB)\n",
		seconds, ledger.sessions.load(), ledger.faults.load(), ledger.acked.size(),
		ledger.refused.load(),
		base.threads, after.threads, base.fds, after.fds, base.rssKb, after.rssKb,
		idle.rssKb);

    int st = srv.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
	<< "server did not stop cleanly: " << st << "\n" << srv.log().substr(0, 4000);
    std::string log = srv.log();
    for (const char *report : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
	size_t at = log.find(report);
	EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 4000);
    }
}

}  // namespace
