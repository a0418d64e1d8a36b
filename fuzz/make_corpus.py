#!/usr/bin/env python3
"""Remakes the seed corpora (corpus/<target>/) from the tests' own fixtures:
the string literals of the tests of each parser, and for private_key the
keys the key tests make with openssl and ssh-keygen. Run from the repository
root: fuzz/make_corpus.py. The corpora are kept in the repository; this
script only says where they came from."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

# target: (test files, prefix bytes put before each seed, at most this many seeds)
SOURCES = {
    "transfer_answers": (["src/transfer/records_test.cc", "src/transfer/api_client_test.cc",
                          "src/util/json_lenient_test.cc", "src/util/json_text_test.cc"], [b""], 60),
    "package_answers": (["src/package/api_test.cc", "src/package/token_cache_test.cc",
                         "src/script/package_details_test.cc", "src/script/package_details.cc",
                         "src/package/records_test.cc"], [b""], 60),
    "json_module": (["src/modules/json_test.cc"], [b""], 60),
    # control byte: 0 main file, 1 server file (extension json), 6 main YAML, 7 server YAML, 2 env value
    "config": (["src/config/config_test.cc", "src/config/loader_test.cc", "src/config/server_file_test.cc"],
               [b"\x00", b"\x01", b"\x06", b"\x07", b"\x02"], 80),
    "sql_dsn": (["src/modules/sql/data_source_test.cc", "src/modules/sql/sql_modules_test.cc"], [b""], 60),
    "url_path": (["src/script/url_path_test.cc"], [b""], 40),
    # first byte: the key's length (36, a UUID like the default key)
    "obfuscation": (["src/obfuscation/obfuscation_test.cc"], [b"\x24"], 40),
    "metrics_request": (["src/metrics/metrics_server_test.cc"], [b""], 30),
    "icap_answer": (["src/modules/icap_test.cc"], [b""], 40),
    # the bytes are the choices of a random record and of how its answer is written
    "record_coders": (["src/util/json_text_test.cc"], [b""], 30),
}

ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{1,2}|[0-7]{1,3}|.)', re.S)
SIMPLE = {"n": "\n", "r": "\r", "t": "\t", "0": "\0", "\\": "\\", '"': '"', "'": "'", "a": "\a", "b": "\b",
          "f": "\f", "v": "\v", "?": "?"}


def unescape(body):
    def one(m):
        e = m.group(1)
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0] in "01234567" and e != "0":
            return chr(int(e, 8) & 0xFF)
        return SIMPLE.get(e, e)
    return ESCAPE.sub(one, body)


# A literal: raw R"delim(...)delim" or a plain "..." string; adjacent ones join.
LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)


def literals(text):
    out, run, last_end = [], None, None
    for m in LITERAL.finditer(text):
        value = m.group(2) if m.group(2) is not None else unescape(m.group(3))
        if run is not None and text[last_end:m.start()].strip() == "":
            run += value
        else:
            if run is not None:
                out.append(run)
            run = value
        last_end = m.end()
    if run is not None:
        out.append(run)
    return out


def write(directory, seeds):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(directory, name), "wb") as f:
            f.write(seed)


def main():
    for target, (files, prefixes, limit) in SOURCES.items():
        found = []
        for path in files:
            if not os.path.exists(path):
                continue
            for value in literals(open(path, encoding="utf-8").read()):
                if len(value) >= 3 and value not in found:
                    found.append(value)
        if target == "json_module":  # the texts the tests decode, out of their Lua chunks
            found = [unescape(m.group(2)) for value in found
                     for m in re.finditer(r"json\.decode\((['\"])((?:[^\\]|\\.)*?)\1\)", value)]
        seeds = []
        for i, value in enumerate(found[:limit]):
            seeds.append(prefixes[i % len(prefixes)] + value.encode("utf-8", "surrogateescape"))
        write(os.path.join("fuzz/corpus", target), seeds)
        print(target, len(seeds))

    # The key tests' keys, smaller (1024 bits) to keep the seeds short.
    work = tempfile.mkdtemp()
    commands = [
        "openssl genrsa -traditional -out k 1024",
        "openssl genrsa -out k 1024",
        "ssh-keygen -q -t rsa -b 1024 -N '' -C 'site key' -f k",
        "ssh-keygen -q -t rsa -b 1024 -m PEM -N '' -f k",
        "ssh-keygen -q -t rsa -b 1024 -N 'secret words' -f k",
        "ssh-keygen -q -t ed25519 -N '' -f k",
        "openssl genrsa -traditional -aes128 -passout pass:secret -out k 1024",
        "openssl ecparam -genkey -name prime256v1 -noout -out k",
    ]
    seeds = []
    for command in commands:
        for leftover in ("k", "k.pub"):
            if os.path.exists(os.path.join(work, leftover)):
                os.remove(os.path.join(work, leftover))
        subprocess.run(command, shell=True, cwd=work, check=True, stderr=subprocess.DEVNULL)
        seeds.append(open(os.path.join(work, "k"), "rb").read())
    shutil.rmtree(work)
    write("fuzz/corpus/private_key", seeds)
    print("private_key", len(seeds))


if __name__ == "__main__":
    sys.exit(main())
