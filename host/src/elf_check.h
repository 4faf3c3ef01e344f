// Checks a module file's ELF headers against the file before the dynamic
// loader maps it.  The dynamic loader trusts the program headers: a file
// cut short (an interrupted copy or install) maps segments past its end,
// and touching them faults with SIGBUS inside dlopen; damaged headers or
// dynamic entries send it to unmapped memory.  These checks make such a
// file an error with a reason instead.
#pragma once

#include <elf.h>
#include <link.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace icv_elf {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Addr = ElfW(Addr);

// The ELF class, byte order and machine that this process runs: those of
// the loader library's own header, mapped at its base address.
struct native {
    unsigned char cls = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    unsigned char data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    int machine = -1; // -1: not known, not checked (the dynamic loader checks it)
};

// `a + b` without wrapping; false when it would wrap.
template <typename T> bool add(T a, T b, T &sum) { return !__builtin_add_overflow(a, b, &sum); }

// Reads exactly `n` bytes at `offset`; false on a short read or an error.
inline bool read_at(int fd, void *buf, std::size_t n, off_t offset)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, offset);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
    return true;
}

// [lo, lo + len) lies inside the memory of one loaded segment.
inline bool in_one_load(const std::vector<Phdr> &ph, Addr lo, Addr len)
{
    Addr hi = 0;
    if (!add(lo, len, hi))
        return false;
    for (const Phdr &p : ph)
        if (p.p_type == PT_LOAD && lo >= p.p_vaddr && hi <= p.p_vaddr + p.p_memsz)
            return true;
    return false;
}

