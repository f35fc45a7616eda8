#!/usr/bin/env python3
"""Independent model of the database page cipher (hashlib MD5, RC4 written out here, AES-128-CBC
from the `openssl enc` command). Prints the key-derivation and page key/vector values pasted
into DbCodecTest.cpp and writes the reference files reference-plain.db / reference-enc.db.

    python3 make_reference.py            # vectors + reference files (in this folder)
    python3 make_reference.py dec IN OUT # decrypt an encrypted database into a plain one
"""
import hashlib, os, sqlite3, subprocess, sys

PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")

def md5(b): return hashlib.md5(b).digest()

def rc4(key, data):
    s = list(range(256)); j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255; s[i], s[j] = s[j], s[i]
    out = bytearray(); i = j = 0
    for c in data:
        i = (i + 1) & 255; j = (j + s[i]) & 255; s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 255])
    return bytes(out)

def derive(password):
    user = (password[:32] + PAD)[:32]
    d = md5(PAD)
    for _ in range(50): d = md5(d)
    owner = user
    for i in range(20): owner = rc4(bytes(b ^ i for b in d), owner)
    e = md5(user + owner)
    for _ in range(50): e = md5(e)
    return e

def page_key(k, p): return md5(k + p.to_bytes(4, "little") + b"sAlT")

def page_iv(p):
    z = p + 1; seeds = b""
    for _ in range(4):
        z = (40692 * z) % 2147483399
        seeds += z.to_bytes(4, "little")
    return md5(seeds)

def aes(k, p, data, decrypt=False):
    args = ["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", page_key(k, p).hex(), "-iv", page_iv(p).hex()]
    return subprocess.run(args + (["-d"] if decrypt else []), input=data, capture_output=True, check=True).stdout

def encrypt_page(k, p, page):
    if p != 1: return aes(k, p, page)
    head = aes(k, 1, page[:16]); rest = aes(k, 1, page[16:])
    return head[:8] + rest[:8] + page[16:24] + rest[8:]

def decrypt_page(k, p, page):
    if p != 1: return aes(k, p, page, True)
    rest = aes(k, 1, page[8:16] + page[24:], True)
    assert rest[:8] == page[16:24], "wrong key"
    return b"SQLite format 3\0" + rest

def pages(data, size): return [data[i:i + size] for i in range(0, len(data), size)]

SCHEMA = ("CREATE TABLE IF NOT EXISTS AppConfig(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS Tovi_User(userid INTEGER PRIMARY KEY, username TEXT, info TEXT, token TEXT, token_sig TEXT, logtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS DownInfo_Downing(share_fsid TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, down_dir TEXT, down_prog INTEGER, down_state TEXT, local_mtime INTEGER,path TEXT,server_filename TEXT,size BIGINT,sizestr TEXT,sizedownedstr TEXT);"
    "CREATE TABLE IF NOT EXISTS DownInfo_Downed(    down_id TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, down_dir TEXT, down_file TEXT, local_mtime INTEGER,path TEXT,server_filename TEXT,size BIGINT,sizestr TEXT);")

def main():
    key = b"QorbelTandivKresum"
    k = derive(key)
    if sys.argv[1:2] == ["dec"]:
        data = open(sys.argv[2], "rb").read(); size = data[16] * 256 + data[17] * 65536
        open(sys.argv[3], "wb").write(b"".join(decrypt_page(k, i + 1, p) for i, p in enumerate(pages(data, size))))
        return
    print("derived key", k.hex())
    for p in (1, 2):
        print(f"page {p} key", page_key(k, p).hex(), "iv", page_iv(p).hex())
    here = os.path.dirname(os.path.abspath(__file__))
    plain = os.path.join(here, "reference-plain.db")
    if os.path.exists(plain): os.remove(plain)
    db = sqlite3.connect(plain)
    db.execute("PRAGMA page_size=1024"); db.execute("PRAGMA encoding='UTF-16le'")
    db.executescript(SCHEMA)
    db.execute("INSERT INTO AppConfig VALUES('DownPath', '/home/用户/下载')")
    db.execute("INSERT INTO DownInfo_Downing VALUES('123456', 17, '2024-05-01 10:00', '/dl', 12, 'waiting', 1700000000, '/a/文件.zip', '文件.zip', 5000000000, '4.66GB', '600MB')")
    db.execute("INSERT INTO Tovi_User VALUES(7, 'alice', '{\"phone\":\"138\"}', 'tok', '', 1700000000)")
    db.commit(); db.close()
    data = open(plain, "rb").read()
    enc = b"".join(encrypt_page(k, i + 1, p) for i, p in enumerate(pages(data, 1024)))
    open(os.path.join(here, "reference-enc.db"), "wb").write(enc)
    print("pages", len(data) // 1024)

main()
