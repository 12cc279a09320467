// acl.cpp --
//
//	The access list: which user may read or write which database, from
//	the UNIX-domain socket (local) or over TCP (remote).  One rule a
//	line, "DATABASE USER ACCESS ORIGIN", '*' matching any database or
//	user; the first rule that matches decides, and no match means no
//	access.  Without a list every user may read and write.  And the
//	rule for a database name, which the list, the session and the
//	command line share.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "msqlgate.h"

// validDbName --
//	A database name is 1 to 64 letters, digits or '_'.  Anything else
//	(a '/' or "..", say) never reaches a path.  Returns true if valid.
bool
validDbName(const std::string &name)
{
    if (name.empty() || name.size() > 64) {
	return false;
    }
    return std::all_of(name.begin(), name.end(), [](unsigned char ch) {
	return (ch < 0x80 && std::isalnum(ch)) || ch == '_';
    });
}

struct AclRule {
    std::string db;
    std::string user;
    int access;
    int origin;                   // bit 1: local, bit 2: remote
};

static std::mutex aclMutex;
std::atomic<unsigned> aclGeneration{0};
static std::vector<AclRule> aclRules;
static bool aclInUse = false;

// parseAccess --
//	Reads an access word.  Returns the grant bits, or -1 if unknown.
static int
parseAccess(const std::string &w)
{
    if (w == "r" || w == "read") {
	return ACCESS_READ;
    }
    if (w == "rw" || w == "write") {
	return ACCESS_READ | ACCESS_WRITE;
    }
    if (w == "none") {
	return 0;
    }
    return -1;
}

// parseOrigin --
//	Reads an origin word.  Returns its bits, or -1 if unknown.
static int
parseOrigin(const std::string &w)
{
    if (w == "local") {
	return 1;
    }
    if (w == "remote") {
	return 2;
    }
    if (w == "any") {
	return 3;
    }
    return -1;
}

// aclLoad --
//	Reads the list from path and, only if all of it is valid, puts it in
//	force; a bad file leaves the rules in force unchanged.  Returns true
//	on success, else false with the reason in *err.
bool
aclLoad(const std::string &path, std::string *err)
{
    std::ifstream in(path);
    if (!in) {
	*err = "Can't read access list " + path;
	return false;
    }
    std::vector<AclRule> rules;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
	lineNo++;
	size_t hash = line.find('#');
	if (hash != std::string::npos) {
	    line.erase(hash);
	}
	std::istringstream words(line);
	std::vector<std::string> w;
	std::string word;
	while (words >> word) {
	    w.push_back(word);
	}
	if (w.empty()) {
	    continue;
	}
	AclRule r;
	if (w.size() != 4 || (r.access = parseAccess(w[2])) < 0
		|| (r.origin = parseOrigin(w[3])) < 0
		|| (w[0] != "*" && !validDbName(w[0]))) {
	    *err = "Access list " + path + " line " + std::to_string(lineNo)
		    + ": expected DATABASE USER r|rw|none local|remote|any";
	    return false;
	}
	r.db = w[0];
	r.user = w[1];
	rules.push_back(r);
    }
    std::lock_guard<std::mutex> lock(aclMutex);
    aclRules = std::move(rules);
    aclInUse = true;
    aclGeneration++;
    return true;
}

// aclAccess --
//	Returns the grant bits of user on database db from the given origin.
int
aclAccess(const std::string &db, const std::string &user, bool local)
{
    std::lock_guard<std::mutex> lock(aclMutex);
    if (!aclInUse) {
	return ACCESS_READ | ACCESS_WRITE;
    }
    int origin = local ? 1 : 2;
    for (const AclRule &r : aclRules) {
	if ((r.db == "*" || r.db == db) && (r.user == "*" || r.user == user)
		&& (r.origin & origin)) {
	    return r.access;
	}
    }
    return 0;
}
