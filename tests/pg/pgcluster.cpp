// pgcluster.cpp --
//
//	Reading the fixture's env file.

#include "pgcluster.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

// Turns a file of KEY=VALUE lines into a PgCluster and opens libpq connections from it. The path
// comes from the environment, or from the build's default when the variable is unset or empty.
// Loading gathers the lines first and picks out the required keys afterwards, so their order in
// the file does not matter.
PgCluster
PgCluster::load()
{
    const char *path = getenv("QW_PG_ENV");
    return load(path && *path ? path : QW_PG_ENV_FILE);
}

PgCluster
PgCluster::load(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
	throw std::runtime_error(path + " cannot be read: the fixture pg_cluster "
	    "(tests/pg/cluster.sh setup) has not run in this build tree");
    }
    PgCluster c;
    std::string line;
    while (std::getline(in, line)) {
	size_t eq = line.find('=');
	if (line.empty() || line[0] == '#' || eq == std::string::npos) {
	    continue;
	}
	// Only the first '=' splits, so "QW_PG_CONNINFO=host=/tmp port=5" keeps "host=/tmp port=5"
	// whole. A repeated key keeps its last value.
	c.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto need = [&](const char *key) {
	auto it = c.vars.find(key);
	if (it == c.vars.end() || it->second.empty()) {
	    throw std::runtime_error(path + " has no " + key);
	}
	return it->second;
    };
    c.host = need("PGHOST");
    c.port = need("PGPORT");
    c.user = need("PGUSER");
    c.conninfo = need("QW_PG_CONNINFO");
    c.dataDir = need("QW_PG_DATA");
    c.pid = std::stol(need("QW_PG_PID"));
    return c;
}

PGconn *
PgCluster::connect(const std::string &dbname) const
{
    // The first dbname is expanded as the conninfo; a second one, when
    // given, overrides its database.
    const char *keys[] = {"dbname", dbname.empty() ? nullptr : "dbname", nullptr};
    // With an empty dbname the key list already ends at its second entry, so the empty string here
    // is not read.
    const char *values[] = {conninfo.c_str(), dbname.c_str(), nullptr};
    return PQconnectdbParams(keys, values, 1);
}
