/*
 * Lists the names a shared library exports by reading its ELF structures straight from the file,
 * without loading it. The file is taken into memory whole, its identification bytes are checked,
 * and the class byte selects the 32-bit or 64-bit structures for one shared template. That
 * template finds the dynamic symbol table through the section headers and appends each name that
 * passes its filter. Structures are copied out as they stand, with no byte swapping, so the byte
 * order has to be checked first. Names are appended and not cleared, and a failure part way leaves
 * those already added.
 */
#include "tests/plugin/ElfSymbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Copies a T out of the file if it fits entirely. The offset is compared first so that the
// subtraction cannot wrap: with 100 bytes, offset 90 leaves 10, too few for a 16-byte T. memcpy is
// used because the offset may not be aligned for T.
template <typename T>
bool readAt(const std::vector<char>& file, size_t offset, T* value) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(value, file.data() + offset, sizeof(T));
    return true;
}

template <typename Ehdr, typename Shdr, typename Sym, typename GetBind, typename GetVis>
bool dynamicSymbols(const std::vector<char>& file, GetBind bindOf, GetVis visibilityOf,
                    std::vector<std::string>* names, std::string* error) {
    Ehdr header;
    if (!readAt(file, 0, &header)) {
        *error = "truncated ELF header";
        return false;
    }
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Shdr section;
        if (!readAt(file, header.e_shoff + i * header.e_shentsize, &section)) {
            *error = "truncated section table";
            return false;
        }
        // The first table of this type decides the result; the function returns after it.
        if (section.sh_type != SHT_DYNSYM) {
            continue;
        }
        Shdr strings;
        // For a symbol table, sh_link is the section index of the string table that holds its
        // names.
        if (!readAt(file, header.e_shoff + section.sh_link * header.e_shentsize, &strings)) {
            *error = "truncated string table header";
            return false;
        }
        // A trailing piece smaller than one entry is ignored: with 24-byte entries, a section of
        // 60 bytes yields those at 0 and 24.
        for (size_t at = 0; at + sizeof(Sym) <= section.sh_size; at += sizeof(Sym)) {
            Sym symbol;
            if (!readAt(file, section.sh_offset + at, &symbol)) {
                *error = "truncated symbol table";
                return false;
            }
            const int bind = bindOf(symbol.st_info);
            const bool global = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
            const int visibility = visibilityOf(symbol.st_other);
            const bool visible = visibility == STV_DEFAULT || visibility == STV_PROTECTED;
            // Undefined symbols are imports from other libraries. The empty entry that opens every
            // ELF symbol table is dropped by the same test.
            if (symbol.st_shndx == SHN_UNDEF || !global || !visible) {
                continue;
            }
            const size_t nameAt = strings.sh_offset + symbol.st_name;
            if (nameAt >= file.size()) {
                *error = "symbol name outside the file";
                return false;
            }
            const char* start = file.data() + nameAt;
            // The length is bounded by what is left of the file, so a name without its closing
            // zero ends at the end of the file.
            names->emplace_back(start, strnlen(start, file.size() - nameAt));
        }
        return true;
    }
    *error = "no dynamic symbol table";
    return false;
}

}  // namespace

bool exportedSymbols(const std::string& path, std::vector<std::string>* names, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // A path that cannot be opened gives an empty vector and ends here too. The size test comes
    // first, as the bytes compared and indexed below must exist.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        *error = path + " is not an ELF file";
        return false;
    }
    const unsigned char byteOrder = static_cast<unsigned char>(file[EI_DATA]);
    // The first byte in memory of the number 1 is 1 on a little-endian machine and 0 on a
    // big-endian one.
    const uint16_t probe = 1;
    unsigned char firstByte;
    std::memcpy(&firstByte, &probe, 1);
    if (byteOrder != (firstByte == 1 ? ELFDATA2LSB : ELFDATA2MSB)) {
        *error = path + " has another byte order";
        return false;
    }
    // One macro serves both classes, since visibility is encoded alike in 32-bit and 64-bit
    // symbols.
    auto visibility = [](unsigned char other) { return ELF64_ST_VISIBILITY(other); };
    switch (file[EI_CLASS]) {
        case ELFCLASS32:
            return dynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(
                file, [](unsigned char info) { return ELF32_ST_BIND(info); }, visibility, names,
                error);
        case ELFCLASS64:
            return dynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(
                file, [](unsigned char info) { return ELF64_ST_BIND(info); }, visibility, names,
                error);
        default:
            *error = path + " has an unknown ELF class";
            return false;
    }
}
