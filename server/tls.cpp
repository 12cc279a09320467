// tls.cpp --
//
//	TLS on the TCP listener: the server's certificate and key, and the
//	authority whose client certificates prove a name.  The context in
//	force is swapped whole on a reload, so that a connection keeps the
//	one it started with and a bad new file changes nothing.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "msqlgate.h"

static std::mutex tlsMutex;
static SSL_CTX *tlsContext = nullptr;

// tlsEnabled --
//	True when the TCP listener speaks TLS.
bool
tlsEnabled()
{
    return !gateConfig.tlsCert.empty();
}

// openSslError --
//	The oldest error OpenSSL queued for this thread, as text, and the
//	queue cleared; fallback when it holds none.
static std::string
openSslError(const char *fallback)
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
	return fallback;
    }
    const char *reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : fallback;
}

// checkKeyFile --
//	A private key that others may read is no secret: refused, as is one
//	that can't be looked at.  Returns true if the key may be used.
static bool
checkKeyFile(const std::string &path, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
	*err = "can't read TLS key " + path + ": " + strerror(errno);
	return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
	char mode[8];
	snprintf(mode, sizeof mode, "%04o", (unsigned) (st.st_mode & 07777));
	*err = "TLS key " + path + " has mode " + mode
	       + ": group or others may read it; make it 0600 (chmod 600)";
	return false;
    }
    return true;
}

// buildContext --
//	A new server context from the configured files, or null with the
//	reason in *err.
static SSL_CTX *
buildContext(std::string *err)
{
    const GateConfig &g = gateConfig;
    if (g.tlsKey.empty()) {
	*err = "--tls-cert needs --tls-key";
	return nullptr;
    }
    if (!checkKeyFile(g.tlsKey, err)) {
	return nullptr;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
							   SSL_CTX_free);
    if (!ctx) {
	*err = "can't make a TLS context: " + openSslError("out of memory");
	return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A reply chunk may go out in parts when the socket is full.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), g.tlsCert.c_str()) != 1) {
	*err = "can't use TLS certificate " + g.tlsCert + ": " + openSslError("unreadable");
	return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), g.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
	*err = "can't use TLS key " + g.tlsKey + ": " + openSslError("unreadable");
	return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
	*err = "TLS key " + g.tlsKey + " does not belong to certificate " + g.tlsCert;
	ERR_clear_error();
	return nullptr;
    }
    if (!g.tlsClientCa.empty()) {
	if (SSL_CTX_load_verify_locations(ctx.get(), g.tlsClientCa.c_str(), nullptr) != 1) {
	    *err = "can't use TLS client authority " + g.tlsClientCa + ": "
		   + openSslError("unreadable");
	    return nullptr;
	}
	STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(g.tlsClientCa.c_str());
	if (names != nullptr) {
	    SSL_CTX_set_client_CA_list(ctx.get(), names);
	}
	SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // No resumption: each connection shows its certificate anew, and a
    // reload binds every new one.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    return ctx.release();
}

// tlsLoad --
//	Reads the certificate, key and client authority and, only if all of
//	them are good, puts them in force for the connections to come.
//	Returns true, or false with the reason in *err and the old ones
//	kept.
bool
tlsLoad(std::string *err)
{
    SSL_CTX *ctx = buildContext(err);
    if (ctx == nullptr) {
	return false;
    }
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (tlsContext != nullptr) {
	SSL_CTX_free(tlsContext);
    }
    tlsContext = ctx;
    return true;
}

// currentContext --
//	The context in force, with a reference of the caller's.
static SSL_CTX *
currentContext()
{
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (tlsContext != nullptr) {
	SSL_CTX_up_ref(tlsContext);
    }
    return tlsContext;
}

// commonName --
//	The common name of a certificate's subject; empty when it has none
//	or more than one, or one with a zero byte in it.
static std::string
commonName(X509 *cert)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) {
	return "";
    }
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
	return "";
    }
    std::string cn((const char *) utf8, (size_t) n);
    OPENSSL_free(utf8);
    return cn.find('\0') == std::string::npos ? cn : "";
}

