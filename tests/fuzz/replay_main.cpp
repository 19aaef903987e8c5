// Replay driver for the fuzz targets in builds without libFuzzer: runs
// LLVMFuzzerInitialize once, then LLVMFuzzerTestOneInput once for every
// regular file in the directories (or for the files) named on the command
// line, in name order. A failed check inside the target aborts the process;
// an unreadable argument or a run over no input at all exits with status 1,
// so that a missing corpus cannot pass unnoticed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fuzz/fuzz_common.h"

namespace fs = std::filesystem;

namespace {

bool read_bytes(const fs::path &path, std::vector<uint8_t> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);

    long total = 0;
    for (int a = 1; a < argc; ++a) {
        fs::path arg(argv[a]);
        std::vector<fs::path> inputs;
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const fs::directory_entry &entry : fs::directory_iterator(arg, ec))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            std::sort(inputs.begin(), inputs.end());
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        }
        if (ec || inputs.empty()) {
            fprintf(stderr, "replay: %s: no inputs found\n", argv[a]);
            return 1;
        }
        for (const fs::path &path : inputs) {
            std::vector<uint8_t> bytes;
            if (!read_bytes(path, bytes)) {
                fprintf(stderr, "replay: %s: cannot read\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++total;
        }
        printf("replay: %s: %zu inputs\n", argv[a], inputs.size());
    }
    printf("replay: %ld inputs ran without a failed check\n", total);
    return 0;
}
