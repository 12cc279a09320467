// tls_test.cpp --
//
//	Trust over the network: TLS on the TCP listener with client
//	certificates, the access list's origins by address, and the slots
//	only the UNIX-domain socket may take.  The certificates are made for
//	the run by the openssl command, from an authority of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "gate_harness.h"
#include "msql.h"
#include "msql_proto.h"

namespace fs = std::filesystem;

namespace {

// The files of the run's certificates, made once for every case.
struct Pki {
    std::string dir;
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// openssl --
//	Runs the openssl command with args in dir; fails the test on error.
void
openssl(const std::string &dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir});
    ProcessRun run = runProcess(args, 30000);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
}

// issue --
//	A key and a certificate name.crt for subject cn signed by authority
//	ca (a name of the directory's files), valid for days (negative: it
//	ran out already), with the given subjectAltName extension if any.
void
issue(const std::string &dir, const std::string &name, const std::string &cn, const std::string &ca,
      int days, const std::string &altNames = "")
{
    openssl(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
		  "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
    std::vector<std::string> sign = {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt",
				     "-CAkey", ca + ".key", "-days", std::to_string(days),
				     "-out", name + ".crt"};
    if (!altNames.empty()) {
	std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << altNames << "\n";
	sign.insert(sign.end(), {"-extfile", name + ".ext"});
    }
    openssl(dir, sign);
    chmod((dir + "/" + name + ".key").c_str(), 0600);
}

const Pki &
pki()
{
    static Pki p;
    if (!p.dir.empty()) {
	return p;
    }
    char tmpl[] = "/tmp/gate-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    atexit([] {
	std::error_code ec;
	fs::remove_all(p.dir, ec);
    });
    for (const char *ca : {"ca", "otherca"}) {
	openssl(p.dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
			"-nodes", "-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".crt",
			"-subj", std::string("/CN=") + ca, "-days", "2"});
    }
    issue(p.dir, "server", "msqlgate", "ca", 2, "IP:127.0.0.1,DNS:localhost");
    issue(p.dir, "elsewhere", "elsewhere", "ca", 2, "DNS:elsewhere.example");
    issue(p.dir, "me", myUserName(), "ca", 2);
    issue(p.dir, "alice", "alice", "ca", 2);
    issue(p.dir, "stranger", myUserName(), "otherca", 2);
    issue(p.dir, "expired", myUserName(), "ca", -1);
    return p;
}

// openLocal --
//	Connects c on the local socket as this process's user, database db
//	selected.
void
openLocal(RawClient &c, GateServer &srv, const std::string &db)
{
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    c.request(REQ_INIT_DB, db);
    ASSERT_EQ(c.readPacket().value_or(""), "0:\n");
}

// tlsArgs --
//	The server's arguments for a TLS listener, with client certificates
//	of the run's authority required when clientCa.
std::vector<std::string>
tlsArgs(bool clientCa, const std::string &cert = "server")
{
    const Pki &k = pki();
    std::vector<std::string> a = {"--tcp-port", "0", "--tls-cert", k.path(cert + ".crt"),
				  "--tls-key", k.path(cert + ".key")};
    if (clientCa) {
	a.insert(a.end(), {"--tls-client-ca", k.path("ca.crt")});
    }
    return a;
}

// A raw protocol client inside TLS, for what the library would never
// send (another name than the certificate's).
struct TlsClient {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    std::string failure;          // why the handshake failed

    ~TlsClient() {
	SSL_free(ssl);
	SSL_CTX_free(ctx);
	if (fd >= 0) {
	    ::close(fd);
	}
    }

