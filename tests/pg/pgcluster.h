// pgcluster.h --
//
//	What a test needs to reach the private PostgreSQL cluster of the
//	test run (the CTest fixture pg_cluster, started by cluster.sh).

#ifndef QW_PGCLUSTER_H
#define QW_PGCLUSTER_H

#include <map>
#include <string>

#include <libpq-fe.h>

struct PgCluster {
    std::string host;		// the socket's directory
    std::string port;
    std::string user;
    std::string conninfo;	// to the database postgres
    std::string dataDir;
    long pid = 0;		// the postmaster
    std::map<std::string, std::string> vars;	// every line of the file

    // Reads the file the fixture's setup wrote: QW_PG_ENV if set, else
    // cluster.env in this build tree.  Throws std::runtime_error saying
    // what is missing.
    static PgCluster load();
    static PgCluster load(const std::string &path);

    // A new connection to DBNAME (empty: the one in the conninfo); the
    // caller checks PQstatus and calls PQfinish.
    PGconn *connect(const std::string &dbname = "") const;
};

#endif
