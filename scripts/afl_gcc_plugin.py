#!/usr/bin/env python3
"""Makes a copy of AFL++'s tool folder whose GCC plugin loads into this machine's GCC.

The plugin refuses to load when GCC's build strings differ from those it was built against,
even when only the distribution's patch level differs (GCC 12.2.0-14 against 12.2.0-14+deb12u1:
the same compiler and plugin interface). The copy's plugin skips that one comparison: its call
of plugin_default_version_check becomes "mov eax, 1". Everything else in the folder is a link
to the installed file.
    afl_gcc_plugin.py <installed folder, e.g. /usr/lib/afl> <new folder>
"""
import os, re, subprocess, sys

src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst, exist_ok=True)
for name in os.listdir(src):
    link = os.path.join(dst, name)
    if os.path.lexists(link):
        os.unlink(link)
    if name != "afl-gcc-pass.so":
        os.symlink(os.path.join(src, name), link)

plugin = os.path.join(src, "afl-gcc-pass.so")
disasm = subprocess.run(["objdump", "-d", plugin], check=True, capture_output=True, text=True).stdout
calls = re.findall(r"^\s*([0-9a-f]+):\s+e8 (?:[0-9a-f]{2} ){4}\s*call\s+\S+ <plugin_default_version_check@plt>",
                   disasm, re.M)
if len(calls) != 1:
    sys.exit(f"expected one call of the version check in {plugin}, found {len(calls)}")
addr = int(calls[0], 16)
headers = subprocess.run(["objdump", "-h", plugin], check=True, capture_output=True, text=True).stdout
m = re.search(r"\.text\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", headers)
if not m:
    sys.exit(f"no .text section in {plugin}")
size, vma, offset = (int(x, 16) for x in m.groups())
if not vma <= addr < vma + size:
    sys.exit("the version check is not in .text")
data = bytearray(open(plugin, "rb").read())
at = addr - vma + offset
if data[at] != 0xE8:
    sys.exit("unexpected instruction at the version check")
data[at:at + 5] = b"\xb8\x01\x00\x00\x00"
out = os.path.join(dst, "afl-gcc-pass.so")
with open(out + ".tmp", "wb") as f:
    f.write(data)
os.chmod(out + ".tmp", 0o755)
os.replace(out + ".tmp", out)