    // Connects and shakes hands, presenting the certificate name (a file
    // pair of the run's, or none when empty).  The server is checked
    // against the run's authority.
    bool connect(int port, const std::string &cert) {
	fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((uint16_t) port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd, (struct sockaddr *) &sa, sizeof sa) != 0) {
	    failure = "connect";
	    return false;
	}
	struct timeval tv = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	ctx = SSL_CTX_new(TLS_client_method());
	SSL_CTX_load_verify_locations(ctx, pki().path("ca.crt").c_str(), nullptr);
	SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
	if (!cert.empty()) {
	    SSL_CTX_use_certificate_file(ctx, pki().path(cert + ".crt").c_str(), SSL_FILETYPE_PEM);
	    SSL_CTX_use_PrivateKey_file(ctx, pki().path(cert + ".key").c_str(), SSL_FILETYPE_PEM);
	}
	ssl = SSL_new(ctx);
	X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
	SSL_set_fd(ssl, fd);
	if (SSL_connect(ssl) != 1) {
	    failure = ERR_reason_error_string(ERR_get_error()) ?: "handshake";
	    return false;
	}
	return true;
    }

    bool sendPacket(const std::string &payload) {
	std::string f = framePacket(payload);
	return SSL_write(ssl, f.data(), (int) f.size()) == (int) f.size();
    }

    bool readAll(char *buf, size_t n) {
	while (n > 0) {
	    int r = SSL_read(ssl, buf, (int) n);
	    if (r <= 0) {
		return false;
	    }
	    buf += r;
	    n -= (size_t) r;
	}
	return true;
    }

    // One packet's payload, or nothing when the stream ended or failed.
    std::optional<std::string> readPacket() {
	char hdr[4];
	int n;
	if (!readAll(hdr, 4) || msqlCheckHeader(hdr, MSQL_LENGTH_NEGATIVE_REFUSED, &n) < 0) {
	    return std::nullopt;
	}
	std::string payload((size_t) n, '\0');
	if (n > 0 && !readAll(&payload[0], (size_t) n)) {
	    return std::nullopt;
	}
	return payload;
    }

    // The greeting, the identification line, and the reply to it; empty
    // when no greeting came.
    std::string login(const std::string &user) {
	if (!readPacket() || !sendPacket(user + "\n")) {
	    return "";
	}
	return readPacket().value_or("");
    }
};

// makeDatabase --
//	Creates database name as the administrator, on the local socket.
void
makeDatabase(GateServer &srv, const std::string &name)
{
    RawClient admin;
    ASSERT_TRUE(admin.connectUnix(srv.socketPath));
    ASSERT_EQ(admin.login(myUserName()), "0:\n");
    admin.request(REQ_CREATE_DB, name);
    ASSERT_EQ(admin.readPacket().value_or(""), "0:\n");
}

void
expectCleanStop(GateServer &srv)
{
    int st = srv.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << srv.log();
    EXPECT_EQ(srv.log().find("Sanitizer"), std::string::npos) << srv.log();
    EXPECT_EQ(srv.log().find("runtime error"), std::string::npos) << srv.log();
}

} // namespace

// Who gets in on a listener that requires client certificates, and as
// whom.
TEST(GateTls, OnlyACertificatesHolderActsAsItsName)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start(tlsArgs(true), &why)) << why;
    const std::string me = myUserName();
    struct {
	const char *what;
	std::string cert, claim;
	std::string reply;            // empty: no greeting at all
	const char *logged;           // what the server's log says, if anything
    } cases[] = {
	{"valid certificate", "me", me, "0:\n", "connected (TLS, client certificate)"},
	{"another name claimed", "alice", me, "-1:Access denied: you are not " + me + "\n",
	 "you are not"},
	{"its own name", "alice", "alice", "0:\n", nullptr},
	{"no certificate", "", me, "", nullptr},
	{"another authority's certificate", "stranger", me, "", "certificate verify failed"},
	{"expired certificate", "expired", me, "", "certificate has expired"},
    };
    for (auto &k : cases) {
	SCOPED_TRACE(k.what);
	TlsClient c;
	// With TLS 1.3 the client's side ends before the server has looked
	// at its certificate: a refusal shows as no greeting.
	if (c.connect(srv.tcpPort, k.cert)) {
	    EXPECT_EQ(c.login(k.claim), k.reply);
	} else {
	    EXPECT_EQ(k.reply, "") << c.failure;
	}
	if (k.logged != nullptr) {
	    for (int i = 0; i < 100 && srv.log().find(k.logged) == std::string::npos; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	    }
	    EXPECT_NE(srv.log().find(k.logged), std::string::npos) << srv.log();
	}
    }
    expectCleanStop(srv);
}