// tlsAccept --
//	The server's side of the handshake on c's socket, which must be done
//	within the packet time-out: a client that stalls in it ends only its
//	own connection.  With a client authority the client's certificate
//	has been verified by its end, and its common name is kept in
//	c->certName.  Returns true when the connection may go on; false
//	with the reason logged.
bool
tlsAccept(Conn *c)
{
    SSL_CTX *ctx = currentContext();
    if (ctx == nullptr) {
	return false;
    }
    c->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1) {
	logLine("%s: can't start TLS: %s", c->peerName.c_str(), openSslError("out of memory").c_str());
	return false;
    }
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(gateConfig.packetTimeout);
    std::string why;
    for (;;) {
	ERR_clear_error();
	int r = SSL_accept(c->ssl);
	if (r == 1) {
	    break;
	}
	int e = SSL_get_error(c->ssl, r);
	if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
	    long verify = SSL_get_verify_result(c->ssl);
	    why = verify != X509_V_OK ? std::string("certificate verify failed: ")
					+ X509_verify_cert_error_string(verify)
				      : openSslError(e == SSL_ERROR_SYSCALL ? "connection closed" : "failed");
	    break;
	}
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
	if (left <= 0 || shuttingDown) {
	    why = shuttingDown ? "server stopping"
			       : "not done within " + std::to_string(gateConfig.packetTimeout) + " s";
	    break;
	}
	// Looked at once a second at least, so that a stop is not kept waiting.
	struct pollfd p = {c->fd, (short) (e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
	poll(&p, 1, (int) std::min<long long>(left, 1000));
    }
    fcntl(c->fd, F_SETFL, flags);
    if (!why.empty()) {
	logLine("%s: TLS handshake failed: %s", c->peerName.c_str(), why.c_str());
	return false;
    }
    if (!gateConfig.tlsClientCa.empty()) {
	X509 *cert = SSL_get1_peer_certificate(c->ssl);
	if (cert == nullptr || SSL_get_verify_result(c->ssl) != X509_V_OK) {
	    // Not reached while the handshake itself insists on a
	    // certificate; kept so that no setting could let one through.
	    X509_free(cert);
	    logLine("%s: TLS: no verified client certificate", c->peerName.c_str());
	    return false;
	}
	c->certName = commonName(cert);
	X509_free(cert);
	c->certVerified = true;
    }
    return true;
}

// tlsEnd --
//	Lets go of c's TLS state.  The socket stays open.
void
tlsEnd(Conn *c)
{
    if (c->ssl != nullptr) {
	SSL_free(c->ssl);
	c->ssl = nullptr;
    }
}

// tlsRead --
//	Reads what is there (at most n bytes, at least one) on c's TLS
//	stream, waiting as the socket's receive time-out says.  Returns the
//	bytes read, 0 when nothing came in time, -1 on end or error.
long
tlsRead(Conn *c, char *buf, size_t n)
{
    for (;;) {
	ERR_clear_error();
	int r = SSL_read(c->ssl, buf, (int) std::min<size_t>(n, 1 << 30));
	if (r > 0) {
	    return r;
	}
	int e = SSL_get_error(c->ssl, r);
	if (e == SSL_ERROR_WANT_READ) {
	    // A blocking socket gives this only when its time-out ran out.
	    return 0;
	}
	if (e == SSL_ERROR_SYSCALL && errno == EINTR) {
	    continue;
	}
	return -1;
    }
}

// tlsWrite --
//	Writes up to n bytes on c's TLS stream.  Returns how many went; 0
//	when the socket took nothing more (its send time-out ran out, or it
//	is full while tlsNonBlocking is on), and the same bytes must then be
//	offered again; -1 on error.
long
tlsWrite(Conn *c, const char *buf, size_t n)
{
    for (;;) {
	ERR_clear_error();
	int r = SSL_write(c->ssl, buf, (int) std::min<size_t>(n, 1 << 30));
	if (r > 0) {
	    return r;
	}
	int e = SSL_get_error(c->ssl, r);
	if (e == SSL_ERROR_WANT_WRITE) {
	    return 0;
	}
	if (e == SSL_ERROR_SYSCALL && errno == EINTR) {
	    continue;
	}
	return -1;
    }
}

// tlsNonBlocking --
//	Switches c's socket to writes that never wait, for a reply with a
//	deadline: the caller waits itself, for no longer than what is left.
void
tlsNonBlocking(Conn *c, bool on)
{
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
