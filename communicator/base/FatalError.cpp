/*
 * Prints the caller's formatted line, adding the newline itself, then exits with status 1.
 */
#include "base/FatalError.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatalError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
    std::exit(1);
}