// A client that speaks plain protocol to a TLS listener gets nothing, and
// one that stalls in the handshake holds up nobody else.
TEST(GateTls, PlainAndStalledClientsAreCutOff)
{
    GateServer srv;
    std::string why;
    std::vector<std::string> args = tlsArgs(true);
    args.insert(args.end(), {"--packet-timeout", "1"});
    ASSERT_TRUE(srv.start(args, &why)) << why;
    RawClient stalled;
    ASSERT_TRUE(stalled.connectTcp(srv.tcpPort));
    RawClient plain;
    ASSERT_TRUE(plain.connectTcp(srv.tcpPort));
    ASSERT_TRUE(plain.sendPacket(myUserName() + "\n"));
    EXPECT_EQ(plain.readPacket(5000), std::nullopt);
    TlsClient c;
    ASSERT_TRUE(c.connect(srv.tcpPort, "me")) << c.failure;
    EXPECT_EQ(c.login(myUserName()), "0:\n");
    EXPECT_TRUE(stalled.closedByPeer(5000));
    EXPECT_NE(srv.log().find("TLS handshake failed: not done within 1 s"), std::string::npos)
	    << srv.log();
    expectCleanStop(srv);
}

// A writer whose TLS client stops reading holds the write lock no longer
// than the reply deadline, as over a plain socket.
TEST(GateTls, ASlowReaderCannotHoldTheWriteLock)
{
    GateServer srv;
    std::vector<std::string> args = tlsArgs(false);
    args.insert(args.end(), {"--write-reply-timeout", "1"});
    std::string why;
    ASSERT_TRUE(srv.start(args, &why)) << why;
    makeDatabase(srv, "w");
    TlsClient a;
    ASSERT_TRUE(a.connect(srv.tcpPort, "")) << a.failure;
    ASSERT_EQ(a.login("writer"), "0:\n");
    auto ask = [&](const std::string &sql) {
	a.sendPacket(std::to_string(REQ_QUERY) + ":" + sql + "\n");
	return a.readPacket().value_or("");
    };
    a.sendPacket(std::to_string(REQ_INIT_DB) + ":w\n");
    ASSERT_EQ(a.readPacket().value_or(""), "0:\n");
    ASSERT_EQ(ask("create table t (k int, v text)"), "0:0\n");
    ASSERT_EQ(ask("insert into t with recursive n(i) as (select 1 union all select i + 1"
		  " from n where i < 300) select i, printf('%.*c', 30000, 'v') from n"), "300:0\n");
    // Nine megabytes of reply that a never reads.
    a.sendPacket(std::to_string(REQ_QUERY) + ":update t set k = k + 1000 returning v\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawClient b;
    ASSERT_TRUE(b.connectUnix(srv.socketPath));
    ASSERT_EQ(b.login(myUserName()), "0:\n");
    b.request(REQ_INIT_DB, "w");
    ASSERT_EQ(b.readPacket().value_or(""), "0:\n");
    auto t0 = std::chrono::steady_clock::now();
    b.request(REQ_QUERY, "insert into t values (0, 'b')");
    EXPECT_EQ(b.readPacket(20000).value_or(""), "1:0\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_NE(srv.log().find("reply not taken within 1 seconds"), std::string::npos) << srv.log();
    expectCleanStop(srv);
}

// Writers inside TLS, whose replies only their own threads may send, get
// each its own among writers on plain sockets, whose replies leave from
// the database's reply loop: every write answered and in.
TEST(GateTls, WritersInsideTlsAndOutsideShareGroups)
{
    GateServer srv;
    std::vector<std::string> args = tlsArgs(false);
    std::string why;
    ASSERT_TRUE(srv.start(args, &why)) << why;
    makeDatabase(srv, "g");
    RawClient c;
    openLocal(c, srv, "g");
    c.request(REQ_QUERY, "create table t (k int primary key, v text)");
    ASSERT_EQ(c.readPacket().value_or(""), "0:0\n");
    const int each = 60, pairs = 4;
    std::vector<std::thread> ts;
    for (int w = 0; w < 2 * pairs; w++) {
	ts.emplace_back([&, w] {
	    const bool tls = w % 2 == 0;
	    TlsClient a;
	    RawClient b;
	    if (tls ? !a.connect(srv.tcpPort, "") || a.login("writer") != "0:\n"
		    : !b.connectUnix(srv.socketPath) || b.login(myUserName()) != "0:\n") {
		ADD_FAILURE() << "writer " << w << " could not log in";
		return;
	    }
	    auto ask = [&](const std::string &payload) {
		if (tls) {
		    a.sendPacket(payload);
		    return a.readPacket().value_or("<none>");
		}
		b.sendPacket(payload);
		return b.readPacket(30000).value_or("<none>");
	    };
	    if (ask(std::to_string(REQ_INIT_DB) + ":g\n") != "0:\n") {
		ADD_FAILURE() << "writer " << w << " could not select g";
		return;
	    }
	    for (int i = 0; i < each; i++) {
		std::string key = std::to_string(w * 1000 + i);
		std::string r = ask(std::to_string(REQ_QUERY) + ":insert into t values (" + key + ", 'w')\n");
		if (r != "1:0\n") {
		    ADD_FAILURE() << "writer " << w << " (" << (tls ? "TLS" : "plain") << "), row " << key << ": " << r;
		    return;
		}
	    }
	});
    }
    for (auto &t : ts) {
	t.join();
    }
    c.request(REQ_QUERY, "select count(*) from t");
    ASSERT_EQ(c.readPacket().value_or(""), "0:1\n");
    std::vector<std::vector<std::optional<std::string>>> rows = c.readStream(1).records;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or(""), std::to_string(2 * pairs * each));
    expectCleanStop(srv);
}

// What the server refuses to start with.
TEST(GateTls, BadFilesStopTheStart)
{
    const Pki &k = pki();
    std::string open = k.path("open.key");
    fs::copy_file(k.path("server.key"), open, fs::copy_options::overwrite_existing);
    chmod(open.c_str(), 0644);
    struct {
	const char *what;
	std::vector<std::string> args;
	const char *message;
    } cases[] = {
	{"a key others may read",
	 {"--tcp-port", "0", "--tls-cert", k.path("server.crt"), "--tls-key", open},
	 "has mode 0644: group or others may read it"},
	{"a key of another certificate",
	 {"--tcp-port", "0", "--tls-cert", k.path("server.crt"), "--tls-key", k.path("alice.key")},
	 "key values mismatch"},
	{"no key", {"--tcp-port", "0", "--tls-cert", k.path("server.crt")}, "--tls-cert needs --tls-key"},
	{"no TCP listener",
	 {"--tls-cert", k.path("server.crt"), "--tls-key", k.path("server.key")}, "give --tcp-port"},
	{"no slot left for TCP", {"--tcp-port", "0", "--max-connections", "8"},
	 "--reserved-local 8 leaves TCP no slot"},
    };
    for (auto &c : cases) {
	SCOPED_TRACE(c.what);
	GateServer srv;
	std::string why;
	EXPECT_FALSE(srv.start(c.args, &why));
	EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// SIGHUP takes new certificates, and keeps the old ones when the new
// ones are bad.
TEST(GateTls, CertificatesReloadOnHangUp)
{
    const Pki &k = pki();
    GateServer srv;
    std::string cert = srv.dir + "/cert.pem", key = srv.dir + "/key.pem";
    auto install = [&](const std::string &name) {
	fs::copy_file(k.path(name + ".crt"), cert, fs::copy_options::overwrite_existing);
	fs::copy_file(k.path(name + ".key"), key, fs::copy_options::overwrite_existing);
	chmod(key.c_str(), 0600);
    };
    install("server");
    std::string why;
    ASSERT_TRUE(srv.start({"--tcp-port", "0", "--tls-cert", cert, "--tls-key", key}, &why)) << why;
    auto reloaded = [&](const char *line) {
	size_t before = srv.log().size();
	kill(srv.pid, SIGHUP);
	for (int i = 0; i < 200; i++) {
	    if (srv.log().find(line, before) != std::string::npos) {
		return true;
	    }
	    std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
    };
    // A key that does not go with the certificate: the old pair stays.
    fs::copy_file(k.path("alice.key"), key, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(reloaded("the old certificates stay in force")) << srv.log();
    TlsClient good;
    ASSERT_TRUE(good.connect(srv.tcpPort, "")) << good.failure;
    EXPECT_EQ(good.login("anyone"), "0:\n");
    // The certificate for another host: clients checking the address now
    // refuse the server.
    install("elsewhere");
    ASSERT_TRUE(reloaded("TLS certificates reloaded")) << srv.log();
    TlsClient checking;
    EXPECT_FALSE(checking.connect(srv.tcpPort, ""));
    expectCleanStop(srv);
}

// The access list by origin: a network, one address, the verified
// certificate; the first rule that matches decides.
TEST(GateAddressRules, RulesDecideByWhereTheClientIs)
{
    GateServer srv;
    srv.writeAcl("db root rw 127.0.0.2/32\n"
		 "db * none 127.0.0.3\n"
		 "db * r 127.0.0.0/8\n"
		 "db * rw tls\n"
		 "db * none any\n");
    std::string why;
    ASSERT_TRUE(srv.start({"--acl", srv.aclPath, "--tcp-port", "0"}, &why)) << why;
    makeDatabase(srv, "db");
    struct {
	const char *from;
	const char *user;
	const char *select;           // the reply to selecting db
	bool writes;
    } cases[] = {
	{"127.0.0.2", "root", "0:\n", true},
	{"127.0.0.2", "alice", "0:\n", false},
	{"127.0.0.1", "root", "0:\n", false},
	{"127.0.0.3", "root", "-1:Access to database db denied\n", false},
	{"127.0.0.4", "root", "0:\n", false},
    };
    for (auto &k : cases) {
	SCOPED_TRACE(std::string(k.user) + " from " + k.from);
	RawClient c;
	ASSERT_TRUE(c.connectTcp(srv.tcpPort, k.from));
	ASSERT_EQ(c.login(k.user), "0:\n");
	c.request(REQ_INIT_DB, "db");
	ASSERT_EQ(c.readPacket().value_or(""), k.select);
	if (errorText(k.select)) {
	    continue;
	}
	c.request(REQ_QUERY, "create table t" + std::to_string(&k - cases) + " (i int)");
	std::string reply = c.readPacket().value_or("");
	if (k.writes) {
	    EXPECT_EQ(reply, "0:0\n");
	} else {
	    EXPECT_NE(errorText(reply), std::nullopt) << reply;
	}
    }
    expectCleanStop(srv);
}

// connectIpv6Loopback --
//	Connects c to ::1 port; false when the host has no IPv6 loopback.
static bool
connectIpv6Loopback(RawClient &c, int port)
{
    c.close();
    c.fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons((uint16_t) port);
    sa.sin6_addr = in6addr_loopback;
    return c.fd >= 0 && connect(c.fd, (struct sockaddr *) &sa, sizeof sa) == 0;
}

// On a listener for both families, an IPv6 rule holds for IPv6 clients
// and an IPv4 rule for IPv4 clients (which arrive mapped into IPv6), and
// ::1 and 127/8 are one address for the cap.
TEST(GateAddressRules, BothFamiliesOnOneListener)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 lo = {};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && bind(probe, (struct sockaddr *) &lo, sizeof lo) == 0;
    if (probe >= 0) {
	::close(probe);
    }
    if (!v6) {
	GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    GateServer srv;
    srv.writeAcl("db * rw ::1/128\n"
		 "db * r 127.0.0.0/8\n"
		 "db * none any\n");
    std::string why;
    ASSERT_TRUE(srv.start({"--acl", srv.aclPath, "--tcp-port", "0", "--bind", "::",
			   "--max-per-address", "2"}, &why)) << why;
    makeDatabase(srv, "db");
    RawClient c6, c4, third;
    ASSERT_TRUE(connectIpv6Loopback(c6, srv.tcpPort));
    ASSERT_TRUE(c4.connectTcp(srv.tcpPort));
    for (RawClient *c : {&c6, &c4}) {
	ASSERT_EQ(c->login("someone"), "0:\n");
	c->request(REQ_INIT_DB, "db");
	ASSERT_EQ(c->readPacket().value_or(""), "0:\n");
	c->request(REQ_QUERY, std::string("create table t") + (c == &c6 ? "6" : "4") + " (i int)");
	std::string reply = c->readPacket().value_or("");
	EXPECT_EQ(reply == "0:0\n", c == &c6) << reply;
    }
    ASSERT_TRUE(connectIpv6Loopback(third, srv.tcpPort));
    EXPECT_EQ(errorText(third.readPacket().value_or("")).value_or(""),
	      "Too many connections from this address");
    expectCleanStop(srv);
}

// A rule for "tls" holds only for a verified certificate; without one a
// TLS client is only "remote".
TEST(GateAddressRules, TlsOriginNeedsAVerifiedCertificate)
{
    for (bool clientCa : {true, false}) {
	SCOPED_TRACE(clientCa ? "client certificates" : "server certificate only");
	GateServer srv;
	srv.writeAcl("* * rw tls\n* * none any\n");
	std::vector<std::string> args = tlsArgs(clientCa);
	args.insert(args.end(), {"--acl", srv.aclPath});
	std::string why;
	ASSERT_TRUE(srv.start(args, &why)) << why;
	makeDatabase(srv, "db");
	TlsClient c;
	ASSERT_TRUE(c.connect(srv.tcpPort, clientCa ? "me" : "")) << c.failure;
	ASSERT_EQ(c.login(myUserName()), "0:\n");
	c.sendPacket(std::to_string(REQ_INIT_DB) + ":db\n");
	EXPECT_EQ(c.readPacket().value_or(""), clientCa ? "0:\n" : "-1:Access to database db denied\n");
	expectCleanStop(srv);
    }
}

// Bad origins are load errors that say what is wrong.
TEST(GateAddressRules, BadNetworksAreLoadErrors)
{
    struct {
	const char *origin;
	const char *message;
    } cases[] = {
	{"10.0.0.0/33", "the prefix length must be 0 to 32"},
	{"::1/129", "the prefix length must be 0 to 128"},
	{"10.1.0.0/8", "address bits set beyond the prefix /8"},
	{"300.1.2.3", "is no origin"},
	{"10.0.0.0/", "the prefix length must be"},
	{"10.0.0.0/x", "the prefix length must be"},
	{"lokal", "is no origin"},
    };
    for (auto &k : cases) {
	SCOPED_TRACE(k.origin);
	GateServer srv;
	srv.writeAcl(std::string("db root rw local\n* * r ") + k.origin + "\n");
	std::string why;
	EXPECT_FALSE(srv.start({"--acl", srv.aclPath}, &why));
	EXPECT_NE(why.find("line 2: "), std::string::npos) << why;
	EXPECT_NE(why.find(k.message), std::string::npos) << why;
    }
    GateServer good;
    good.writeAcl("* * r 10.0.0.0/8\n* * r ::1/128\n* * r 127.0.0.2\n* * r 0.0.0.0/0\n");
    std::string why;
    EXPECT_TRUE(good.start({"--acl", good.aclPath}, &why)) << why;
}

// However many loopback addresses a flood comes from, it counts as one
// address, and it never takes the slots kept for the local socket.
TEST(GateReservedSlots, LoopbackFloodLeavesTheLocalSocketServed)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--tcp-port", "0", "--max-connections", "12", "--reserved-local", "4",
			   "--max-per-address", "100"}, &why)) << why;
    const char *from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<RawClient>> held;
    int refused = 0;
    for (int i = 0; i < 16; i++) {
	auto c = std::make_unique<RawClient>();
	ASSERT_TRUE(c->connectTcp(srv.tcpPort, from[i % 4]));
	std::string reply = c->login("nobody");
	if (reply == "0:\n") {
	    held.push_back(std::move(c));
	} else {
	    refused++;
	}
    }
    EXPECT_EQ(held.size(), 8u);
    EXPECT_EQ(refused, 8);
    RawClient local[4];
    for (RawClient &l : local) {
	ASSERT_TRUE(l.connectUnix(srv.socketPath));
	EXPECT_EQ(l.login(myUserName()), "0:\n");
    }
    expectCleanStop(srv);
}

TEST(GateReservedSlots, LoopbackAddressesShareOneCap)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--tcp-port", "0", "--max-per-address", "3"}, &why)) << why;
    RawClient c[4];
    const char *from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int i = 0; i < 3; i++) {
	ASSERT_TRUE(c[i].connectTcp(srv.tcpPort, from[i]));
	ASSERT_EQ(c[i].login("nobody"), "0:\n");
    }
    ASSERT_TRUE(c[3].connectTcp(srv.tcpPort, from[3]));
    EXPECT_EQ(errorText(c[3].readPacket().value_or("")).value_or(""),
	      "Too many connections from this address");
    expectCleanStop(srv);
}

