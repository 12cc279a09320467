// acl.cpp --
//
//	The access list: which user may read or write which database, from
//	the UNIX-domain socket (local), over TCP (remote), over TLS with a
//	verified client certificate (tls), or from an address or network
//	(CIDR).  One rule a line, "DATABASE USER ACCESS ORIGIN", '*'
//	matching any database or user; the first rule that matches decides,
//	and no match means no access.  Without a list every user may read
//	and write.  And the rule for a database name, which the list, the
//	session and the command line share.

#include <arpa/inet.h>
#include <string.h>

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

// Origins as bits; a network rule has none of them and matches by
// address instead.
enum { ORIGIN_LOCAL = 1, ORIGIN_REMOTE = 2, ORIGIN_TLS = 4 };

// An IPv4 or IPv6 address as 16 bytes, IPv4 as mapped into IPv6, so that
// one comparison serves both and a listener on "::" matches IPv4 rules.
struct NetAddr {
    unsigned char b[16];
};

struct AclRule {
    std::string db;
    std::string user;
    int access;
    int origin;                   // ORIGIN_ bits; 0: the network below
    NetAddr net;
    int prefixBits;               // of the 128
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

// parseAddress --
//	A numeric IPv4 or IPv6 address into *a; *v4 says which it was.
//	Returns false if text is neither.
static bool
parseAddress(const std::string &text, NetAddr *a, bool *v4)
{
    struct in_addr in4;
    memset(a->b, 0, sizeof a->b);
    if (inet_pton(AF_INET, text.c_str(), &in4) == 1) {
	a->b[10] = a->b[11] = 0xff;
	memcpy(a->b + 12, &in4, 4);
	*v4 = true;
	return true;
    }
    *v4 = false;
    return inet_pton(AF_INET6, text.c_str(), a->b) == 1;
}

// inNetwork --
//	Whether a lies in the network of the first bits of net.
static bool
inNetwork(const NetAddr &a, const NetAddr &net, int bits)
{
    int whole = bits / 8;
    if (memcmp(a.b, net.b, (size_t) whole) != 0) {
	return false;
    }
    int rest = bits % 8;
    unsigned char mask = (unsigned char) (0xff << (8 - rest));
    return rest == 0 || ((a.b[whole] ^ net.b[whole]) & mask) == 0;
}

// isLoopbackAddress --
//	Whether addr is on the loopback network: 127.0.0.0/8 (also mapped
//	into IPv6) or ::1.
bool
isLoopbackAddress(const std::string &addr)
{
    static const NetAddr loop4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0}};
    static const NetAddr loop6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    NetAddr a;
    bool v4;
    return parseAddress(addr, &a, &v4) && (inNetwork(a, loop4, 104) || inNetwork(a, loop6, 128));
}

// parseOrigin --
//	Reads an origin word into r: a named origin, or ADDRESS/BITS (an
//	address alone is the one host).  A network must have no bits set
//	past its prefix, since "10.1.2.3/8" more likely means a mistake than
//	10.0.0.0/8.  Returns false with the reason in *why.
static bool
parseOrigin(const std::string &w, AclRule *r, std::string *why)
{
    static const struct {
	const char *word;
	int bits;
    } named[] = {
	{"local", ORIGIN_LOCAL},
	{"remote", ORIGIN_REMOTE},
	{"tls", ORIGIN_TLS},
	{"any", ORIGIN_LOCAL | ORIGIN_REMOTE},
    };
    for (const auto &n : named) {
	if (w == n.word) {
	    r->origin = n.bits;
	    return true;
	}
    }
    r->origin = 0;
    size_t slash = w.find('/');
    bool v4;
    if (!parseAddress(w.substr(0, slash), &r->net, &v4)) {
	*why = "\"" + w + "\" is no origin: expected local, remote, tls, any or an address"
	       " or network such as 10.0.0.0/8 or ::1/128";
	return false;
    }
    int most = v4 ? 32 : 128;
    int bits = most;
    if (slash != std::string::npos) {
	std::string digits = w.substr(slash + 1);
	if (digits.empty() || digits.size() > 3
		|| !std::all_of(digits.begin(), digits.end(), ::isdigit)
		|| (bits = std::stoi(digits)) > most) {
	    *why = "bad network " + w + ": the prefix length must be 0 to " + std::to_string(most);
	    return false;
	}
    }
    r->prefixBits = bits + (v4 ? 96 : 0);
    NetAddr masked = {};
    memcpy(masked.b, r->net.b, (size_t) (r->prefixBits / 8));
    if (r->prefixBits % 8 != 0) {
	masked.b[r->prefixBits / 8] = (unsigned char) (r->net.b[r->prefixBits / 8]
						     & (0xff << (8 - r->prefixBits % 8)));
    }
    if (memcmp(masked.b, r->net.b, sizeof masked.b) != 0) {
	*why = "bad network " + w + ": address bits set beyond the prefix /" + std::to_string(bits);
	return false;
    }
    return true;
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
	std::string where = "Access list " + path + " line " + std::to_string(lineNo) + ": ";
	if (w.size() != 4 || (r.access = parseAccess(w[2])) < 0
		|| (w[0] != "*" && !validDbName(w[0]))) {
	    *err = where + "expected DATABASE USER r|rw|none local|remote|tls|any|ADDRESS[/BITS]";
	    return false;
	}
	std::string why;
	if (!parseOrigin(w[3], &r, &why)) {
	    *err = where + why;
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
//	Returns the grant bits of user on database db for connection c, by
//	where it comes from.
int
aclAccess(const std::string &db, const std::string &user, const Conn *c)
{
    int origin = c->local ? ORIGIN_LOCAL : ORIGIN_REMOTE | (c->certVerified ? ORIGIN_TLS : 0);
    NetAddr peer;
    bool v4;
    bool hasAddr = !c->local && parseAddress(c->peerAddr, &peer, &v4);
    std::lock_guard<std::mutex> lock(aclMutex);
    if (!aclInUse) {
	return ACCESS_READ | ACCESS_WRITE;
    }
    for (const AclRule &r : aclRules) {
	bool from = r.origin != 0 ? (r.origin & origin) != 0
				  : hasAddr && inNetwork(peer, r.net, r.prefixBits);
	if ((r.db == "*" || r.db == db) && (r.user == "*" || r.user == user) && from) {
	    return r.access;
	}
    }
    return 0;
}
