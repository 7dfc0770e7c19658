// libFuzzer entry point: every input goes through the same checks as the
// corpus replay test; a broken rule aborts with what broke.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fxhost_input/FxHostInputCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = FxHostInputCheck::run(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "fxhost input: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
