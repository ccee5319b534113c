#!/usr/bin/env python3
"""The start-up order of dornd's code and constants (scripts/startup-order.sh).

  order.py pages PID EXE          the file offsets of EXE's pages that PID has
                                  resident, one a line
  order.py script MAP EXE --LABEL PAGES.. [--LABEL PAGES..]..
                                  the linker script that puts the input
                                  sections on the pages of the first list
                                  first in their segments, then those that
                                  the next list adds, and so on; the share
                                  of each library of each on stderr
"""
import bisect
import collections
import os
import re
import struct
import sys

PAGE = 4096
# Output sections whose input sections are ordered, and the name of the
# section that goes before each.
ORDERED = {".text": ".text.hot", ".rodata": ".rodata.hot"}


def resident_pages(pid, exe):
    exe = os.path.realpath(exe)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            f = line.split()
            if len(f) < 6 or os.path.realpath(f[5]) != exe:
                continue
            a, b = (int(x, 16) for x in f[0].split("-"))
            offset = int(f[2], 16)
            pagemap.seek(a // PAGE * 8)
            data = pagemap.read((b - a) // PAGE * 8)
            for i in range((b - a) // PAGE):
                if struct.unpack_from("<Q", data, i * 8)[0] >> 63:
                    yield offset + i * PAGE


def load_segments(exe):
    """(file offset, size, address) of each PT_LOAD of a 64-bit ELF file."""
    with open(exe, "rb") as f:
        head = f.read(64)
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    out = []
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", table, i * phentsize)
        if kind == 1:
            out.append((offset, filesz, vaddr))
    return out


def input_sections(map_path):
    """(address, size, section, file, output section) from a GNU ld map."""
    out, output, pending = [], None, None
    for line in open(map_path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(\.\S+)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?\s*$", line)
        if m:
            output, pending = m.group(1), None
            continue
        m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4), output))
            pending = None
            continue
        m = re.match(r"^ (\.\S+)$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and pending:
            out.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3), output))
        pending = None
    # Those already put first by an earlier order count as their segment's.
    base = {hot: name for name, hot in ORDERED.items()}
    return sorted((a, size, s, path, base.get(o, o)) for (a, size, s, path, o) in out if a and size)


def library(path):
    for key, name in (("libcrypto", "OpenSSL libcrypto"), ("libssl", "OpenSSL libssl"),
                      ("libstdc++", "libstdc++"), ("libsupc++", "libstdc++"), ("libprotobuf", "protobuf"),
                      ("libnghttp2", "nghttp2"), ("libz.a", "zlib"), ("libdorn_", "dornd (with Asio, fmt)"),
                      ("dornd.dir", "dornd (with Asio, fmt)")):
        if key in path:
            return name
    return "start files, libgcc"


def pattern(section, path):
    """The input-section pattern of a linker script for one input section,
    None for one that stays where it is."""
    shared = re.fullmatch(r"\.text(\.(unlikely|hot|startup|exit))?|\.rodata(\.(str|cst)[0-9.]*)?", section)
    per_function = not shared
    if per_function:
        # One function or object per section (-ffunction-sections): its name
        # says which, whichever object holds the copy that was kept.
        return f"*({section})"
    m = re.match(r"^(.*)\((.*)\)$", path)
    if m:  # an archive member's whole section, or its share of merged constants
        return f"*{os.path.basename(m.group(1))}:{m.group(2)}({section})"
    return None  # an object given by its path (start files, main): left alone


def touched_sections(sections, starts, addresses, label):
    """The ordered input sections on those pages, by address, and the share
    of each library of the bytes touched (on stderr)."""
    hot = {}
    share = collections.Counter()
    for page in sorted(addresses):
        i = max(0, bisect.bisect_right(starts, page) - 1)
        while i < len(sections) and sections[i][0] < page + PAGE:
            address, size, section, path, output = sections[i]
            overlap = min(page + PAGE, address + size) - max(page, address)
            if overlap > 0 and output in ORDERED:
                hot[(section, path)] = (address, size, output)
                share[(output, library(path))] += overlap
            i += 1
    for output in ORDERED:
        total = sum(v for (o, _), v in share.items() if o == output)
        moved = sum(s for (a, s, o) in hot.values() if o == output)
        print(f"{label}, {output}: {total / 1024:.0f} KiB on pages touched, in sections of {moved / 1024:.0f} KiB",
              file=sys.stderr)
        for (o, lib), v in share.most_common():
            if o == output and v >= 1024:
                print(f"  {lib:24s} {v / 1024:6.0f} KiB", file=sys.stderr)
    return hot


def script(map_path, exe, tiers):
    """tiers: (label, page files) in the order their sections go."""
    segments = load_segments(exe)

    def addresses(files):
        out = set()
        for path in files:
            for line in open(path):
                offset = int(line.split()[0], 0)
                for seg_offset, size, vaddr in segments:
                    if seg_offset <= offset < seg_offset + size:
                        out.add(vaddr + offset - seg_offset)
        return out

    sections = input_sections(map_path)
    starts = [s[0] for s in sections]
    before = set()
    placed = []
    for label, files in tiers:
        pages = addresses(files)
        placed.append(touched_sections(sections, starts, pages - before, label))
        before |= pages
    lines = ["/* Made by scripts/startup-order.sh: the input sections on the pages that",
             "   start-up touches, then those that connections accepted and closed",
             "   add, then those of a few requests, go first in their segments. */"]
    for output, name in ORDERED.items():
        lines += ["SECTIONS", "{", f"  {name} : {{"]
        seen = set()
        for tier in placed:
            for (section, path), (address, size, o) in sorted(tier.items(), key=lambda kv: kv[1][0]):
                p = pattern(section, path) if o == output else None
                # A name the script language would misread is left out.
                if p and p not in seen and re.fullmatch(r"[*A-Za-z0-9_.+:()$-]+", p):
                    seen.add(p)
                    lines.append(f"    {p}")
        lines += ["  }", "}", f"INSERT BEFORE {output};"]
    print("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1] == "pages":
        for offset in resident_pages(int(sys.argv[2]), sys.argv[3]):
            print(hex(offset))
    elif sys.argv[1] == "script":
        tiers = []
        for arg in sys.argv[4:]:
            if arg.startswith("--"):
                tiers.append((arg[2:], []))
            else:
                tiers[-1][1].append(arg)
        script(sys.argv[2], sys.argv[3], tiers)
    else:
        sys.exit(__doc__)
