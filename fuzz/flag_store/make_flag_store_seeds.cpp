// Writes the flag store target's seed inputs (format in FlagStoreCheck.h):
// the daemon's own flags stored and read back with both options, keys at and
// past the length limit, keys that try to leave the root, and calls on the
// fixtures that are not flags, one file per case.
//   make_flag_store_seeds DIR
#include <optional>
#include <string>
#include <vector>

#include "fuzz/common/SeedDirectory.h"
#include "fuzz/flag_store/FlagStoreCheck.h"
#include "protocol/LinkProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores `key` with `option`, then reads it back with both options.
void storeAndRead(Bytes* input, const std::string& key, int32_t value, int32_t option) {
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kStore, option, key, value);
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kRetrieve, 0, key, 0);
    FlagStoreCheck::appendCall(input, FlagStoreCheck::kRetrieve, 1, key, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<SeedDirectory> seeds = SeedDirectory::fromArguments(argc, argv);
    if (!seeds) {
        return SeedDirectory::kUsageStatus;
    }

    Bytes daemon;
    storeAndRead(&daemon, tembro::flags::kPauseRequest, 1, 0);
    storeAndRead(&daemon, tembro::flags::kPaused, 1, 1);
    storeAndRead(&daemon, tembro::flags::kLineRate, 460800, 1);
    storeAndRead(&daemon, tembro::flags::kModeSelection, 1, 0);
    storeAndRead(&daemon, tembro::flags::kPauseRequest, 0, 1);
    seeds->write("daemon_flags", daemon);

    Bytes extremes;
    storeAndRead(&extremes, "a", INT32_MIN, 0);
    storeAndRead(&extremes, "Z9_", INT32_MAX, 1);
    storeAndRead(&extremes, std::string(64, 'k'), -1, 0);
    storeAndRead(&extremes, std::string(65, 'k'), 7, 0);
    storeAndRead(&extremes, "", 7, 0);
    seeds->write("keys_and_values", extremes);

    Bytes escapes;
    for (const char* key : {"../outside/value", "..", ".", "/tmp/x", "a/b", "LINK/x", "DIR/x",
                            ".LINK.abc", "SYS TC", "x\n"}) {
        storeAndRead(&escapes, key, 5, 1);
    }
    seeds->write("keys_leaving_the_root", escapes);

    Bytes fixtures;
    for (const char* key : {"LINK", "DANGLING", "FIFO", "DIR"}) {
        storeAndRead(&fixtures, key, 9, 0);
        storeAndRead(&fixtures, key, 9, 1);
    }
    seeds->write("not_flags", fixtures);

    Bytes options;
    storeAndRead(&options, tembro::flags::kPauseRequest, 3, 2);
    storeAndRead(&options, tembro::flags::kPauseRequest, 3, 3);
    seeds->write("unknown_options", options);
    return seeds->exitStatus();
}
