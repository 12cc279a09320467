/*
 * admin.c --
 *
 *	The requests answered by one status reply: selecting a database and
 *	the administration requests.
 */

#include "libmsql.h"

/*
 * adminRequest --
 *	Sends request code with arg (or none) on sock and reads its status
 *	reply.  Returns 0 or -1 (reason in msqlErrMsg).
 */
static int
adminRequest(int sock, int code, const char *arg)
{
    if (putRequest(code, arg) < 0) {
	return -1;
    }
    return readStatusReply(sock) == STATUS_OK ? 0 : -1;
}

/*
 * msqlSelectDB --
 *	Selects database db for sock's later requests.  Returns 0, or -1
 *	with the reason in msqlErrMsg; clears msqlErrMsg first.
 */
int
msqlSelectDB(int sock, const char *db)
{
    if (db == NULL) {
	db = "";
    }
    msqlDebug(DEBUG_API, "Select Database = \"%s\"\n", db);
    clearErrMsg();
    setServerSock(sock);
    return adminRequest(sock, REQ_INIT_DB, db);
}

/*
 * msqlCreateDB --
 *	Asks the server to create database DB.  Returns 0 or -1; msqlErrMsg
 *	is written only on failure.
 */
int
msqlCreateDB(int sock, const char *DB)
{
    if (DB == NULL) {
	DB = "";
    }
    msqlDebug(DEBUG_API, "msqlCreateDB(%d,%s)\n", sock, DB);
    return adminRequest(sock, REQ_CREATE_DB, DB);
}

/*
 * msqlDropDB --
 *	Asks the server to drop database DB.  Returns 0 or -1.
 */
int
msqlDropDB(int sock, const char *DB)
{
    if (DB == NULL) {
	DB = "";
    }
    msqlDebug(DEBUG_API, "msqlDropDB(%d,%s)\n", sock, DB);
    return adminRequest(sock, REQ_DROP_DB, DB);
}

/*
 * msqlReloadAcls --
 *	Asks the server to reload its access-control lists.  Returns 0 or -1.
 */
int
msqlReloadAcls(int sock)
{
    msqlDebug(DEBUG_API, "msqlReloadAcl(%d)\n", sock);
    return adminRequest(sock, REQ_RELOAD_ACL, NULL);
}

/*
 * msqlShutdown --
 *	Asks the server to shut down; the socket stays open on this side.
 *	Returns 0 or -1.
 */
int
msqlShutdown(int sock)
{
    msqlDebug(DEBUG_API, "msqlShutdown(%d)\n", sock);
    return adminRequest(sock, REQ_SHUTDOWN, NULL);
}
