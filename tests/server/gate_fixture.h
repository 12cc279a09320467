// gate_fixture.h --
//
//	The fixture that the server's test suites share: a fresh msqlgate
//	per test, a logged-in raw client, and short ways to run requests and
//	read their replies.

#ifndef GATE_FIXTURE_H
#define GATE_FIXTURE_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "gate_harness.h"
#include "msql_proto.h"

using Values = std::vector<std::optional<std::string>>;

// Stops a server that still runs and checks that it stopped cleanly:
// status 0 after SIGTERM, and no sanitizer report in its log (the
// sanitizer build runs the server instrumented too).
inline void
expectCleanStop(GateServer &srv)
{
    if (srv.pid > 0) {
	int st = srv.stop(SIGTERM);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << srv.log();
    }
    std::string log = srv.log();
    for (const char *report : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
	EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
}

class GateTest : public ::testing::Test {
protected:
    GateServer srv;

    void SetUp() override { startServer({}); }
    void TearDown() override { expectCleanStop(srv); }

    void startServer(const std::vector<std::string> &extra) {
	std::string why;
	ASSERT_TRUE(srv.start(extra, &why)) << why;
    }

    // A logged-in client on the UNIX-domain socket.
    void open(RawClient &c) {
	ASSERT_TRUE(c.connectUnix(srv.socketPath));
	ASSERT_EQ(c.login(myUserName()), "0:\n");
    }

    // A status reply: "" on success, else the error text.
    std::string status(RawClient &c, int code, const std::string &arg = "") {
	if (!c.request(code, arg)) {
	    return "<send failed>";
	}
	auto r = c.readPacket();
	if (!r) {
	    return "<connection lost>";
	}
	auto e = errorText(*r);
	return e ? *e : "";
    }

    // Creates database name and selects it on c.
    void useNewDb(RawClient &c, const std::string &name) {
	ASSERT_EQ(status(c, REQ_CREATE_DB, name), "");
	ASSERT_EQ(status(c, REQ_INIT_DB, name), "");
    }

    // Runs a statement that returns no fields; "" on success, else the
    // error text.
    std::string exec(RawClient &c, const std::string &sql) {
	c.request(REQ_QUERY, sql);
	auto r = c.readPacket();
	if (!r) {
	    return "<connection lost>";
	}
	if (auto e = errorText(*r)) {
	    return *e;
	}
	size_t colon = r->find(':');
	if (colon == std::string::npos || leadingInt(r->c_str() + colon + 1) != 0) {
	    return "<unexpected header " + *r + ">";
	}
	return "";
    }

    // The reply to a statement, read within timeoutMs: "" for a status or
    // a result, else the error text.  A result's streams are read off.
    std::string reply(RawClient &c, int timeoutMs = 10000) {
	auto r = c.readPacket(timeoutMs);
	if (!r) {
	    return "<connection lost>";
	}
	if (auto e = errorText(*r)) {
	    return *e;
	}
	size_t colon = r->find(':');
	int width = colon == std::string::npos ? 0 : leadingInt(r->c_str() + colon + 1);
	if (width > 0) {
	    Stream rows = c.readStream(width);
	    if (rows.error) {
		return rows.message;
	    }
	    Stream fields = c.readStream(6);
	    if (fields.error) {
		return fields.message;
	    }
	}
	return "";
    }

    struct Result {
	std::string error;        // set if the query or a stream failed
	Stream rows, fields;
    };

    // Runs a query that returns fields and reads both streams.
    Result query(RawClient &c, const std::string &sql) {
	Result res;
	c.request(REQ_QUERY, sql);
	auto hdr = c.readPacket();
	if (!hdr) {
	    res.error = "<connection lost>";
	    return res;
	}
	if (auto e = errorText(*hdr)) {
	    res.error = *e;
	    return res;
	}
	size_t colon = hdr->find(':');
	int width = colon == std::string::npos ? 0 : leadingInt(hdr->c_str() + colon + 1);
	if (width <= 0) {
	    res.error = "<no fields: " + *hdr + ">";
	    return res;
	}
	res.rows = c.readStream(width);
	if (res.rows.error) {
	    res.error = res.rows.message;
	    return res;
	}
	res.fields = c.readStream(6);
	if (res.fields.error) {
	    res.error = res.fields.message;
	}
	return res;
    }
};

// cpuSeconds --
//	User plus system time a process has used so far.
inline double
cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
	if (i == 14 || i == 15) {
	    ticks += std::stol(f);
	}
    }
    return (double) ticks / (double) sysconf(_SC_CLK_TCK);
}

// startAndUse --
//	Starts srv with the given options, logs each client in on the local
//	socket, creates database db and selects it on every client.  Returns
//	false, with a failure recorded, if any step went wrong.
inline bool
startAndUse(GateServer &srv, const std::vector<std::string> &opts, const std::string &db,
	    std::initializer_list<RawClient *> clients)
{
    std::string why;
    if (!srv.start(opts, &why)) {
	ADD_FAILURE() << why;
	return false;
    }
    bool first = true;
    for (RawClient *c : clients) {
	if (!c->connectUnix(srv.socketPath) || c->login(myUserName()) != "0:\n") {
	    ADD_FAILURE() << "login failed";
	    return false;
	}
	if (first && !(c->request(REQ_CREATE_DB, db) && c->readPacket().value_or("") == "0:\n")) {
	    ADD_FAILURE() << "create failed";
	    return false;
	}
	first = false;
	if (!(c->request(REQ_INIT_DB, db) && c->readPacket().value_or("") == "0:\n")) {
	    ADD_FAILURE() << "select failed";
	    return false;
	}
    }
    return true;
}

// loginWhenFree --
//	Logs c in as soon as the server has a slot for it (on its local
//	socket), trying for at most timeoutMs.  Returns false if it never did.
inline bool
loginWhenFree(GateServer &srv, RawClient &c, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
	c.close();
	if (c.connectUnix(srv.socketPath) && c.login(myUserName()) == "0:\n") {
	    return true;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Part of the engine's error text for a duplicate primary key.
inline const char *
duplicateKey()
{
    return gateOnPostgres() ? "duplicate key value" : "UNIQUE constraint failed";
}

// SQL for a text of n copies of ch, in the engine's own words.
inline std::string
repeatSql(char ch, int n)
{
    std::string c(1, ch);
    return gateOnPostgres() ? "repeat('" + c + "', " + std::to_string(n) + ")"
			    : "printf('%.*c', " + std::to_string(n) + ", '" + c + "')";
}

inline Values
V(std::initializer_list<const char *> vals)
{
    Values v;
    for (const char *s : vals) {
	v.push_back(s ? std::optional<std::string>(s) : std::nullopt);
    }
    return v;
}

#endif // GATE_FIXTURE_H
