#!/usr/bin/env python3
"""Reads an x86-64 ELF core file on its own, for the core writer's tests.

core_reader.py CORE [ADDRESS SIZE OUT]

Prints "key=value" lines: the header's checks, the notes in file order (name:type), whether the
notes fill their PT_NOTE segment exactly, the PT_LOAD count, whether their headers ascend by
address and their bytes lie apart in the file, where the first bytes start, the file's size and
where the last PT_LOAD's bytes end.
With ADDRESS and SIZE (decimal), copies that memory from the PT_LOAD segment holding it to OUT.
"""
import struct
import sys


def main():
    data = open(sys.argv[1], 'rb').read()
    ident = data[:16]
    (e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize,
     e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from('<HHIQQQIHHHHHH', data, 16)
    header_ok = (ident[:4] == b'\x7fELF' and ident[4] == 2 and ident[5] == 1 and ident[6] == 1
                 and ident[7] == 3 and e_type == 4 and e_machine == 62 and e_phoff == 64 and
                 e_ehsize == 64 and e_phentsize == 56 and e_shentsize == 64 and e_shnum == 0)
    print('header_ok=%d' % header_ok)
    print('phnum=%d' % e_phnum)
    loads = []
    notes = []
    notes_exact = 0
    for i in range(e_phnum):
        p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align = \
            struct.unpack_from('<IIQQQQQQ', data, 64 + 56 * i)
        if p_type == 4:
            print('note_offset_ok=%d' % (p_offset == 64 + 56 * e_phnum))
            at, end = p_offset, p_offset + p_filesz
            while at + 12 <= end:
                namesz, descsz, ntype = struct.unpack_from('<III', data, at)
                name = data[at + 12:at + 12 + namesz - 1].decode()
                desc_at = at + 12 + ((namesz + 3) & ~3)
                notes.append((name, ntype, data[desc_at:desc_at + descsz]))
                at = desc_at + ((descsz + 3) & ~3)
            notes_exact = int(at == end)
            notes_end = end
        elif p_type == 1:
            loads.append((p_offset, p_vaddr, p_filesz, p_memsz, p_flags))
    print('notes=' + ','.join('%s:%d' % (n, t) for n, t, _ in notes))
    print('notes_exact=%d' % notes_exact)
    print('loads=%d' % len(loads))
    aligned = all(off % 4096 == 0 for off, _, _, _, _ in loads)
    in_file = all(off + filesz <= len(data) for off, _, filesz, _, _ in loads)
    print('loads_aligned=%d' % aligned)
    print('loads_in_file=%d' % in_file)
    print('loads_ascending=%d' % all(a[1] + a[3] <= b[1] for a, b in zip(loads, loads[1:])))
    spans = sorted((off, off + filesz) for off, _, filesz, _, _ in loads if filesz > 0)
    print('loads_apart=%d' % all(a[1] <= b[0] for a, b in zip(spans, spans[1:])))
    print('size=%d' % len(data))
    print('loads_end=%d' % max([off + filesz for off, _, filesz, _, _ in loads] + [0]))
    if loads:
        print('first_load_offset_ok=%d' % (min(off for off, _, _, _, _ in loads) ==
                                           (notes_end + 4095) // 4096 * 4096))
    print('prstatus_pids=' + ','.join('%d' % struct.unpack_from('<i', desc, 32)[0]
                                      for name, ntype, desc in notes
                                      if name == 'CORE' and ntype == 1))
    for name, ntype, desc in notes:
        if name == 'CORE' and ntype == 3:
            print('prpsinfo_pid=%d' % struct.unpack_from('<i', desc, 24)[0])
        if name == 'VRNL':
            print('version=%s' % desc.rstrip(b'\0').decode())
        if name == 'CORE' and ntype == 0x46494C45:
            count, page = struct.unpack_from('<QQ', desc, 0)
            print('file_entries=%d' % count)
    if len(sys.argv) > 4:
        address, size = int(sys.argv[2]), int(sys.argv[3])
        for off, vaddr, filesz, memsz, flags in loads:
            if vaddr <= address and address + size <= vaddr + filesz:
                start = off + address - vaddr
                open(sys.argv[4], 'wb').write(data[start:start + size])
                print('extracted=1')
                return
        print('extracted=0')


main()
