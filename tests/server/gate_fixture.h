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
