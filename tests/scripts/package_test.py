#!/usr/bin/env python3
"""`make package`'s archive (scripts/package.sh over the build folder): one top folder
quarnel-<version>/ with the programs in bin/, the interface and desktop entries in share/
and the install marker; the program started from the unpacked archive serves the interface
of its own share/frontend.

Arguments: the source folder and the build folder (with quarnel, quarnel-cli, quarnel-share,
quarnel-netguard and quarnel-launcher built)."""
import json
import os
import re
import select
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request

SOURCE, BUILD = sys.argv[1], sys.argv[2]


class PackageTest(unittest.TestCase):
    def test_archive_layout_and_interface_of_the_install(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run(["bash", os.path.join(SOURCE, "scripts/package.sh"), BUILD, tmp],
                                 check=True, capture_output=True, text=True).stdout.strip()
            version = re.search(r"quarnel-([0-9.]+)-linux-amd64\.tar\.gz$", out)
            self.assertIsNotNone(version, out)
            top = "quarnel-" + version.group(1)
            with tarfile.open(out) as tar:
                names = set(tar.getnames())
                for member in tar.getmembers():
                    self.assertTrue(member.name == top or member.name.startswith(top + "/"), member.name)
                    self.assertEqual(member.mode & 0o7022, 0, member.name)
                for program in ("quarnel", "quarnel-cli", "quarnel-share", "quarnel-netguard", "quarnel-launcher"):
                    self.assertIn(f"{top}/bin/{program}", names)
                    self.assertTrue(tar.getmember(f"{top}/bin/{program}").mode & 0o100)
                for shared in ("share/frontend/index.html", "share/applications/quarnel.desktop",
                               "share/applications/quarnel-share.desktop",
                               "share/vendor/mermaid/mermaid.esm.min.mjs", "share/vendor/katex/katex.mjs"):
                    self.assertIn(f"{top}/{shared}", names)
                self.assertEqual(json.load(tar.extractfile(f"{top}/quarnel-install.json")), {"format": 1})
                tar.extractall(tmp)
            root = os.path.join(tmp, top)
            index = os.path.join(root, "share/frontend/index.html")
            with open(index, "a", encoding="utf-8") as f:
                f.write("<!-- served from the install -->\n")

            home = os.path.join(tmp, "home")
            os.makedirs(home)
            env = {"HOME": home, "PATH": "/usr/bin:/bin", "QUARNEL_SKIP_DESKTOP_REGISTRATION": "1",
                   "QUARNEL_API_BASE_URL": "http://127.0.0.1:9"}
            program = subprocess.Popen([os.path.join(root, "bin/quarnel"), "--headless"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                url = ""
                deadline = time.monotonic() + 120
                while not url and time.monotonic() < deadline:
                    ready, _, _ = select.select([program.stdout], [], [], 5)
                    if not ready:
                        continue
                    line = program.stdout.readline().decode()
                    if not line:
                        break
                    if line.startswith("http://127.0.0.1:"):
                        url = line.strip()
                self.assertTrue(url, "the program printed no interface address")
                with urllib.request.urlopen(url, timeout=60) as answer:
                    self.assertIn("<!-- served from the install -->", answer.read().decode())
                # The renderers come from the install's share/vendor.
                base = url.split("/?")[0].split("?")[0].rstrip("/")
                with open(os.path.join(root, "share/vendor/katex/katex.min.css"), "rb") as f:
                    sheet = f.read()
                with urllib.request.urlopen(base + "/vendor/katex/katex.min.css", timeout=60) as answer:
                    self.assertEqual(answer.read(), sheet)
            finally:
                os.killpg(program.pid, 15)
                program.wait(timeout=60)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
