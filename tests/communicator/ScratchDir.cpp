/*
 * Ties a uniquely named directory to an object's lifetime.
 */
#include "ScratchDir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name into this array, so it must be writable.
    char pattern[] = "/tmp/tcb-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot create a scratch directory");
    }
    dir = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
