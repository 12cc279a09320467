// engines.cpp --
//
//	The engines msqlgate can keep its databases in.  An engine is its
//	folder (its backend, its options, its tests) and one row here.

#include "backend.h"

Backend *sqliteBackend();
std::vector<GateOption> sqliteOptions();
Backend *postgresBackend();
std::vector<GateOption> postgresOptions();

const std::vector<Engine> &
engines()
{
    static const std::vector<Engine> table = {
	{"sqlite", "SQLite", sqliteBackend, sqliteOptions, true},
	{"postgresql", "PostgreSQL", postgresBackend, postgresOptions, false},
    };
    return table;
}
