#pragma once

#include <functional>
#include <string>

// Runs a function in a forked child with its standard output captured, for
// code that ends the process. Fork only while the test has no other threads.
struct ForkedResult {
    bool exited = false;
    int status = -1;
    std::string output;
};

class ForkedChild {
  public:
    // The child ends with status 0 if `body` returns.
    static ForkedResult run(const std::function<void()>& body);
    // In a child: no new descriptor can be had from here on (eventfd,
    // socket and open fail with EMFILE).
    static void leaveNoDescriptorFree();
};