// The project's clients over TLS, from their environment alone: the C
// library, msqlsh, and Msqltcl in the shell.
class ClientsOverTls : public ::testing::Test {
protected:
    GateServer srv;

    void SetUp() override {
	std::string why;
	ASSERT_TRUE(srv.start(tlsArgs(true), &why)) << why;
	makeDatabase(srv, "db");
	RawClient c;
	openLocal(c, srv, "db");
	c.request(REQ_QUERY, "create table t (i int, s char(8))");
	ASSERT_EQ(c.readPacket().value_or(""), "0:0\n");
	c.request(REQ_QUERY, "insert into t values (7, 'seven')");
	ASSERT_EQ(c.readPacket().value_or(""), "1:0\n");
	setenv("MSQL_TCP_PORT", std::to_string(srv.tcpPort).c_str(), 1);
	useCertificates("ca", "me");
    }

    void TearDown() override {
	for (const char *v : {"MSQL_TLS_CA", "MSQL_TLS_CERT", "MSQL_TLS_KEY", "MSQL_TCP_PORT"}) {
	    unsetenv(v);
	}
	if (srv.pid > 0) {
	    expectCleanStop(srv);
	}
    }

    // The environment's authority and client certificate; an empty name
    // leaves the setting out.
    void useCertificates(const std::string &ca, const std::string &cert) {
	auto set = [](const char *var, const std::string &value) {
	    if (value.empty()) {
		unsetenv(var);
	    } else {
		setenv(var, value.c_str(), 1);
	    }
	};
	set("MSQL_TLS_CA", ca.empty() ? "" : pki().path(ca + ".crt"));
	set("MSQL_TLS_CERT", cert.empty() ? "" : pki().path(cert + ".crt"));
	set("MSQL_TLS_KEY", cert.empty() ? "" : pki().path(cert + ".key"));
    }
};

