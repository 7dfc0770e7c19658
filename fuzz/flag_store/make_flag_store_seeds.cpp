// Writes the flag store target's seed inputs (format in FlagStoreCheck.h):
// the daemon's own flags stored and read back with both options, keys at and
// past the length limit, keys that try to leave the root, and calls on the
// fixtures that are not flags, one file per case.
//   make_flag_store_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "FlagStoreCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool write(const std::string& dir, const std::string& name, const Bytes& input) {
    const std::string path = dir + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(input.data(), 1, input.size(), out) == input.size();
    return std::fclose(out) == 0 && ok;
}

// Stores `key` with `option`, then reads it back with both options.
void storeAndRead(Bytes* input, const std::string& key, int32_t value, int32_t option) {
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kStore, option, key, value);
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kRetrieve, 0, key, 0);
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kRetrieve, 1, key, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    Bytes daemon;
    storeAndRead(&daemon, "SYS_TC_PAUSE", 1, 0);
    storeAndRead(&daemon, "SYS_TC_PAUSED", 1, 1);
    storeAndRead(&daemon, "TC_UART_BR", 460800, 1);
    storeAndRead(&daemon, "TC_TMB_MD_SEL", 1, 0);
    storeAndRead(&daemon, "SYS_TC_PAUSE", 0, 1);
    ok = write(dir, "daemon_flags", daemon) && ok;

    Bytes extremes;
    storeAndRead(&extremes, "a", INT32_MIN, 0);
    storeAndRead(&extremes, "Z9_", INT32_MAX, 1);
    storeAndRead(&extremes, std::string(64, 'k'), -1, 0);
    storeAndRead(&extremes, std::string(65, 'k'), 7, 0);
    storeAndRead(&extremes, "", 7, 0);
    ok = write(dir, "keys_and_values", extremes) && ok;

    Bytes escapes;
    for (const char* key : {"../outside/value", "..", ".", "/tmp/x", "a/b", "LINK/x", "DIR/x",
                            ".LINK.abc", "SYS TC", "x\n"}) {
        storeAndRead(&escapes, key, 5, 1);
    }
    ok = write(dir, "keys_leaving_the_root", escapes) && ok;

    Bytes fixtures;
    for (const char* key : {"LINK", "DANGLING", "FIFO", "DIR"}) {
        storeAndRead(&fixtures, key, 9, 0);
        storeAndRead(&fixtures, key, 9, 1);
    }
    ok = write(dir, "not_flags", fixtures) && ok;

    Bytes options;
    storeAndRead(&options, "SYS_TC_PAUSE", 3, 2);
    storeAndRead(&options, "SYS_TC_PAUSE", 3, 3);
    ok = write(dir, "unknown_options", options) && ok;
    return ok ? 0 : 1;
}
