// msqlsh.h --
//
//	What the monitor's parts share: the run's state, its error
//	reporting, and the requests that the dump, the restore and the CSV
//	import (transfer.cpp) make through the client library.

#ifndef MSQLSH_H
#define MSQLSH_H

#include <string>
#include <vector>

enum Format { ALIGNED, CSV, TSV, LINES, FORMAT_COUNT };

// What the whole run knows.
struct Monitor {
    std::string host;             // empty: the local socket
    std::string db;               // the selected database, if any
    int sock = -1;
    Format format = ALIGNED;
    bool expanded = false;        // \x, -x: the aligned format a record a row
    bool timing = true;           // the time after each result
    bool keepGoing = false;       // --continue: run everything, fail at the end
    bool interactive = false;
    bool force = false;           // --force: drop without asking, overwrite dumps
    bool single = false;          // -1: the whole run is one transaction
    int failures = 0;
    bool lost = false;            // a connection failed or was lost
};

extern Monitor mon;

// The longest request that a packet carries, with room for the request
// code in front of it.
const size_t maxStatement = 32000;

// The first line of every dump: msqlsh -f knows a dump by it and restores
// it in one transaction; the last line says it is whole.
extern const char dumpHeader[];
extern const char dumpTrailer[];

void reportError(const std::string &where, const std::string &what);
std::string libraryError();
bool connectAndSelect(std::string *err);
bool connectToServer();

// The exit status after a failure: 2 when a connection failed or was
// lost, else 1.
int failedStatus();

// A statement whose result is not shown; false after saying why.
bool runQuiet(const std::string &sql, const std::string &where);

// A value as a literal that a query and a load file read back byte for
// byte.
std::string sqlLiteral(const char *v, int type);

// --dump DB or --dump-all DIR; the exit status.
int dump(const std::string &what, const std::string &arg);

// Imports CSV file into table of the database in use, in one
// transaction; false after saying why (FILE:LINE for a bad line).
bool importCsv(const std::string &file, const std::string &table);

// Progress on standard error, when it is a terminal: at most a few lines
// a second, overwriting one another; done() ends the line.
struct Progress {
    std::string what, unit;
    long items = 0, rows = 0;
    double started = 0, shown = 0;
    bool on = false;
    Progress(const std::string &w, const std::string &unit);
    ~Progress() { done(); }
    void tick(long moreRows);
    void done();
};

// Takes the progress line off the terminal, before a message.
void clearProgress();

#endif
