#pragma once

#include <set>
#include <string>

// A flag store root of its own for this process, in a fresh temporary
// directory beside a directory that must stay untouched, with the store
// pointed at it through STOWAGE_DIR. The root holds fixtures that are not
// flags: "LINK", a symbolic link to a value file outside the root;
// "DANGLING", a symbolic link to a path outside the root where nothing is;
// "FIFO"; and "DIR", a directory. Everything is removed when destroyed.
class StoreSandbox {
  public:
    static constexpr const char* kOutsideValue = "42\n";

    StoreSandbox();
    ~StoreSandbox();
    StoreSandbox(const StoreSandbox&) = delete;
    StoreSandbox& operator=(const StoreSandbox&) = delete;

    // Empty when all is in place, else what failed.
    const std::string& failure() const { return setUpFailure; }
    static constexpr const char* kFixtures[] = {"LINK", "DANGLING", "FIFO", "DIR"};
    static bool isFixture(const std::string& name);

    // Removes from the root everything but the fixtures.
    void clearRoot();
    // The names in the root.
    std::set<std::string> rootEntries() const;
    // Empty when the outside of the root is as it was made; else what
    // changed.
    std::string outsideChanges() const;

  private:
    std::string top;
    std::string root;
    std::string outside;
    std::string setUpFailure;
};
