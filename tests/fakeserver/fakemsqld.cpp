// fakemsqld.cpp --
//
//	The scripted peer as a child process, for tests that cannot run it in
//	a thread (the Tcl side).  It prints one "ready" line once listening,
//	serves the script and exits 0 only when every step matched.
//
//	fakemsqld --unix PATH | --tcp PORT  --script FILE
//		  [--log FILE] [--timeout SECONDS]

#include "fakeserver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

void usage()
{
    std::cerr << "usage: fakemsqld --unix PATH | --tcp PORT --script FILE"
		 " [--log FILE] [--timeout SECONDS]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string unixPath, scriptFile, logFile;
    int tcpPort = -1;
    int timeoutSec = 20;
    for (int i = 1; i < argc; i++) {
	std::string a = argv[i];
	if (i + 1 >= argc) usage();
	std::string v = argv[++i];
	if (a == "--unix") unixPath = v;
	else if (a == "--tcp") tcpPort = std::atoi(v.c_str());
	else if (a == "--script") scriptFile = v;
	else if (a == "--log") logFile = v;
	else if (a == "--timeout") timeoutSec = std::atoi(v.c_str());
	else usage();
    }
    if (scriptFile.empty() || (unixPath.empty() == (tcpPort < 0)) || timeoutSec <= 0) usage();

    std::ofstream logStream;
    if (!logFile.empty()) logStream.open(logFile);
    std::ostream *log = logStream.is_open() ? &logStream : nullptr;
    auto die = [&](const std::string &why) {
	std::cerr << "fakemsqld: " << why << "\n";
	if (log) *log << "FAILED: " << why << "\n";
	std::exit(1);
    };

    // A hard stop even if something blocks outside the engine's bounded
    // waits: the default action of SIGALRM ends the process.
    signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(timeoutSec) + 5);

    std::vector<fakesrv::Step> steps;
    fakesrv::Listener listener;
    try {
	std::ifstream in(scriptFile);
	if (!in) die("cannot read " + scriptFile);
	std::stringstream text;
	text << in.rdbuf();
	steps = fakesrv::parseScript(text.str());
	listener = unixPath.empty() ? fakesrv::listenTcp(tcpPort)
				    : fakesrv::listenUnix(unixPath);
    } catch (const std::runtime_error &e) {
	die(e.what());
    }

    if (listener.port) std::printf("ready tcp %d\n", listener.port);
    else std::printf("ready unix %s\n", listener.unixPath.c_str());
    std::fflush(stdout);

    std::string failure = fakesrv::runScript(listener.fd, steps, timeoutSec * 1000,
					      log, nullptr);
    fakesrv::closeListener(listener);
    if (!failure.empty()) die(failure);
    return 0;
}
