/*
 * Turns a generator's command line into a target directory and writes each input there as a file.
 * Failures accumulate in allWritten, so one bad file does not stop the rest but still decides the
 * exit status.
 */
#include "fuzz/common/SeedDirectory.h"

#include <cstdio>
#include <utility>

SeedDirectory::SeedDirectory(std::string dir) : directory(std::move(dir)) {}

std::optional<SeedDirectory> SeedDirectory::fromArguments(int argc, char** argv,
                                                          const std::vector<const char*>& inputs) {
    // The 2 stands for the program name and DIR.
    if (argc != static_cast<int>(inputs.size()) + 2) {
        std::string usage;
        for (const char* input : inputs) {
            usage += std::string(input) + " ";
        }
        std::fprintf(stderr, "usage: %s %sDIR\n", argv[0], usage.c_str());
        return std::nullopt;
    }
    return SeedDirectory(argv[argc - 1]);
}

bool SeedDirectory::write(const std::string& name, const std::vector<uint8_t>& input) {
    const std::string path = directory + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        allWritten = false;
        return false;
    }
    const bool written = std::fwrite(input.data(), 1, input.size(), out) == input.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports buffered data that could not be written.
    const bool ok = std::fclose(out) == 0 && written;
    allWritten = allWritten && ok;
    return ok;
}