// The dynamic section as the file holds it: the tables that the dynamic
// loader reaches through it lie in the loaded image, and names lie in the
// string table.  Entries it reads blindly while mapping and relocating;
// the symbol table's extent is only known through its hash tables and is
// not checked here.
inline std::string check_dynamic(int fd, const std::vector<Phdr> &ph)
{
    using Dyn = ElfW(Dyn);
    const Phdr *dyn = nullptr;
    for (const Phdr &p : ph)
        if (p.p_type == PT_DYNAMIC)
            dyn = &p;
    constexpr std::size_t MAX_ENTRIES = 1 << 16;
    const std::size_t count = dyn->p_filesz / sizeof(Dyn);
    if (count == 0 || count > MAX_ENTRIES)
        return "damaged: the dynamic section has " + std::to_string(count) + " entries";
    std::vector<Dyn> d(count);
    if (!read_at(fd, d.data(), count * sizeof(Dyn), static_cast<off_t>(dyn->p_offset)))
        return "cannot read the dynamic section";
    // The address of each table, and its size where the section gives one.
    struct table {
        const char *name;
        ElfW(Sxword) tag, size_tag;
        Addr at = 0, size = 0;
        bool present = false;
    };
    table tables[] = {
        {"string table", DT_STRTAB, DT_STRSZ},      {"symbol table", DT_SYMTAB, 0},
        {"hash table", DT_HASH, 0},                 {"GNU hash table", DT_GNU_HASH, 0},
        {"relocations", DT_RELA, DT_RELASZ},        {"relocations", DT_REL, DT_RELSZ},
        {"relative relocations", DT_RELR, DT_RELRSZ}, {"PLT relocations", DT_JMPREL, DT_PLTRELSZ},
        {"initializers", DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {"finalizers", DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
        {"initializer", DT_INIT, 0},                {"finalizer", DT_FINI, 0},
        {"PLT GOT", DT_PLTGOT, 0},                  {"symbol versions", DT_VERSYM, 0},
        {"version definitions", DT_VERDEF, 0},      {"version needs", DT_VERNEED, 0},
    };
    bool ended = false;
    for (const Dyn &e : d) {
        if (e.d_tag == DT_NULL) {
            ended = true;
            break;
        }
        for (table &t : tables) {
            if (e.d_tag == t.tag) {
                t.at = e.d_un.d_ptr;
                t.present = true;
            }
            if (t.size_tag != 0 && e.d_tag == t.size_tag)
                t.size = e.d_un.d_val;
        }
    }
    if (!ended)
        return "damaged: the dynamic section has no end";
    for (const table &t : tables)
        if (t.present && !in_one_load(ph, t.at, t.size == 0 ? 1 : t.size))
            return std::string("damaged: the dynamic section's ") + t.name + " points outside the loaded segments";
    const Addr strsz = tables[0].present ? tables[0].size : 0;
    for (const Dyn &e : d) {
        if (e.d_tag == DT_NULL)
            break;
        if ((e.d_tag == DT_NEEDED || e.d_tag == DT_SONAME || e.d_tag == DT_RPATH || e.d_tag == DT_RUNPATH) &&
            e.d_un.d_val >= strsz)
            return "damaged: a name of the dynamic section lies outside the string table";
    }
    return {};
}

// Empty when the file of `size` bytes behind `fd` is a whole shared object
// for this process as far as its headers tell; otherwise why not.
inline std::string check(int fd, off_t size, const native &want)
{
    auto at = [](const char *what, unsigned i) { return std::string(what) + " " + std::to_string(i); };
    if (size < 0 || static_cast<std::uint64_t>(size) < EI_NIDENT)
        return "truncated: " + std::to_string(size) + " bytes, too short for an ELF file";
    const auto file_size = static_cast<std::uint64_t>(size);
    Ehdr eh{};
    if (!read_at(fd, &eh, EI_NIDENT, 0))
        return "cannot read the ELF header";
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    if (eh.e_ident[EI_CLASS] != want.cls)
        return "wrong ELF class (32/64-bit) for this process";
    if (eh.e_ident[EI_DATA] != want.data)
        return "wrong byte order for this process";
    if (eh.e_ident[EI_VERSION] != EV_CURRENT)
        return "unknown ELF version";
    if (file_size < sizeof eh)
        return "truncated: " + std::to_string(size) + " bytes, shorter than its ELF header";
    if (!read_at(fd, &eh, sizeof eh, 0))
        return "cannot read the ELF header";
    if (eh.e_type != ET_DYN)
        return "not a shared object";
    if (want.machine >= 0 && eh.e_machine != want.machine)
        return "built for another machine (ELF machine " + std::to_string(eh.e_machine) + ")";
    if (eh.e_version != EV_CURRENT || eh.e_ehsize != sizeof(Ehdr))
        return "damaged ELF header";
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM)
        return "damaged ELF header (program header size or count)";
    std::uint64_t ph_end = 0;
    if (!add<std::uint64_t>(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Phdr), ph_end) || ph_end > file_size)
        return "truncated or damaged: the program headers end past the end of the file";
    std::vector<Phdr> ph(eh.e_phnum);
    if (!read_at(fd, ph.data(), ph.size() * sizeof(Phdr), static_cast<off_t>(eh.e_phoff)))
        return "cannot read the program headers";

    unsigned loads = 0;
    bool dynamic = false;
    Addr last_load_end = 0;
    for (unsigned i = 0; i < ph.size(); ++i) {
        const Phdr &p = ph[i];
        // Every byte that a segment takes from the file is in the file.
        std::uint64_t file_end = 0;
        if (p.p_filesz > 0 && (!add<std::uint64_t>(p.p_offset, p.p_filesz, file_end) || file_end > file_size))
            return (p.p_type == PT_LOAD ? "truncated or damaged: loaded segment " : "truncated or damaged: segment ") +
                   std::to_string(i) + " (file bytes " + std::to_string(p.p_offset) + " to " +
                   std::to_string(p.p_offset + p.p_filesz) + ") ends past the end of the file (" +
                   std::to_string(size) + " bytes)";
        if (p.p_type != PT_LOAD)
            continue;
        Addr mem_end = 0;
        if (p.p_filesz > p.p_memsz || !add<Addr>(p.p_vaddr, p.p_memsz, mem_end))
            return at("damaged program header: loaded segment", i) + " has impossible sizes";
        if (p.p_align > 1 && ((p.p_align & (p.p_align - 1)) != 0 || (p.p_vaddr - p.p_offset) % p.p_align != 0))
            return at("damaged program header: loaded segment", i) + " is misaligned";
        if (loads > 0 && p.p_vaddr < last_load_end)
            return at("damaged program header: loaded segment", i) + " overlaps or precedes the one before";
        last_load_end = mem_end;
        ++loads;
    }
    if (loads == 0)
        return "damaged: no loaded segment";
    // The segments that the dynamic loader reads in memory lie inside the
    // loaded image; elsewhere it would read unmapped or foreign memory.
    for (unsigned i = 0; i < ph.size(); ++i) {
        const Phdr &p = ph[i];
        switch (p.p_type) {
        case PT_DYNAMIC:
            dynamic = true;
            if (p.p_filesz < sizeof(ElfW(Dyn)) || !in_one_load(ph, p.p_vaddr, p.p_filesz))
                return at("damaged program header: the dynamic segment", i) + " lies outside the loaded segments";
            break;
        case PT_NOTE:
        case PT_GNU_PROPERTY:
        case PT_TLS:
        case PT_PHDR:
            if (p.p_filesz > 0 && !in_one_load(ph, p.p_vaddr, p.p_filesz))
                return at("damaged program header: segment", i) + " lies outside the loaded segments";
            break;
        case PT_GNU_RELRO: {
            // Made read-only after relocation: never memory outside the image.
            Addr end = 0;
            const Phdr *first = nullptr;
            for (const Phdr &q : ph)
                if (q.p_type == PT_LOAD && first == nullptr)
                    first = &q;
            if (!add<Addr>(p.p_vaddr, p.p_memsz, end) || p.p_vaddr < first->p_vaddr || end > last_load_end)
                return at("damaged program header: the read-only-after-relocation segment", i) +
                       " lies outside the loaded segments";
            break;
        }
        default: break;
        }
    }
    if (!dynamic)
        return "damaged: no dynamic segment";
    if (std::string why = check_dynamic(fd, ph); !why.empty())
        return why;
    // The linker writes the section headers last: a file cut anywhere
    // short of its end loses them.  The dynamic loader does not read them.
    std::uint64_t sh_end = 0;
    if (eh.e_shnum > 0 &&
        (!add<std::uint64_t>(eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize, sh_end) || sh_end > file_size))
        return "truncated or damaged: the section headers end past the end of the file (" + std::to_string(size) +
               " bytes)";
    return {};
}

// What this process is, read from the ELF header at `base` (the loader
// library's own, as mapped); the compile-time class and byte order when it
// cannot be read.
inline native native_of(const void *base)
{
    native n;
    if (base == nullptr)
        return n;
    const auto *eh = static_cast<const Ehdr *>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != n.cls ||
        eh->e_ident[EI_DATA] != n.data)
        return n;
    n.machine = eh->e_machine;
    return n;
}

} // namespace icv_elf
