#pragma once

// Start-up failures the daemon cannot run around (a serial device that will
// not open, a client socket that cannot be bound): prints the line on
// standard output, where every diagnostic of the daemon goes, and ends the
// process with status 1.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
