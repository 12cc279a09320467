// Helpers shared by the benchmark harnesses: raw packets over stream
// sockets, the benchmark's row data, and timing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msql_proto.h"

namespace bench {

// Seconds on the monotonic clock.
double now();

// Reads exactly n bytes; false on end of stream or error.
bool readFull(int fd, char *buf, size_t n);
// Writes all n bytes; false on error.
bool writeFull(int fd, const char *buf, size_t n);

// Reads one length-prefixed packet into buf (header read, then payload
// read, as a protocol client does).  Returns the payload length, or -1.
int readPacket(int fd, std::vector<char> &buf);
// Appends one packet (length header and payload) to out.
void appendPacket(std::string &out, const std::string &payload);
// Sends text as one packet, header and payload in one write.
bool sendPacket(int fd, const std::string &payload);

// A connected UNIX-domain stream socket to path, or -1.
int connectUnix(const std::string &path);
// A listening UNIX-domain socket bound to path (replaced if present).
int listenUnix(const std::string &path);

// The login name of the effective user, as the server expects it.
std::string loginName();

// Reads the server's greeting, identifies, reads the
// status reply, and selects db when it is not empty.  False on any
// failure, with the reason on standard error.
bool handshake(int fd, const std::string &db);

// Reads one query reply (header, rows, field descriptions) without
// parsing the values.  Returns the number of data rows, or -1.
long readQueryReply(int fd, std::vector<char> &buf, size_t *payloadBytes);

// The benchmark's rows: int, char(32), real, char(16) with every 10th
// NULL.  Values are the texts a server would send.
struct Row {
    std::string id, name, score, tag;
    bool tagNull;
};
Row benchRow(long i);
// The data record of row i, as a server sends it.
std::string dataRecord(const Row &r);
// The four field-description records of the benchmark table.
std::vector<std::string> fieldRecords();

// Median of a set of samples (the set is copied).
double median(std::vector<double> v);

// One result line on standard output: case, implementation, run, value.
void emit(const std::string &cas, const std::string &impl, int run, double value);

} // namespace bench
