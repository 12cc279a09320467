/*
 * tls.c --
 *
 *	TLS on a TCP connection, when the environment names an authority
 *	for the server's certificate (MSQL_TLS_CA) and, if the server asks
 *	for one, the client's own certificate (MSQL_TLS_CERT, MSQL_TLS_KEY).
 *	Read anew at each connect, as the other settings are.  The packets
 *	inside are the same; the transport (net.c) reads and writes through
 *	the session kept with the socket's read-ahead buffer.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libmsql.h"

/* The read-ahead buffer a TLS connection takes when MSQL_READ_AHEAD
 * asks for none: a record's worth, so that each decrypted record is
 * handed out whole. */
#define TLS_READ_AHEAD		(16 * 1024)

/*
 * tlsSetting --
 *	An environment setting, null when unset or empty.
 */
static const char *
tlsSetting(const char *name)
{
    const char *v = getenv(name);

    return v != NULL && v[0] != '\0' ? v : NULL;
}

/*
 * tlsWanted --
 *	True when the environment asks for TLS on TCP connections.
 */
int
tlsWanted(void)
{
    return tlsSetting("MSQL_TLS_CA") != NULL || tlsSetting("MSQL_TLS_CERT") != NULL
	    || tlsSetting("MSQL_TLS_KEY") != NULL;
}

/*
 * tlsErrorText --
 *	The oldest error OpenSSL queued, as text, and the queue cleared;
 *	fallback when it holds none.
 */
const char *
tlsErrorText(const char *fallback)
{
    unsigned long e = ERR_get_error();
    const char *reason = e != 0 ? ERR_reason_error_string(e) : NULL;

    ERR_clear_error();
    return reason != NULL ? reason : fallback;
}

/*
 * makeContext --
 *	A client context from the environment's files: the authority the
 *	server's certificate must chain to, and the client's certificate
 *	when both its files are named.  Returns it, or null with the reason
 *	in msqlErrMsg.
 */
static SSL_CTX *
makeContext(void)
{
    const char *ca = tlsSetting("MSQL_TLS_CA");
    const char *cert = tlsSetting("MSQL_TLS_CERT");
    const char *key = tlsSetting("MSQL_TLS_KEY");
    SSL_CTX *ctx;

    /* Without an authority the server could be anyone: the certificate
     * would go to whoever answers. */
    if (ca == NULL) {
	setErrMsg("MSQL_TLS_CERT and MSQL_TLS_KEY need MSQL_TLS_CA");
	return NULL;
    }
    if ((cert == NULL) != (key == NULL)) {
	setErrMsg("MSQL_TLS_CERT and MSQL_TLS_KEY go together");
	return NULL;
    }
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
	setErrMsg("Can't start TLS: %s", tlsErrorText("out of memory"));
	return NULL;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    if (SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1) {
	setErrMsg("Can't use MSQL_TLS_CA %s: %s", ca, tlsErrorText("unreadable"));
	SSL_CTX_free(ctx);
	return NULL;
    }
    if (cert != NULL) {
	if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
	    setErrMsg("Can't use MSQL_TLS_CERT %s: %s", cert, tlsErrorText("unreadable"));
	    SSL_CTX_free(ctx);
	    return NULL;
	}
	if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1
		|| SSL_CTX_check_private_key(ctx) != 1) {
	    setErrMsg("Can't use MSQL_TLS_KEY %s: %s", key, tlsErrorText("not the certificate's key"));
	    SSL_CTX_free(ctx);
	    return NULL;
	}
    }
    return ctx;
}

/*
 * handshake --
 *	The client's side of the handshake on sock, within the read time-out
 *	when one is set.  Returns 0, or -1 with the reason in msqlErrMsg.
 */
static int
handshake(SSL *ssl, int sock, const char *host)
{
    long long deadline = readTimeoutMs > 0 ? nowMs() + readTimeoutMs : -1;
    int flags = fcntl(sock, F_GETFL);
    int rc = -1;

    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
	int r, e;
	struct pollfd p;
	long long left = deadline >= 0 ? deadline - nowMs() : 1000000;

	ERR_clear_error();
	r = SSL_connect(ssl);
	if (r == 1) {
	    rc = 0;
	    break;
	}
	e = SSL_get_error(ssl, r);
	if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
	    long verify = SSL_get_verify_result(ssl);

	    if (verify != X509_V_OK) {
		setErrMsg("TLS with MSQL server on %s failed: certificate verify failed: %s",
			host, X509_verify_cert_error_string(verify));
	    } else {
		setErrMsg("TLS with MSQL server on %s failed: %s", host,
			tlsErrorText(e == SSL_ERROR_SYSCALL ? "connection closed" : "handshake failed"));
	    }
	    break;
	}
	if (left <= 0) {
	    setErrMsg("TLS with MSQL server on %s failed: no answer in time", host);
	    break;
	}
	p.fd = sock;
	p.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
	p.revents = 0;
	if (poll(&p, 1, left > 1000000 ? 1000000 : (int) left) < 0 && errno != EINTR) {
	    setErrMsg("TLS with MSQL server on %s failed: %s", host, strerror(errno));
	    break;
	}
    }
    fcntl(sock, F_SETFL, flags);
    return rc;
}

/*
 * startTls --
 *	Makes sock, just connected to host, a TLS connection: the server's
 *	certificate must chain to MSQL_TLS_CA and name host (a name, or the
 *	address connected to).  The session is kept with sock's read-ahead
 *	buffer, one of readAhead bytes or, for 0, of a record's size.
 *	Returns 0, or -1 with the reason in msqlErrMsg and sock left for
 *	the caller to close.
 */
int
startTls(int sock, const char *host, size_t readAhead)
{
    SSL_CTX *ctx = makeContext();
    SSL *ssl;
    unsigned char ip[16];

    if (ctx == NULL) {
	return -1;
    }
    ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (ssl == NULL || SSL_set_fd(ssl, sock) != 1) {
	setErrMsg("Can't start TLS: %s", tlsErrorText("out of memory"));
	SSL_free(ssl);
	return -1;
    }
    if (inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1) {
	X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
	SSL_set1_host(ssl, host);
	SSL_set_tlsext_host_name(ssl, host);
    }
    if (handshake(ssl, sock, host) < 0) {
	SSL_free(ssl);
	return -1;
    }
    if (attachTls(sock, ssl, readAhead > 0 ? readAhead : TLS_READ_AHEAD) < 0) {
	setErrMsg("Can't start TLS: out of memory");
	SSL_free(ssl);
	return -1;
    }
    msqlDebug(DEBUG_API, "TLS with %s: %s, %s\n", host, SSL_get_version(ssl), SSL_get_cipher(ssl));
    return 0;
}
