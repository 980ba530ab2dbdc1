#!/usr/bin/env python3
"""make_servicing.py ROOT FILES LISTED: FILES servicing manifests (2-6 KB each) under
ROOT/servicing/Packages and a stand-in DISM listing (ROOT/wua/state.json "packages")
of the first LISTED of them. Fixed seed."""
import json
import os
import random
import sys

root, files, listed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
folder = os.path.join(root, "servicing", "Packages")
os.makedirs(folder, exist_ok=True)
os.makedirs(os.path.join(root, "wua"), exist_ok=True)
packages = []
for i in range(files):
    kb = 4000000 + i
    name = "Package_for_KB%d" % kb
    version = "10.0.%d.%d" % (rnd.randrange(20000), rnd.randrange(5000))
    filler = "".join('    <file name="f%d.dll" destinationPath="\\\\Windows\\\\System32" size="%d"/>\n'
                     % (j, rnd.randrange(1 << 20)) for j in range(rnd.randrange(20, 80)))
    text = ('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n'
            '<assembly xmlns="urn:schemas-microsoft-com:asm.v3" manifestVersion="1.0">\n'
            '  <assemblyIdentity name="%s" version="%s" language="neutral" processorArchitecture="amd64"'
            ' publicKeyToken="31bf3856ad364e35"/>\n'
            '  <package identifier="KB%d" releaseType="Security Update">\n%s  </package>\n</assembly>\n'
            % (name, version, kb, filler))
    with open(os.path.join(folder, name + ".mum"), "w") as f:
        f.write(text)
    if i < listed:
        packages.append("%s~31bf3856ad364e35~amd64~~%s" % (name, version))
with open(os.path.join(root, "wua", "state.json"), "w") as f:
    json.dump({"packages": packages}, f)
