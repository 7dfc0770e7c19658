#pragma once

#include <string>
#include <vector>

// Names of the symbols a shared library exports: defined, global or weak,
// and visible to other objects. Read from the file's dynamic symbol table.
// False when the file is not an ELF object of this machine's class and byte
// order.
bool exportedSymbols(const std::string& path, std::vector<std::string>* names, std::string* error);
