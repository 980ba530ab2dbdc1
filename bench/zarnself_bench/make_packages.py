#!/usr/bin/env python3
"""Seeded self-service fixture: N package entries of about 1 kB each, 30 % installed,
10 % upgradable (installed with an older version), 40 categories, each with its
uuid and icon sum; with ICON_DIR, each icon as <sum>.png there (48 x 48).
Usage: make_packages.py OUT.json [N [ICON_DIR]]"""
import hashlib
import json
import os
import random
import struct
import sys
import zlib


def png48(i):
    """A 48 x 48 picture in a colour of its own."""
    colour = bytes(((i * 37) % 256, (i * 91) % 256, (i * 13) % 256, 255))
    raw = b"".join(b"\0" + colour * 48 for _ in range(48))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 48, 48, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
icon_dir = sys.argv[3] if len(sys.argv) > 3 else None
if icon_dir:
    os.makedirs(icon_dir, exist_ok=True)
rnd = random.Random(36)
words = ["fire", "fox", "office", "media", "player", "editor", "tool", "suite", "browser", "mail", "chat",
         "viewer", "driver", "font", "backup", "storage", "network", "system", "secure", "studio"]
categories = ["Category %02d" % i for i in range(40)]
entries = []
for i in range(n):
    name = " ".join(rnd.choice(words) for _ in range(2)).title()
    version = "%d.%d.%d-%d" % (rnd.randint(1, 30), rnd.randint(0, 9), rnd.randint(0, 99), rnd.randint(1, 9))
    e = {
        "package": "jyn-%s-%05d" % (name.lower().replace(" ", "_"), i),
        "name": name,
        "version": version,
        "description": " ".join(rnd.choice(words) for _ in range(60)),
        "editor": rnd.choice(["Jyn", "Acme", "Initech", "Globex"]),
        "keywords": ",".join(rnd.choice(words) for _ in range(5)),
        "categories": ", ".join(rnd.sample(categories, 2)),
        "signature_date": "2026-%02d-%02dT%02d:%02d:%02d" % (rnd.randint(1, 12), rnd.randint(1, 28),
                                                            rnd.randint(0, 23), rnd.randint(0, 59),
                                                            rnd.randint(0, 59)),
        "maturity": "PROD",
        "locale": "all",
        "target_os": "windows",
        "size": rnd.randint(10**5, 10**9),
        "installed_size": rnd.randint(10**5, 10**9),
        "md5sum": "%032x" % rnd.getrandbits(128),
        "package_uuid": "%08x-0000-4000-8000-%012x" % (i, i),
        "icon_sha256sum": hashlib.sha256(b"icon%d" % i).hexdigest(),
    }
    if icon_dir:
        with open(os.path.join(icon_dir, e["icon_sha256sum"] + ".png"), "wb") as f:
            f.write(png48(i))
    r = rnd.random()
    if r < 0.30:
        installed = version if r >= 0.10 else version.rsplit("-", 1)[0] + "-0"
        e["installed"] = {"install_status": "OK", "version": installed, "install_date": e["signature_date"]}
    entries.append(e)
with open(out, "w") as f:
    json.dump(entries, f)
