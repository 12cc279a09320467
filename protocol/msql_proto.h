/*
 * msql_proto.h --
 *
 *	The protocol's one definition, shared by the client library, the
 *	server, the tools and the tests: field types and their lengths, the
 *	flag bits of a field description, the error-text limit and the
 *	fixed texts.  Usable from C and C++.
 */

#ifndef MSQL_PROTO_H
#define MSQL_PROTO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Field types, as a field description carries them, with the length a
 * description gives for the fixed-size ones; a text's length is the one
 * its column declares. */
enum {
    MSQL_INT_TYPE = 1,
    MSQL_CHAR_TYPE = 2,
    MSQL_REAL_TYPE = 3
};
enum {
    MSQL_INT_LENGTH = 4,
    MSQL_REAL_LENGTH = 8
};

/* The flag bits of m_field.flags: the description's fifth value (not
 * null) and sixth (primary key) read 'Y'. */
enum {
    MSQL_FLAG_NOT_NULL = 1,
    MSQL_FLAG_PRIMARY_KEY = 2
};

/* Bytes of msqlErrMsg, the zero included: the longest error text a
 * client keeps is one less. */
#define MSQL_ERROR_TEXT_SIZE	160

/* Texts the client reports in msqlErrMsg without a server's word. */
#define MSQL_TEXT_GONE_AWAY	"MSQL server has gone away"
#define MSQL_TEXT_UNKNOWN_ERROR	"Unknown MSQL error"

#ifdef __cplusplus
}
#endif

#endif /* MSQL_PROTO_H */
