// replay.cpp --
//
//	The main of a fuzz target in the ordinary builds: runs every file
//	named on the command line (a directory stands for the files in it)
//	through LLVMFuzzerTestOneInput once.  A crash or a sanitizer report
//	fails the run as it would fail the fuzzer; a run that found no input
//	at all fails too, so that a lost corpus cannot pass unnoticed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

// main --
//	Replays the inputs in name order.  Returns 0, or 1 when no input was
//	found or a file could not be read.
int
main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    if (LLVMFuzzerInitialize != nullptr) {
	LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; i++) {
	fs::path p(argv[i]);
	if (fs::is_directory(p)) {
	    for (const auto &e : fs::directory_iterator(p)) {
		if (e.is_regular_file()) {
		    inputs.push_back(e.path());
		}
	    }
	} else {
	    inputs.push_back(p);
	}
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
	std::fprintf(stderr, "replay: no input found\n");
	return 1;
    }
    for (const auto &p : inputs) {
	std::ifstream in(p, std::ios::binary);
	if (!in) {
	    std::fprintf(stderr, "replay: can't read %s\n", p.c_str());
	    return 1;
	}
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
				std::istreambuf_iterator<char>());
	// A buffer of its own for each input, exactly as long as the input,
	// so that a read past its end is caught by the sanitizer build.
	std::vector<uint8_t> data(bytes.begin(), bytes.end());
	LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
