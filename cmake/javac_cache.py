#!/usr/bin/python3
"""Runs a JDK compiler command, or replays its class files from an earlier identical run.

    javac_cache.py JAVAC [ARGUMENT]...

Every build configuration compiles the same Java classes, and each compile starts a JVM for a few
files: a cold `.ci/run` paid that three times. The class files depend only on the compiler and
what it reads, so they are kept under a key made of:
  - the JDK (the resolved compiler path and the JDK's "release" file);
  - every argument but the output directory's path and the launcher's own -J options;
  - the names and bytes of the sources and @argument files, and of every file under the
    class-path and source-path entries by its relative name (so the same classes compiled in
    another build directory or checkout give the same key).
The compiler writes into a fresh directory; its files are stored, then copied into the output
directory given with -d. A run that fails stores nothing. VORNEL_JAVAC_CACHE_DIR names the store
(default ~/.cache/vornel-javac); VORNEL_JAVAC_CACHE=0 runs the compiler without it. Entries unused
for 30 days are removed.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

PATH_OPTIONS = ("-cp", "-classpath", "--class-path", "-sourcepath", "--source-path",
                "--module-path", "-p", "--module-source-path", "-processorpath",
                "--processor-path")
PRUNE_AGE_S = 30 * 24 * 3600


def hash_tree(digest, root):
    """Adds the relative names and bytes of the files under root (or root itself) to digest."""
    if os.path.isfile(root):
        with open(root, "rb") as f:
            digest.update(b"F" + f.read())
        return
    if not os.path.isdir(root):
        digest.update(b"-")
        return
    for directory, subdirs, files in os.walk(root):
        subdirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            digest.update(b"N" + os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read())


def cache_key(javac, args):
    """The key of a compile, or None when the command has no -d to replay into."""
    digest = hashlib.sha256()
    real = os.path.realpath(javac)
    digest.update(real.encode() + b"\0")
    release = os.path.join(os.path.dirname(os.path.dirname(real)), "release")
    hash_tree(digest, release)
    output = None
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-d" and i + 1 < len(args):
            output = args[i + 1]
            i += 2
            continue
        if arg.startswith("-J"):
            i += 1
            continue
        if arg in PATH_OPTIONS and i + 1 < len(args):
            digest.update(b"A" + arg.encode() + b"\0")
            for entry in args[i + 1].split(os.pathsep):
                hash_tree(digest, entry)
            i += 2
            continue
        if arg.startswith("@"):
            digest.update(b"@")
            hash_tree(digest, arg[1:])
        elif not arg.startswith("-") and os.path.isfile(arg):
            # A source by its name and bytes: the class files do not depend on its directory.
            digest.update(b"S" + os.path.basename(arg).encode() + b"\0")
            hash_tree(digest, arg)
        else:
            digest.update(b"A" + arg.encode() + b"\0")
        i += 1
    # With no class path given, the compiler searches CLASSPATH (or the working directory).
    digest.update(b"C" + os.environ.get("CLASSPATH", "").encode())
    return (digest.hexdigest(), output) if output else (None, None)


def prune(store):
    now = time.time()
    for name in os.listdir(store):
        path = os.path.join(store, name)
        try:
            if now - os.stat(path).st_mtime > PRUNE_AGE_S:
                os.unlink(path)
        except OSError:
            pass


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: javac_cache.py JAVAC [ARGUMENT]...\n")
        return 2
    javac, args = sys.argv[1], sys.argv[2:]
    if os.environ.get("VORNEL_JAVAC_CACHE", "1") == "0":
        return subprocess.call([javac] + args)
    key, output = cache_key(javac, args)
    if key is None:
        return subprocess.call([javac] + args)
    store = os.environ.get("VORNEL_JAVAC_CACHE_DIR") or os.path.join(
        os.path.expanduser("~"), ".cache", "vornel-javac")
    os.makedirs(store, exist_ok=True)
    entry = os.path.join(store, key + ".tar")
    os.makedirs(output, exist_ok=True)
    try:
        with tarfile.open(entry) as archive:
            if hasattr(tarfile, "data_filter"):
                archive.extractall(output, filter="data")
            else:
                archive.extractall(output)
        os.utime(entry)
        return 0
    except (OSError, tarfile.TarError):
        pass
    with tempfile.TemporaryDirectory(dir=store, prefix="run.") as scratch:
        classes = os.path.join(scratch, "classes")
        os.mkdir(classes)
        replaced = list(args)
        replaced[replaced.index("-d") + 1] = classes
        status = subprocess.call([javac] + replaced)
        if status != 0:
            return status
        partial = os.path.join(scratch, "entry.tar")
        with tarfile.open(partial, mode="w") as archive:
            archive.add(classes, arcname=".")
        os.replace(partial, entry)
        shutil.copytree(classes, output, dirs_exist_ok=True)
    prune(store)
    return 0


if __name__ == "__main__":
    sys.exit(main())
