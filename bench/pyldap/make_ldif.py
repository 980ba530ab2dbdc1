#!/usr/bin/env python3
"""Writes the benchmark's directory: a suffix, three groups and N users with the
attributes of an AD user (about 600 bytes of LDIF each).
Usage: make_ldif.py N out.ldif"""
import base64
import struct
import sys

n, path = int(sys.argv[1]), sys.argv[2]
base = "dc=corp,dc=test"
with open(path, "w") as f:
    f.write(f"dn: {base}\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: corp\n\n")
    f.write(f"dn: ou=People,{base}\nobjectClass: organizationalUnit\nou: People\n\n")
    groups = [f"cn=g{i},ou=Groups,{base}" for i in range(3)]
    for i in range(n):
        sid = base64.b64encode(bytes([1, 5, 0, 0, 0, 0, 0, 5]) + struct.pack("<5I", 21, 11, 22, 33, 1000 + i)).decode()
        guid = base64.b64encode(struct.pack("<IHH", i, i & 0xFFFF, 0x4000) + bytes(range(8))).decode()
        f.write(f"dn: cn=user{i:06d},ou=People,{base}\nobjectClass: user\ncn: user{i:06d}\nsn: User {i}\n"
                f"sAMAccountName: user{i:06d}\nuserPrincipalName: user{i:06d}@corp.test\n"
                + "".join(f"memberOf: {g}\n" for g in groups)
                + f"objectSid:: {sid}\nobjectGUID:: {guid}\nwhenCreated: 2024013112{i % 60:02d}00.0Z\n"
                f"pwdLastSet: {133500000000000000 + i * 10000000}\nuserAccountControl: {512 if i % 7 else 514}\n\n")