TEST_F(ClientsOverTls, TheLibraryQueriesOverTls)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
	SCOPED_TRACE(host);
	int sock = msqlConnect(host);
	ASSERT_GE(sock, 0) << msqlErrMsg;
	ASSERT_EQ(msqlSelectDB(sock, "db"), 0) << msqlErrMsg;
	ASSERT_EQ(msqlQuery(sock, "select i, s from t"), 0) << msqlErrMsg;
	m_result *r = msqlStoreResult();
	ASSERT_NE(r, nullptr);
	m_row row = msqlFetchRow(r);
	ASSERT_NE(row, nullptr);
	EXPECT_STREQ(row[0], "7");
	EXPECT_STREQ(row[1], "seven");
	msqlFreeResult(r);
	ASSERT_EQ(msqlQuery(sock, "insert into t values (8, 'eight')"), 0) << msqlErrMsg;
	ASSERT_EQ(msqlQuery(sock, "select s from t where i = 8"), 0) << msqlErrMsg;
	r = msqlStoreResult();
	ASSERT_NE(r, nullptr);
	row = msqlFetchRow(r);
	ASSERT_NE(row, nullptr);
	EXPECT_STREQ(row[0], "eight");
	msqlFreeResult(r);
	ASSERT_EQ(msqlQuery(sock, "delete from t where i = 8"), 0) << msqlErrMsg;
	// The listings, whose records are held and written together.
	r = msqlListTables(sock);
	ASSERT_NE(r, nullptr) << msqlErrMsg;
	row = msqlFetchRow(r);
	ASSERT_NE(row, nullptr);
	EXPECT_STREQ(row[0], "t");
	EXPECT_EQ(msqlFetchRow(r), nullptr);
	msqlFreeResult(r);
	r = msqlListFields(sock, "t");
	ASSERT_NE(r, nullptr) << msqlErrMsg;
	EXPECT_EQ(r->numFields, 2);
	msqlFreeResult(r);
	msqlClose(sock);
    }
}

// Every failure says what failed, and no connection is made.
TEST_F(ClientsOverTls, TheLibrarySaysWhatFailed)
{
    struct {
	const char *what;
	const char *host;
	std::string ca, cert;
	const char *message;
    } cases[] = {
	{"another authority", "127.0.0.1", "otherca", "me", "failed: certificate verify failed: "},
	{"no certificate for the server", "127.0.0.1", "ca", "", "certificate required"},
	{"a certificate of another authority", "127.0.0.1", "ca", "stranger", "unknown ca"},
	{"an expired certificate", "127.0.0.1", "ca", "expired", "certificate expired"},
	{"a certificate without an authority", "127.0.0.1", "", "me", "need MSQL_TLS_CA"},
	{"an unreadable authority", "127.0.0.1", "nosuch", "me", "Can't use MSQL_TLS_CA"},
    };
    for (auto &k : cases) {
	SCOPED_TRACE(k.what);
	useCertificates(k.ca, k.cert);
	int sock = msqlConnect(k.host);
	EXPECT_EQ(sock, -1);
	EXPECT_NE(strstr(msqlErrMsg, k.message), nullptr) << msqlErrMsg;
	if (sock >= 0) {
	    msqlClose(sock);
	}
    }
    // A server whose certificate names another host.
    expectCleanStop(srv);
    ASSERT_TRUE(srv.start(tlsArgs(true, "elsewhere")));
    setenv("MSQL_TCP_PORT", std::to_string(srv.tcpPort).c_str(), 1);
    useCertificates("ca", "me");
    EXPECT_EQ(msqlConnect("127.0.0.1"), -1);
    EXPECT_NE(strstr(msqlErrMsg, "certificate verify failed: IP address mismatch"), nullptr)
	    << msqlErrMsg;
    EXPECT_EQ(srv.log().find("connected (TLS"), std::string::npos) << srv.log();
}

TEST_F(ClientsOverTls, MsqlshQueriesOverTls)
{
    ProcessRun run = runProcess({MSQLSH_PATH, "-h", "127.0.0.1", "--csv", "db", "-e",
				 "select i, s from t"}, 30000);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "i,s\n7,seven\n") << run.err;
    useCertificates("ca", "");
    run = runProcess({MSQLSH_PATH, "-h", "127.0.0.1", "db", "-e", "select i from t"}, 30000);
    EXPECT_EQ(WEXITSTATUS(run.status), 2);
    EXPECT_NE(run.err.find("certificate required"), std::string::npos) << run.err;
}

TEST_F(ClientsOverTls, MsqltclInTheShellQueriesOverTls)
{
    if (getenv("DISPLAY") == nullptr) {
	GTEST_SKIP() << "the shell needs a display";
    }
    std::string script = srv.dir + "/tls.tcl";
    std::ofstream(script) << "lappend auto_path " << MSQLTCL_DIR << "\n"
			  << "package require Msqltcl\n"
			  << "set h [msqlconnect 127.0.0.1]\n"
			  << "msqluse $h db\n"
			  << "puts [msqlsel -list $h {select i, s from t}]\n"
			  << "msqlclose $h\n"
			  << "exit 0\n";
    setenv("QUORV_LIBRARY", QUORV_LIBRARY_PATH, 1);
    ProcessRun run = runProcess({QUORVWISH_PATH, script}, 30000);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{7 seven}\n") << run.err;
}
