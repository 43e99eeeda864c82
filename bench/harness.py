#!/usr/bin/env python3
"""The benchmark behind bench/run (which builds the tools, installs what is
missing and provides the tmpfs; run that, not this).

Makes the packages once (one large file; many small files in nested
directories; a realistic mix of sizes; one huge file, left out by --quick),
then times in interleaved rounds, on a fresh copy of the encrypted package
every time:
  patch-runner    the tool
  patch-runner-signed
                  the tool built to demand signed packages (PATCH_VERIFY_KEY),
                  on the same package signed: what checking a signature costs
  in-place-floor  bench/inplace_floor.cc: each file mapped and decrypted over
                  itself, no copies; the floor the runner is measured against
  openssl-loop    bench/openssl-loop, the per-file `openssl enc -d` loop
  cp-a            `cp -a` of the same package: every byte read and written once
  patch-runner-check
                  `patch-runner --check` of the package: what judging it
                  without applying it costs; three checks of the same copy
                  (a check changes nothing), the median counting
  sha256-pass     `bench-tool sha256` over patch_data: one SHA-256 pass over
                  every file by the library the signed runner hashes with,
                  the floor of its manifest check
Every result is compared with what it must be (the plaintext, or for cp-a
and the check the package itself, for the hash pass the manifest's
digests) before its time counts. The goals: what a check spends on the
mixed package is at most 0.1x what its run (unsigned build) spends on it,
the fixed start-up (a check of a package of one file, the median of three
timed right after the check in every round, as the check is) taken out of
both; and a signed run costs at most 1.1x an unsigned one plus the hash
pass.

With --disk, the mixed package is also timed on that directory, which should
be on a real disk (bench/run makes an ext4 image on a loop device): what the
runner's fsync and syncfs calls cost. Per round, again on a fresh copy each:
  durable         patch-runner as built
  unsynced        patch-runner-nosync, the same source built with
                  PATCH_BENCH_NO_SYNC (no fsync, no syncfs), then
  sync            `sync -f` of that file system right after it, timed on
                  its own: writing the same data back once
The goal is durable / (unsynced + sync) <= 1.1.

With --arm-runner, the device's build (32-bit ARM, linked statically: the
emulator crashes dynamically linked programs that start threads) is timed
under qemu-arm on one file, in interleaved rounds:
  cipher alone    bench/cipher_alone.cc, the same build's libcrypto: the
                  file's size of memory decrypted a chunk at a time, on one
                  core (taskset), timed as a whole process the way the
                  runner is (the emulator's start, the library's set-up and
                  the cipher's first use are any decrypting program's), its
                  untimed warm-up chunk taken off again; the cipher calls'
                  own clock is shown beside
  cipher pair     two of them at once on any core, the slower one: how
                  many cores the machine had to give in that round
  runner, 1 core  patch-runner on the package, held to one core: the
                  cores it may use are what decides its threads
  runner, all cores
                  the same with every core this benchmark may use
  start-up        patch-runner on a package of its patch script alone, on
                  one core: what any run costs before it reaches the file
The goals: the runner on one core at 0.9x or more of the cipher's speed
(cipher alone / runner), and on all cores 0.85x per core of one core's
speed (1.7x with 2 cores).

Then it runs the decrypt_bench micro-benchmark and writes everything as
Markdown.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

TOOLS = ("patch-runner", "patch-runner-signed", "in-place-floor", "openssl-loop", "cp-a",
         "patch-runner-check", "sha256-pass")
# Not a contender: `patch-runner --check` of a package of one file, timed
# right after each check; the fixed start-up of a check.
START_UP = "check-start-up"
# Checks of it per round, and checks of the package (which a check leaves
# as it is, so one copy serves them all): the round takes the median of
# each, so that both terms of the check's cost are taken the same way.
START_UP_SAMPLES = 3
CHECK_SAMPLES = START_UP_SAMPLES
# The others patch-runner's time is set against, table by table.
COMPARED = ("patch-runner-signed", "in-place-floor", "openssl-loop", "cp-a")
# What a check may spend on the package over what the run it stands in
# for spends on it, on which dataset, with the fixed start-up (a check of a
# package of one file, timed right after the check) taken out of both; what a
# signed run may cost over an unsigned one plus one hash pass.
CHECK_GOAL = 0.1
CHECK_GOAL_DATASET = "mix"
SIGNED_GOAL = 1.1
# Beside patch_data: what a signed package adds; no tool writes them.
SIGNATURE_FILES = ("manifest", "manifest.sig")
# Beside patch_data: the mark a run leaves once the script has exited 0.
APPLIED_MARK = ".patch-applied"
DATASETS = ("large", "small", "mix", "huge")
# The ARM case: what the runner on one emulated core may take over the
# cipher alone, and what every core must gain per core.
ARM_CIPHER_GOAL = 0.9
ARM_CORE_GOAL = 0.85
ARM_STEPS = ("cipher", "cipher-pair", "runner-1", "runner-all", "start-up")
ARM_CHUNK = 256 * 1024  # cipher-alone's chunk, one of which it decrypts untimed first
# The disk case: which dataset, its steps, and what the durable run may cost
# over the unsynced one plus one sync.
DISK_DATASET = "mix"
DISK_STEPS = ("durable", "unsynced")
DISK_GOAL = 1.1
# The climbing-links case: a chain of directories as deep as a link target
# can climb and come down again, with links at its bottom that do both;
# what the run with the most links may take.
LINK_DEPTH = 1365
LINK_CLIMB = 682
LINK_COUNTS = (0, 2, 4)
LINK_GOAL_S = 1.0
# patch-install's listing check: an archive of this many entries, half of
# them symbolic links, judged within the goal (wall time).
ARCHIVE_ENTRIES = 50000
ARCHIVE_QUICK_ENTRIES = 5000
ARCHIVE_GOAL_S = 5.0
MIB = 1 << 20
MB = 1e6
PATCH_SCRIPT = b"#!/bin/sh\n# Benchmark package: nothing to patch.\nexit 0\n"
FILE_MODES = ((0o644, 80), (0o755, 10), (0o600, 5), (0o640, 5))

FULL = dict(datasets="large,small,mix,huge", large_mib=256.0, huge_mib=1024.0, small_files=20000, small_dirs=200, small_min_kib=1, small_max_kib=8,
            mix_files=300, mix_mib=80.0, mix_dirs=24, runs=5, min_runs=1, budget=240.0,
            micro_min_time=0.5, micro_repetitions=3, arm_mib=64.0, arm_runs=3)
# The huge dataset is not one of --quick's; asked for by name it keeps its
# full size, since its point is the size.
QUICK = dict(datasets="large,small,mix", large_mib=4.0, huge_mib=1024.0, small_files=100, small_dirs=10, small_min_kib=1, small_max_kib=8,
             mix_files=20, mix_mib=4.0, mix_dirs=5, runs=2, min_runs=2, budget=10.0,
             micro_min_time=0.01, micro_repetitions=1, arm_mib=8.0, arm_runs=1)
# Sizes of the micro-benchmark kept by --quick (the rest take seconds each).
QUICK_MICRO_FILTER = "/(16|64|512|4096|32768)/"


def parse_args():
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="tiny datasets, 2 rounds, short micro-benchmark (a smoke test; "
                        "writes bench/results/quick.md unless --out is given)")
    p.add_argument("--large-mib", type=float, help="size of the large file in MiB (256)")
    p.add_argument("--huge-mib", type=float, help="size of the huge file in MiB (1024)")
    p.add_argument("--small-files", type=int, help="number of small files (20000)")
    p.add_argument("--small-dirs", type=int, help="nested directories they spread over (200)")
    p.add_argument("--small-min-kib", type=int, help="smallest small file in KiB (1)")
    p.add_argument("--small-max-kib", type=int, help="largest small file in KiB (8)")
    p.add_argument("--mix-files", type=int, help="files of the mixed package (300)")
    p.add_argument("--mix-mib", type=float, help="their total size in MiB (80)")
    p.add_argument("--mix-dirs", type=int, help="nested directories of the mixed package (24)")
    p.add_argument("--datasets",
                   help="which datasets to run, comma-separated (large,small,mix,huge; "
                        "--quick: large,small,mix)")
    p.add_argument("--tools",
                   help="which tools to time, comma-separated (all: " + ",".join(TOOLS) + "); "
                        "the others show as '-'")
    p.add_argument("--runs", type=int, help="rounds per dataset; each round runs every tool once (5)")
    p.add_argument("--min-runs", type=int, help="runs every tool gets whatever the budget (1)")
    p.add_argument("--budget", type=float,
                   help="seconds a tool may spend on one dataset before it sits out the "
                        "remaining rounds, once it has its --min-runs (240)")
    p.add_argument("--seed", type=int, default=1, help="seed of the dataset contents (1)")
    p.add_argument("--micro-min-time", type=float, help="seconds per micro-benchmark case (0.5)")
    p.add_argument("--micro-repetitions", type=int,
                   help="repetitions of each micro-benchmark case; the median is reported (3)")
    p.add_argument("--no-micro", action="store_true", help="skip the micro-benchmark")
    p.add_argument("--arm-mib", type=float, help="size of the file of the ARM case in MiB (64; --quick: 8)")
    p.add_argument("--arm-runs", type=int, help="rounds of the ARM case (3; --quick: 1)")
    p.add_argument("--archive-entries", type=int,
                   help=f"entries of patch-install's archive case ({ARCHIVE_ENTRIES}; --quick: {ARCHIVE_QUICK_ENTRIES})")
    p.add_argument("--out", help="Markdown result file (bench/results/latest.md)")
    # Set by bench/run.
    p.add_argument("--work", required=True, help=argparse.SUPPRESS)
    p.add_argument("--runner", required=True, help=argparse.SUPPRESS)
    p.add_argument("--runner-note", default="", help=argparse.SUPPRESS)
    p.add_argument("--bench-tool", required=True, help=argparse.SUPPRESS)
    p.add_argument("--bench-measure", required=True, help=argparse.SUPPRESS)
    p.add_argument("--floor", required=True, help=argparse.SUPPRESS)
    p.add_argument("--signed-runner", required=True, help=argparse.SUPPRESS)
    p.add_argument("--sign-key", required=True, help=argparse.SUPPRESS)
    p.add_argument("--micro", help=argparse.SUPPRESS)
    p.add_argument("--disk", help=argparse.SUPPRESS)
    p.add_argument("--disk-image", help=argparse.SUPPRESS)
    p.add_argument("--disk-note", default="", help=argparse.SUPPRESS)
    p.add_argument("--nosync-runner", help=argparse.SUPPRESS)
    p.add_argument("--arm-runner", help=argparse.SUPPRESS)
    p.add_argument("--arm-cipher", help=argparse.SUPPRESS)
    p.add_argument("--arm-emulator", default="", help=argparse.SUPPRESS)
    p.add_argument("--arm-note", default="", help=argparse.SUPPRESS)
    p.add_argument("--key-file", required=True, help=argparse.SUPPRESS)
    p.add_argument("--install", help=argparse.SUPPRESS)
    p.add_argument("--command-line", default="", help=argparse.SUPPRESS)
    a = p.parse_args()
    defaults = QUICK if a.quick else FULL
    for k, v in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    here = os.path.dirname(os.path.abspath(__file__))
    if a.out is None:
        a.out = os.path.join(here, "results", "quick.md" if a.quick else "latest.md")
    a.loop = os.path.join(here, "openssl-loop")
    a.repo = os.path.dirname(here)
    a.datasets = [d for d in a.datasets.split(",") if d]
    a.tools = [t for t in (a.tools or ",".join(TOOLS)).split(",") if t]
    if not a.tools:
        p.error("--tools names none")
    for t in a.tools:
        if t not in TOOLS:
            p.error(f"unknown tool '{t}' ({', '.join(TOOLS)})")
    for d in a.datasets:
        if d not in DATASETS:
            p.error(f"unknown dataset '{d}' ({', '.join(DATASETS)})")
    if a.small_min_kib < 0 or a.small_max_kib < a.small_min_kib:
        p.error("need 0 <= --small-min-kib <= --small-max-kib")
    if a.runs < 1 or a.min_runs < 1:
        p.error("--runs and --min-runs must be at least 1")
    if a.disk and not a.nosync_runner:
        p.error("--disk needs --nosync-runner")
    if a.arm_runner and not a.arm_cipher:
        p.error("--arm-runner needs --arm-cipher")
    if a.archive_entries is None:
        a.archive_entries = ARCHIVE_QUICK_ENTRIES if a.quick else ARCHIVE_ENTRIES
    if a.archive_entries < 4:
        p.error("--archive-entries must be at least 4")
    if a.arm_mib <= 0 or a.arm_runs < 1:
        p.error("--arm-mib must be positive and --arm-runs at least 1")
    return a


def log(msg):
    print(msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ---------------------------------------------------------------- datasets

class Dataset:
    def __init__(self, name, title, work):
        self.name = name
        self.title = title
        self.plain = os.path.join(work, "plain", name)
        self.enc = os.path.join(work, "enc", name)
        self.files = 0
        self.plain_bytes = 0
        self.enc_bytes = 0
        self.spread = ""
        # Path under patch_data -> SHA-256 hex, as the manifest has it.
        self.digests = {}


def nested_dirs(rng, count, prefix):
    """`count` directories, each under a random earlier one (or the top):
    a tree of uneven depth, like real packages."""
    dirs = [""]
    for i in range(count):
        parent = rng.choice(dirs)
        name = f"{prefix}{i:03d}"
        dirs.append(os.path.join(parent, name) if parent else name)
    return dirs


def write_random(path, size, rng, mode):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 16 * MIB)
            f.write(rng.randbytes(n))
            left -= n
    os.chmod(path, mode)


def pick_mode(rng):
    return rng.choices([m for m, _ in FILE_MODES], [w for _, w in FILE_MODES])[0]


def lognormal_sizes(rng, count, total):
    """`count` sizes with a log-normal spread (median about 1/5 of the mean:
    many small files, a few large ones) scaled to `total` bytes."""
    raw = [rng.lognormvariate(math.log(16384), 2.0) for _ in range(count)]
    scale = total / sum(raw)
    sizes = [int(r * scale) for r in raw]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)
    return sizes


def make_plain(ds, a, rng):
    """The package `ds` in plaintext: a list of (relative path, size, mode)."""
    data = os.path.join(ds.plain, "patch_data")
    os.makedirs(data)
    entries = []
    if ds.name in ("large", "huge"):
        mib = a.large_mib if ds.name == "large" else a.huge_mib
        entries.append(("image.bin", int(mib * MIB), 0o644))
    elif ds.name == "small":
        dirs = nested_dirs(rng, a.small_dirs, "d")
        for d in dirs[1:]:
            os.makedirs(os.path.join(data, d), exist_ok=True)
        lo, hi = a.small_min_kib * 1024, a.small_max_kib * 1024
        for i in range(a.small_files):
            entries.append((os.path.join(rng.choice(dirs), f"f{i:05d}.dat"), rng.randint(lo, hi),
                            pick_mode(rng)))
    else:
        dirs = nested_dirs(rng, a.mix_dirs, "m")
        for d in dirs[1:]:
            os.makedirs(os.path.join(data, d), exist_ok=True)
        sizes = lognormal_sizes(rng, a.mix_files, int(a.mix_mib * MIB))
        for i, size in enumerate(sizes):
            entries.append((os.path.join(rng.choice(dirs), f"file{i:03d}.bin"), size, pick_mode(rng)))
    for rel, size, mode in entries:
        write_random(os.path.join(data, rel), size, rng, mode)
    script = os.path.join(data, "patch")
    with open(script, "wb") as f:
        f.write(PATCH_SCRIPT)
    os.chmod(script, 0o755)
    entries.append(("patch", len(PATCH_SCRIPT), 0o755))
    return entries


def files_equal(p, q):
    if os.path.getsize(p) != os.path.getsize(q):
        return False
    with open(p, "rb") as f, open(q, "rb") as g:
        while True:
            x = f.read(MIB)
            if x != g.read(MIB):
                return False
            if not x:
                return True


def cross_check(ds, entries, a, key_hex, rng):
    """Compares some of bench-tool's ciphertexts with what the `openssl enc`
    command line makes of the same plaintext, so the datasets do not rest
    on our own code alone (the openssl loop checks every file each round)."""
    picks = {"patch", max(entries, key=lambda e: e[1])[0]}
    picks.update(e[0] for e in rng.sample(entries, min(8, len(entries))))
    out = os.path.join(a.work, "crosscheck.bin")
    for rel in sorted(picks):
        src = os.path.join(ds.plain, "patch_data", rel)
        run(["openssl", "enc", "-aes-256-cbc", "-K", key_hex[0], "-iv", key_hex[1], "-in", src,
             "-out", out])
        if not files_equal(out, os.path.join(ds.enc, "patch_data", rel)):
            sys.exit(f"bench: {ds.name}/{rel}: bench-tool and openssl enc disagree")
    os.unlink(out)
    return len(picks)


def tree_size(root):
    files = total = 0
    for d, _, names in os.walk(root):
        for n in names:
            files += 1
            total += os.path.getsize(os.path.join(d, n))
    return files, total


def escape_field(raw):
    """As the manifest writes a name: every byte below 0x21 or above 0x7e and
    the backslash as \\xHH."""
    return "".join(chr(b) if 0x20 < b < 0x7f and b != 0x5c else f"\\x{b:02x}" for b in raw)


def sign_package(pkg, key, key_hex):
    """Writes the manifest of pkg/patch_data and signs it with the openssl
    command line: a producer of its own, beside the packer's. Returns the
    digest of every file by its path under patch_data."""
    lines = []
    digests = {}
    stack = [b""]
    top = os.fsencode(os.path.join(pkg, "patch_data"))
    while stack:
        rel = stack.pop()
        for name in os.listdir(os.path.join(top, rel) if rel else top):
            r = rel + b"/" + name if rel else name
            full = os.path.join(top, r)
            st = os.lstat(full)
            mode = st.st_mode & 0o7777
            if os.path.islink(full):
                lines.append((r, f"link {escape_field(r)} {escape_field(os.readlink(full))}"))
            elif os.path.isdir(full):
                lines.append((r, f"dir {escape_field(r)} {mode:04o}"))
                stack.append(r)
            else:
                h = hashlib.sha256()
                with open(full, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                lines.append((r, f"file {escape_field(r)} {mode:04o} {st.st_size} {h.hexdigest()}"))
                digests[os.fsdecode(r)] = h.hexdigest()
    # Named as the packer names a package; the key id is the first 8 bytes
    # of SHA-256 over the key and the IV.
    key_id = hashlib.sha256(bytes.fromhex(key_hex[0]) + bytes.fromhex(key_hex[1])).hexdigest()[:16]
    head = f"patch-manifest 2\nname bench\nversion 1\nkey {key_id}\n"
    text = head + "".join(line + "\n" for _, line in sorted(lines))
    manifest = os.path.join(pkg, "manifest")
    with open(manifest, "w") as f:
        f.write(text)
    run(["openssl", "dgst", "-sha256", "-sign", key, "-out", os.path.join(pkg, "manifest.sig"), manifest])
    return digests


def make_datasets(a, key_hex):
    titles = {
        "large": f"one file of {a.large_mib:g} MiB",
        "huge": f"one file of {a.huge_mib:g} MiB",
        "small": f"{a.small_files} files of {a.small_min_kib} to {a.small_max_kib} KiB in "
                 f"{a.small_dirs} nested directories",
        "mix": f"{a.mix_files} files, log-normal sizes, {a.mix_mib:g} MiB in {a.mix_dirs} "
               f"nested directories",
    }
    sets = []
    for i, name in enumerate(a.datasets):
        ds = Dataset(name, titles[name], a.work)
        rng = random.Random(a.seed * 1000 + i)
        t = time.monotonic()
        entries = make_plain(ds, a, rng)
        os.makedirs(os.path.dirname(ds.enc), exist_ok=True)
        run([a.bench_tool, "encrypt-tree", a.key_file, ds.plain, ds.enc])
        checked = cross_check(ds, entries, a, key_hex, rng)
        ds.digests = sign_package(ds.enc, a.sign_key, key_hex)
        sizes = sorted(e[1] for e in entries if e[0] != "patch")
        ds.spread = (f"file sizes: smallest {fmt_size(sizes[0])}, median "
                     f"{fmt_size(int(statistics.median(sizes)))}, largest {fmt_size(sizes[-1])}")
        ds.files, ds.plain_bytes = tree_size(ds.plain)
        _, ds.enc_bytes = tree_size(ds.enc)
        log(f"dataset {name}: {ds.title} + patch script, {ds.files} files, "
            f"{ds.enc_bytes / MB:.1f} MB encrypted ({checked} checked against openssl enc), "
            f"made in {time.monotonic() - t:.1f} s")
        sets.append(ds)
    return sets


# ---------------------------------------------------------------- runs

def describe_tree(root):
    """Relative path -> (kind, permission bits, path) for everything under root."""
    out = {}
    stack = [""]
    while stack:
        rel = stack.pop()
        with os.scandir(os.path.join(root, rel)) as it:
            for e in it:
                r = os.path.join(rel, e.name)
                st = e.stat(follow_symlinks=False)
                if e.is_dir(follow_symlinks=False):
                    out[r] = ("dir", st.st_mode & 0o7777, e.path)
                    stack.append(r)
                elif e.is_file(follow_symlinks=False):
                    out[r] = ("file", st.st_mode & 0o7777, e.path)
                else:
                    out[r] = ("other", st.st_mode & 0o7777, e.path)
    return out


def tree_difference(got, want):
    """None when the trees hold the same entries, modes and bytes; else the
    first difference found."""
    if not os.path.isdir(got):
        return f"{got} is missing"
    g, w = describe_tree(got), describe_tree(want)
    for rel in sorted(set(g) | set(w)):
        if (rel in SIGNATURE_FILES or rel == APPLIED_MARK) and rel not in w:
            continue
        if rel not in g:
            return f"{rel} is missing"
        if rel not in w:
            return f"{rel} should not be there"
        (gk, gm, gp), (wk, wm, wp) = g[rel], w[rel]
        if gk != wk:
            return f"{rel} is a {gk}, not a {wk}"
        if gm != wm:
            return f"{rel} has mode {gm:04o}, not {wm:04o}"
        if gk == "file" and not files_equal(gp, wp):
            return f"{rel} has the wrong contents"
    return None


class Runner:
    def __init__(self, a, key_hex):
        self.a = a
        self.dir = os.path.join(a.work, "run")
        self.pkg = os.path.join(self.dir, "pkg")
        self.copy = os.path.join(self.dir, "copy")
        self.logs = os.path.join(a.work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.env = dict(os.environ, PATCH_KEY_HEX=key_hex[0], PATCH_IV_HEX=key_hex[1])
        self.serial = 0

    def measure(self, cmd, env=None):
        """(wall s, user s, sys s, peak KiB, exit status, log file) of cmd."""
        self.serial += 1
        logf = os.path.join(self.logs, f"{self.serial:05d}.log")
        out = subprocess.run([self.a.bench_measure, logf] + cmd, check=True,
                             stdout=subprocess.PIPE, env=env, text=True).stdout.split()
        return float(out[0]), float(out[1]), float(out[2]), int(out[3]), int(out[4]), logf

    def once(self, ds, tool):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        # Not timed: every run starts from the encrypted package.
        run(["cp", "-a", ds.enc, self.pkg])
        if tool == "patch-runner":
            cmd, env, got, want = [self.a.runner, self.pkg], None, self.pkg, ds.plain
        elif tool == "patch-runner-signed":
            cmd, env, got, want = [self.a.signed_runner, self.pkg], None, self.pkg, ds.plain
        elif tool == "in-place-floor":
            cmd, env, got, want = [self.a.floor, self.a.key_file, self.pkg], None, self.pkg, ds.plain
        elif tool == "openssl-loop":
            cmd, env, got, want = ["bash", self.a.loop, self.pkg], self.env, self.pkg, ds.plain
        elif tool == "patch-runner-check":
            # The check's result is its verdict and a package it left alone.
            cmd, env, got, want = [self.a.runner, "--check", self.pkg], None, self.pkg, ds.enc
        elif tool == "sha256-pass":
            cmd, env, got, want = [self.a.bench_tool, "sha256", os.path.join(self.pkg, "patch_data")], None, None, None
        else:
            cmd, env, got, want = ["cp", "-a", self.pkg, self.copy], None, self.copy, ds.enc
        wall, user, sys_, kib, status, logf = self.measure(cmd, env)
        if tool == "patch-runner-check" and status == 0 and self.check_verdict(logf) is None:
            samples = [(wall, user, sys_, kib, status, logf)]
            for _ in range(CHECK_SAMPLES - 1):
                samples.append(self.measure(cmd, env))
                if samples[-1][4] != 0 or self.check_verdict(samples[-1][5]) is not None:
                    break
            wrong = [m for m in samples if m[4] != 0 or self.check_verdict(m[5]) is not None]
            wall, user, sys_, kib, status, logf = wrong[0] if wrong else sorted(samples)[len(samples) // 2]
        if status != 0:
            why = f"exit status {status}"
        elif tool == "patch-runner-check":
            # The package is compared once, after the last check.
            why = self.check_verdict(logf) or tree_difference(got, want)
        elif tool == "sha256-pass":
            why = self.digest_difference(logf, ds.digests)
        else:
            why = tree_difference(got, want)
        if why is not None:
            # The scratch space goes at exit: keep the end of the output here.
            with open(logf, errors="replace") as f:
                tail = f.read()[-300:].strip()
            if tail:
                why += f" (output ends: {tail!r})"
        shutil.rmtree(self.dir, ignore_errors=True)
        return dict(wall=wall, cpu=user + sys_, user=user, sys=sys_, rss=kib / 1024.0, why=why)

    def check_verdict(self, logf):
        """None when the check said the package would apply and nothing else."""
        with open(logf, errors="replace") as f:
            out = f.read()
        want = f"{self.pkg}: would apply\n"
        return None if out == want else f"printed {out[-300:]!r}, not {want!r}"

    def check_start_up(self, one_file):
        """`patch-runner --check` of a package of one file (its patch
        script): what any check costs before it reaches the package. The
        median of START_UP_SAMPLES checks: one sample of a few milliseconds
        varies by as much as the part of a check it is taken from."""
        recs = []
        for _ in range(START_UP_SAMPLES):
            shutil.rmtree(self.dir, ignore_errors=True)
            os.makedirs(self.dir)
            run(["cp", "-a", one_file, self.pkg])
            wall, user, sys_, kib, status, logf = self.measure([self.a.runner, "--check", self.pkg])
            why = f"exit status {status}" if status != 0 else self.check_verdict(logf)
            why = why or tree_difference(self.pkg, one_file)
            shutil.rmtree(self.dir, ignore_errors=True)
            recs.append(dict(wall=wall, cpu=user + sys_, user=user, sys=sys_, rss=kib / 1024.0, why=why))
        wrong = [r for r in recs if r["why"] is not None]
        if wrong:
            return wrong[0]
        return sorted(recs, key=lambda r: r["wall"])[len(recs) // 2]

    @staticmethod
    def digest_difference(logf, digests):
        """None when the hash pass printed the manifest's digest of every
        file and nothing more."""
        got = {}
        with open(logf, errors="replace") as f:
            for line in f:
                hexd, _, rel = line.rstrip("\n").partition(" ")
                got[rel] = hexd
        for rel in sorted(set(got) | set(digests)):
            if rel not in got:
                return f"{rel} was not hashed"
            if rel not in digests:
                return f"printed {rel!r}, which is no file of the package"
            if got[rel] != digests[rel]:
                return f"{rel}: digest {got[rel]}, not {digests[rel]}"
        return None

    def floor_rss(self):
        """Peak memory of /bin/true measured the same way: the smallest
        figure this method can show."""
        return self.measure(["/bin/true"])[3] / 1024.0


def bench_dataset(ds, a, runner, one_file):
    # Per tool: list of (round, record); START_UP: the check of a package of
    # one file, in each round the check ran.
    results = {t: [] for t in TOOLS + (START_UP,)}
    spent = {t: 0.0 for t in TOOLS}
    tools = [t for t in TOOLS if t in a.tools]
    for r in range(a.runs):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            if len(results[tool]) >= a.min_runs and spent[tool] >= a.budget:
                continue
            rec = runner.once(ds, tool)
            spent[tool] += rec["wall"]
            results[tool].append((r, rec))
            state = "ok" if rec["why"] is None else "WRONG: " + rec["why"]
            log(f"  {ds.name} round {r + 1}/{a.runs} {tool:18s} {fmt_time(rec['wall']):>9s} "
                f"cpu {fmt_time(rec['cpu']):>9s} peak {rec['rss']:7.1f} MiB  {state}")
            if tool != "patch-runner-check":
                continue
            # Right after the check, so that both meet the machine as the
            # tool before them left it.
            rec = runner.check_start_up(one_file)
            results[START_UP].append((r, rec))
            state = "ok" if rec["why"] is None else "WRONG: " + rec["why"]
            log(f"  {ds.name} round {r + 1}/{a.runs} {'check of one file':18s} {fmt_time(rec['wall']):>9s} "
                f"cpu {fmt_time(rec['cpu']):>9s} peak {rec['rss']:7.1f} MiB  {state}")
    return results


def make_one_file_package(a, key_hex):
    """A package of nothing but its patch script, encrypted by the openssl
    command line: what a check costs before it reaches a package."""
    pkg = os.path.join(a.work, "one-file")
    shutil.rmtree(pkg, ignore_errors=True)
    data = os.path.join(pkg, "patch_data")
    os.makedirs(data)
    script = os.path.join(data, "patch")
    run(["openssl", "enc", "-aes-256-cbc", "-K", key_hex[0], "-iv", key_hex[1], "-out", script],
        input=PATCH_SCRIPT)
    os.chmod(script, 0o755)
    return pkg


def make_link_tree(a, links):
    """A package of one chain of LINK_DEPTH directories with a small file at
    the bottom and `links` links beside it, each climbing LINK_CLIMB levels
    with ../ and down again to that file (its target as long as a link's
    may be): every .. of every link is one step of the resolver."""
    ds = Dataset(f"links-{links}", f"{LINK_DEPTH} nested directories, {links} climbing links", a.work)
    for root in (ds.plain, ds.enc):
        shutil.rmtree(root, ignore_errors=True)
    bottom = os.path.join(*(["d"] * LINK_DEPTH))
    data = os.path.join(ds.plain, "patch_data")
    os.makedirs(os.path.join(data, bottom))
    with open(os.path.join(data, "patch"), "wb") as f:
        f.write(PATCH_SCRIPT)
    os.chmod(os.path.join(data, "patch"), 0o755)
    with open(os.path.join(data, bottom, "f"), "wb") as f:
        f.write(b"at the bottom\n")
    os.makedirs(os.path.dirname(ds.enc), exist_ok=True)
    run([a.bench_tool, "encrypt-tree", a.key_file, ds.plain, ds.enc])
    target = "../" * LINK_CLIMB + "d/" * LINK_CLIMB + "f"
    for root in (ds.plain, ds.enc):
        for i in range(links):
            os.symlink(target, os.path.join(root, "patch_data", bottom, f"link{i}"))
    return ds


def bench_links(a, runner):
    """The run and the check of each link tree, a few rounds each; lines for
    the results page and whether every run was right."""
    rounds = 1 if a.quick else 3
    lines = ["## Links that climb",
             "",
             f"A chain of {LINK_DEPTH} directories, with links at its bottom that climb "
             f"{LINK_CLIMB} levels with `../` and come down again to a file there; medians of "
             f"{rounds} run{'s' if rounds != 1 else ''}. Goal: the run with "
             f"{LINK_COUNTS[-1]} links within {LINK_GOAL_S:g} s of CPU time (user + system: "
             f"what the resolver costs, whatever else the machine does).",
             "",
             "| Links | patch-runner, wall | patch-runner --check, wall | CPU of the run | |",
             "|---|---|---|---|---|"]
    failed = False
    for links in LINK_COUNTS:
        ds = make_link_tree(a, links)
        walls = {"patch-runner": [], "patch-runner-check": []}
        cpus = []
        for r in range(rounds):
            for tool in walls:
                rec = runner.once(ds, tool)
                state = "ok" if rec["why"] is None else "WRONG: " + rec["why"]
                log(f"  {ds.name} round {r + 1}/{rounds} {tool:18s} {fmt_time(rec['wall']):>9s} "
                    f"cpu {fmt_time(rec['cpu']):>9s}  {state}")
                failed |= rec["why"] is not None
                walls[tool].append(rec["wall"])
                if tool == "patch-runner":
                    cpus.append(rec["cpu"])
        run_cpu = statistics.median(cpus)
        met = ("met" if run_cpu <= LINK_GOAL_S else "not met") if links == LINK_COUNTS[-1] else ""
        run_wall = statistics.median(walls["patch-runner"])
        lines.append(f"| {links} | {fmt_time(run_wall)} | {fmt_time(statistics.median(walls['patch-runner-check']))} "
                     f"| {fmt_time(run_cpu)} | {met} |")
        shutil.rmtree(ds.plain, ignore_errors=True)
        shutil.rmtree(ds.enc, ignore_errors=True)
    return lines + [""], failed


def make_link_archive(a, entries):
    """An archive of `entries` entries below patch_data, half of them
    regular files and half symbolic links to them, in directories of 200,
    with a FIFO as its last entry: patch-install reads the whole listing
    and refuses it there, so that what is timed is the listing and its
    check, not the unpacking. Written by python's tarfile."""
    path = os.path.join(a.work, f"links-{entries}.tar")
    pairs = (entries - 2) // 2
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as t:
        def add(name, kind, link=""):
            i = tarfile.TarInfo(name)
            i.type = kind
            i.linkname = link
            i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            t.addfile(i)
        add("patch_data", tarfile.DIRTYPE)
        made = 1
        for n in range(pairs):
            d = f"patch_data/d{n // 100:04d}"
            if n % 100 == 0:
                add(d, tarfile.DIRTYPE)
                made += 1
            add(f"{d}/f{n % 100:03d}", tarfile.REGTYPE)
            add(f"{d}/l{n % 100:03d}", tarfile.SYMTYPE, f"f{n % 100:03d}")
            made += 2
        add("patch_data/zz-fifo", tarfile.FIFOTYPE)
        made += 1
    return path, made, pairs


def bench_archive_check(a):
    """patch-install on an archive of many entries, half of them links,
    under dash with GNU tar and mawk and under busybox ash with busybox's
    applets: lines for the results page and whether every run was right."""
    if not a.install:
        return [], False
    entries = a.archive_entries
    archive, made, links = make_link_archive(a, entries)
    rounds = 1 if a.quick else 3
    lines = ["## patch-install: the archive's listing",
             "",
             f"`patch-install ARCHIVE` on an archive of {made} entries below `patch_data`, {links} of "
             f"them symbolic links, whose last entry is a FIFO: the archive is copied into the stage, "
             f"listed twice (`tar -t`, `tar -tv`) and judged to its end, then refused, nothing "
             f"unpacked. Median wall time of {rounds} run{'s' if rounds != 1 else ''}. Goal: "
             f"{ARCHIVE_ENTRIES} entries, half of them links, within {ARCHIVE_GOAL_S:g} s.",
             "",
             "| Shell, tar and awk | Entries | Wall | |",
             "|---|---|---|---|"]
    shells = [("dash, GNU tar, " + os.path.basename(os.path.realpath(shutil.which("awk") or "awk")),
               ["dash"], None)]
    busybox = shutil.which("busybox")
    if busybox:
        applets = os.path.join(a.work, "busybox-applets")
        shutil.rmtree(applets, ignore_errors=True)
        os.makedirs(applets)
        for name in ("ls", "dirname", "mkdir", "rm", "tar", "id", "touch", "awk", "cat"):
            os.symlink(busybox, os.path.join(applets, name))
        shells.append(("busybox ash, its tar and awk", [busybox, "ash"], applets))
    failed = False
    want = f"patch-install: refusing {archive}: entry patch_data/zz-fifo is a FIFO\n"
    for title, argv, path in shells:
        if not shutil.which(argv[0]):
            lines.append(f"| {title} | | left out: {argv[0]} is not installed | |")
            continue
        walls = []
        for r in range(rounds):
            stage = os.path.join(a.work, "install-stage")
            shutil.rmtree(stage, ignore_errors=True)
            env = dict(os.environ, PATCH_RUNNER=a.runner, PATCH_STAGE_DIR=stage)
            if path:
                env["PATH"] = path
            start = time.monotonic()
            p = subprocess.run(argv + [a.install, archive], env=env, stderr=subprocess.PIPE, text=True)
            wall = time.monotonic() - start
            why = None
            if p.returncode != 3 or p.stderr != want:
                why = f"exit status {p.returncode}, {p.stderr[-300:]!r}"
            elif os.listdir(stage):
                why = f"the stage holds {sorted(os.listdir(stage))}"
            failed |= why is not None
            log(f"  archive of {made} entries round {r + 1}/{rounds} {title:32s} {fmt_time(wall):>9s}  "
                f"{'ok' if why is None else 'WRONG: ' + why}")
            if why is None:
                walls.append(wall)
        if walls:
            wall = statistics.median(walls)
            met = ("met" if wall <= ARCHIVE_GOAL_S else "not met") if made >= ARCHIVE_ENTRIES else ""
            lines.append(f"| {title} | {made} | {fmt_time(wall)} | {met} |")
        else:
            lines.append(f"| {title} | {made} | wrong (see the log) | |")
    os.unlink(archive)
    return lines + [""], failed


class DiskCase:
    """The mixed package on a real disk: patch-runner as built against the
    build without syncs followed by one sync of the file system."""

    def __init__(self, a, runner):
        self.a = a
        self.runner = runner
        self.dir = os.path.join(a.disk, "run")
        self.pkg = os.path.join(self.dir, "pkg")

    def settle(self):
        """Writes back what the copy or the removal before left dirty, so
        that a timed step writes only its own run's data."""
        run(["sync", "-f", self.a.disk])

    def once(self, ds, step):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        # Not timed, as on the tmpfs.
        run(["cp", "-a", ds.enc, self.pkg])
        self.settle()
        rec = dict(wall=0.0, sync=0.0, why=None)
        runner = self.a.runner if step == "durable" else self.a.nosync_runner
        rec["wall"], _, _, _, status, logf = self.runner.measure([runner, self.pkg])
        if status == 0 and step == "unsynced":
            rec["sync"], _, _, _, status, logf = self.runner.measure(["sync", "-f", self.pkg])
        rec["why"] = f"exit status {status}" if status != 0 else tree_difference(self.pkg, ds.plain)
        if rec["why"] is not None:
            with open(logf, errors="replace") as f:
                tail = f.read()[-300:].strip()
            if tail:
                rec["why"] += f" (output ends: {tail!r})"
        shutil.rmtree(self.dir, ignore_errors=True)
        self.settle()
        return rec


def bench_disk(ds, a, runner):
    case = DiskCase(a, runner)
    results = {s: [] for s in DISK_STEPS}
    for r in range(a.runs):
        order = DISK_STEPS[r % len(DISK_STEPS):] + DISK_STEPS[:r % len(DISK_STEPS)]
        for step in order:
            rec = case.once(ds, step)
            results[step].append((r, rec))
            state = "ok" if rec["why"] is None else "WRONG: " + rec["why"]
            sync = f" + sync {fmt_time(rec['sync'])}" if step == "unsynced" else ""
            log(f"  {ds.name} on disk round {r + 1}/{a.runs} {step:9s} {fmt_time(rec['wall']):>9s}{sync}  {state}")
    return results


# ---------------------------------------------------------------- report

def fmt_time(s):
    if s >= 100:
        return f"{s:.0f} s"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 0.1:
        return f"{s * 1e3:.0f} ms"
    if s >= 0.01:
        return f"{s * 1e3:.1f} ms"
    return f"{s * 1e3:.2f} ms"


def fmt_ratio(x):
    return f"{x:.3g}"


def fmt_rate(x):
    return f"{x:.3g}" if x < 1000 else f"{x:.0f}"


def good(recs):
    return [rec for _, rec in recs if rec["why"] is None]


def round_ratios(results, other, key, tool="patch-runner"):
    """tool's figure over other's, per round both ran right: (rounds, ratios)."""
    mine = {r: rec for r, rec in results[tool] if rec["why"] is None}
    theirs = {r: rec for r, rec in results[other] if rec["why"] is None}
    rounds = sorted(set(mine) & set(theirs))
    return len(rounds), [mine[r][key] / theirs[r][key] for r in rounds if theirs[r][key] > 0]


def check_ratios(results, key="wall"):
    """The check's figure over the unsigned run's, per round: (rounds, ratios)."""
    return round_ratios(results, "patch-runner", key, "patch-runner-check")


def net_check_ratios(results, key="wall"):
    """What the check spends on the package over what the run spends on it,
    per round: both less the check of a package of one file in that round.
    (rounds, ratios)."""
    by = {t: {r: rec for r, rec in results[t] if rec["why"] is None}
          for t in ("patch-runner", "patch-runner-check", START_UP)}
    rounds = sorted(set(by["patch-runner"]) & set(by["patch-runner-check"]) & set(by[START_UP]))
    q = []
    for r in rounds:
        fixed = by[START_UP][r][key]
        run_part = by["patch-runner"][r][key] - fixed
        if run_part > 0:
            q.append(max(0.0, by["patch-runner-check"][r][key] - fixed) / run_part)
    return len(rounds), q


def signed_floor_ratios(results, key="wall"):
    """The signed run's figure over the unsigned run's plus the hash pass's,
    per round where all three ran right: (rounds, ratios)."""
    by = {t: {r: rec for r, rec in results[t] if rec["why"] is None}
          for t in ("patch-runner-signed", "patch-runner", "sha256-pass")}
    rounds = sorted(set(by["patch-runner-signed"]) & set(by["patch-runner"]) & set(by["sha256-pass"]))
    q = []
    for r in rounds:
        base = by["patch-runner"][r][key] + by["sha256-pass"][r][key]
        if base > 0:
            q.append(by["patch-runner-signed"][r][key] / base)
    return len(rounds), q


def fmt_ratios(q):
    return f"{fmt_ratio(statistics.median(q))} [{fmt_ratio(min(q))}-{fmt_ratio(max(q))}]" if q else "-"


def median_of(results, tool, key):
    ok = good(results[tool])
    return statistics.median(r[key] for r in ok) if ok else None


def summary_cells(results, key, fmt):
    """Each tool's median of `key`, then patch-runner over the floor."""
    cells = []
    for tool in TOOLS:
        m = median_of(results, tool, key)
        cells.append("-" if m is None else fmt(m))
    cells.append(fmt_ratios(round_ratios(results, "in-place-floor", key)[1]))
    return cells


def summary_tables(done):
    """The figures the runner is judged by, one line per dataset: median wall
    times, patch-runner over the in-place floor, and peak memory."""
    short = {"patch-runner": "patch-runner", "patch-runner-signed": "patch-runner, signed",
             "in-place-floor": "in-place floor", "openssl-loop": "openssl loop",
             "cp-a": "cp -a", "patch-runner-check": "patch-runner --check", "sha256-pass": "sha256 pass"}
    lines = ["## Summary",
             "",
             "Median wall time of each tool; *runner / floor*: patch-runner's time over the in-place "
             "floor's in the same round, median [min-max] of the rounds; *signed / unsigned*: the "
             "runner that checks the package's signature and manifest first, over the one that does "
             "not, the same way; *check / run*: `patch-runner --check` over the (unsigned) run, the "
             "same way; *signed / (unsigned + sha256)*: the signed run over the unsigned run plus "
             "one SHA-256 pass over the package's files (`bench-tool sha256`), all three of the same "
             "round.",
             "",
             "| Dataset | " + " | ".join(short[t] for t in TOOLS) +
             " | runner / floor | signed / unsigned | check / run | signed / (unsigned + sha256) |",
             "|---|" + "---|" * (len(TOOLS) + 4)]
    for ds, results in done:
        lines.append(f"| {ds.name}: {ds.title} | " + " | ".join(
            summary_cells(results, "wall", fmt_time) +
            [fmt_ratios(round_ratios(results, "patch-runner", "wall", "patch-runner-signed")[1]),
             fmt_ratios(check_ratios(results)[1]),
             fmt_ratios(signed_floor_ratios(results)[1])]) + " |")
    lines += [""] + goal_lines(done)
    lines += ["",
              "Peak RSS of each tool, median of its runs; *runner / floor* as above.",
              "",
              "| Dataset | " + " | ".join(short[t] for t in TOOLS) + " | runner / floor |",
              "|---|" + "---|" * (len(TOOLS) + 1)]
    for ds, results in done:
        lines.append(f"| {ds.name} | " + " | ".join(summary_cells(results, "rss", lambda m: f"{m:.1f} MiB")) + " |")
    return lines


def goal_lines(done):
    """Each goal, per dataset it applies to, and whether it was met."""
    lines = [f"Goals, judged by the median of the per-round wall-time ratios: what a check spends "
             f"on the {CHECK_GOAL_DATASET} package is at most {CHECK_GOAL:g}x what its run (unsigned "
             f"build) spends on it, *(check - start-up) / (run - start-up)*, where *start-up* is "
             f"`patch-runner --check` of a package of one file (its patch script), the median of "
             f"{START_UP_SAMPLES} timed right after the check (itself the median of {CHECK_SAMPLES} checks of the same copy) in each round: the loading and set-up every check and run pays, whatever the package; a signed "
             f"run costs at most {SIGNED_GOAL:g}x the unsigned run plus one SHA-256 pass over the "
             f"same files.",
             "",
             "| Goal | Dataset | Rounds | Ratio, median [min-max] | |",
             "|---|---|---|---|---|"]

    def row(goal, limit, name, measured):
        rounds, q = measured
        met = "-" if not q else ("met" if statistics.median(q) <= limit else "not met")
        lines.append(f"| {goal} | {name} | {len(q)} | {fmt_ratios(q)} | {met} |")

    for ds, results in done:
        if ds.name == CHECK_GOAL_DATASET:
            fixed = median_of(results, START_UP, "wall")
            row(f"(check - start-up) / (run - start-up) ≤ {CHECK_GOAL:g}"
                + ("" if fixed is None else f" (start-up {fmt_time(fixed)})"),
                CHECK_GOAL, ds.name, net_check_ratios(results))
    for ds, results in done:
        row(f"signed / (unsigned + sha256) ≤ {SIGNED_GOAL:g}", SIGNED_GOAL, ds.name,
            signed_floor_ratios(results))
    return lines


def dataset_tables(ds, results):
    lines = [f"### {ds.name}: {ds.title}, plus the patch script",
             "",
             f"{ds.files} files, {ds.plain_bytes / MB:.1f} MB of plaintext, "
             f"{ds.enc_bytes / MB:.1f} MB encrypted; {ds.spread} (without the patch script). MB/s and files/s are the encrypted "
             f"package's bytes and files over the median wall time.",
             "",
             "| Tool | Runs ok | Wall time, median [min-max] | CPU time, median | MB/s | files/s "
             "| Peak RSS, median [max] |",
             "|---|---|---|---|---|---|---|"]
    for tool in TOOLS:
        recs = results[tool]
        ok = good(recs)
        if not ok:
            lines.append(f"| {tool} | 0 of {len(recs)} | - | - | - | - | - |")
            continue
        walls = [r["wall"] for r in ok]
        med = statistics.median(walls)
        rss = [r["rss"] for r in ok]
        lines.append(
            f"| {tool} | {len(ok)} of {len(recs)} | {fmt_time(med)} [{fmt_time(min(walls))}-"
            f"{fmt_time(max(walls))}] | {fmt_time(statistics.median(r['cpu'] for r in ok))} | "
            f"{fmt_rate(ds.enc_bytes / MB / med)} | {fmt_rate(ds.files / med)} | "
            f"{statistics.median(rss):.1f} MiB [{max(rss):.1f}] |")
    lines += ["",
              "| Ratio, per round, median [min-max] | Rounds | Wall time | CPU time | Peak RSS |",
              "|---|---|---|---|---|"]
    for other in COMPARED:
        rounds = round_ratios(results, other, "wall")[0]
        cells = [fmt_ratios(round_ratios(results, other, k)[1]) for k in ("wall", "cpu", "rss")]
        lines.append(f"| patch-runner / {other} | {rounds} | " + " | ".join(cells) + " |")
    cells = [fmt_ratios(check_ratios(results, k)[1]) for k in ("wall", "cpu", "rss")]
    lines.append(f"| patch-runner-check / patch-runner | {check_ratios(results)[0]} | " + " | ".join(cells) + " |")
    cells = [fmt_ratios(net_check_ratios(results, k)[1]) for k in ("wall", "cpu")]
    lines.append(f"| (patch-runner-check - start-up) / (patch-runner - start-up) | {net_check_ratios(results)[0]} | "
                 + " | ".join(cells) + " | - |")
    cells = [fmt_ratios(signed_floor_ratios(results, k)[1]) for k in ("wall", "cpu")]
    lines.append(f"| patch-runner-signed / (patch-runner + sha256-pass) | {signed_floor_ratios(results)[0]} | "
                 + " | ".join(cells) + " | - |")
    wrong = [(tool, r, rec["why"]) for tool in TOOLS + (START_UP,) for r, rec in results[tool] if rec["why"]]
    if wrong:
        lines += ["", "Wrong results (not timed):", ""]
        lines += [f"- {tool}, round {r + 1}: {why}" for tool, r, why in wrong]
    return lines


def disk_ratios(results):
    """durable / (unsynced + sync) per round where both ran right."""
    durable = {r: rec for r, rec in results["durable"] if rec["why"] is None}
    unsynced = {r: rec for r, rec in results["unsynced"] if rec["why"] is None}
    return [durable[r]["wall"] / (unsynced[r]["wall"] + unsynced[r]["sync"])
            for r in sorted(set(durable) & set(unsynced))]


def disk_where(a):
    typ, mnt, dev = mount_of(os.path.realpath(a.disk))
    where = f"{typ} at {mnt} ({dev})"
    if a.disk_image:
        ityp, imnt, idev = mount_of(os.path.realpath(a.disk_image))
        where += f", a loop device over an image file on {ityp} at {imnt} ({idev})"
    if a.disk_note:
        where += f"; {a.disk_note}"
    return where


def disk_table(a, disk):
    lines = ["## On a disk: what the syncs cost",
             ""]
    if not a.disk:
        return lines + ["Not measured (no disk given).", ""]
    if disk is None:
        return lines + [f"Not measured: the {DISK_DATASET} dataset was not run.", ""]
    ds, results = disk
    lines += [f"The {ds.name} package ({ds.title}) on {disk_where(a)}. "
              "*durable*: patch-runner as built (its run record written and synced with fsync "
              "before the first byte, syncfs of the file system before the record goes); "
              "*unsynced*: the same source built with `-DPATCH_BENCH_NO_SYNC`, whose fsync and "
              "syncfs do nothing; *sync*: `sync -f` of the file system right after the unsynced "
              "run, timed on its own: writing the same data back once. Each on a fresh copy, "
              "written back before the clock starts. Median wall time of the rounds [min-max]; "
              "the ratio is taken per round.",
              "",
              f"Goal: durable / (unsynced + sync) ≤ {DISK_GOAL:g}.",
              "",
              "| Dataset | Rounds | durable | unsynced | sync | durable / (unsynced + sync) | goal |",
              "|---|---|---|---|---|---|---|"]

    def cell(step, key):
        vals = [rec[key] for rec in good(results[step])]
        if not vals:
            return "-"
        return f"{fmt_time(statistics.median(vals))} [{fmt_time(min(vals))}-{fmt_time(max(vals))}]"

    q = disk_ratios(results)
    met = "-" if not q else ("met" if statistics.median(q) <= DISK_GOAL else "not met")
    lines.append(f"| {ds.name} | {len(q)} | {cell('durable', 'wall')} | {cell('unsynced', 'wall')} | "
                 f"{cell('unsynced', 'sync')} | {fmt_ratios(q)} | {met} |")
    wrong = [(step, r, rec["why"]) for step in DISK_STEPS for r, rec in results[step] if rec["why"]]
    if wrong:
        lines += ["", "Wrong results (not timed):", ""]
        lines += [f"- {step}, round {r + 1}: {why}" for step, r, why in wrong]
    return lines + [""]


def bench_arm(a, runner, one_file):
    """The device's runner under the emulator on one file of a.arm_mib MiB:
    per step, a list of (round, record)."""
    base = os.path.join(a.work, "arm")
    shutil.rmtree(base, ignore_errors=True)
    plain = os.path.join(base, "plain")
    enc = os.path.join(base, "enc")
    os.makedirs(os.path.join(plain, "patch_data"))
    size = int(a.arm_mib * MIB)
    write_random(os.path.join(plain, "patch_data", "image.bin"), size, random.Random(a.seed * 1000 + 99), 0o644)
    script = os.path.join(plain, "patch_data", "patch")
    with open(script, "wb") as f:
        f.write(PATCH_SCRIPT)
    os.chmod(script, 0o755)
    run([a.bench_tool, "encrypt-tree", a.key_file, plain, enc])
    emu = a.arm_emulator.split()
    cpus = sorted(os.sched_getaffinity(0))
    one_core = ["taskset", "-c", str(cpus[0])]
    results = {s: [] for s in ARM_STEPS}

    def runner_step(cmd, src, want):
        shutil.rmtree(runner.dir, ignore_errors=True)
        os.makedirs(runner.dir)
        run(["cp", "-a", src, runner.pkg])
        wall, user, sys_, kib, status, logf = runner.measure(cmd + [a.arm_runner, runner.pkg])
        why = f"exit status {status}" if status != 0 else tree_difference(runner.pkg, want)
        shutil.rmtree(runner.dir, ignore_errors=True)
        return dict(wall=wall, cpu=user + sys_, rss=kib / 1024.0, why=why)

    one_file_plain = os.path.join(base, "one-file")
    os.makedirs(os.path.join(one_file_plain, "patch_data"))
    shutil.copy2(script, os.path.join(one_file_plain, "patch_data", "patch"))
    for r in range(a.arm_runs):
        order = ARM_STEPS[r % len(ARM_STEPS):] + ARM_STEPS[:r % len(ARM_STEPS)]
        for step in order:
            if step == "cipher":
                # Timed as a whole process, the way the runner is: the
                # emulator's and the C library's start, the crypto library's
                # set-up and the cipher's first use are paid by any program
                # that decrypts, and the runner cannot leave them out. Its
                # one untimed warm-up chunk is taken off again (at the speed
                # its own clock gave), so that both decrypt the same bytes.
                wall, _, _, _, status, logf = runner.measure(one_core + emu + [a.arm_cipher, f"{a.arm_mib:g}"])
                with open(logf) as f:
                    fields = f.read().split()
                if status == 0 and len(fields) == 2 and int(fields[1]) == size:
                    inner = float(fields[0])
                    warm = inner * min(ARM_CHUNK, size) / size
                    rec = dict(wall=inner, process=wall - warm, cpu=0.0, rss=0.0, why=None)
                else:
                    rec = dict(wall=0.0, process=0.0, cpu=0.0, rss=0.0,
                               why=f"exit status {status}, printed {' '.join(fields)!r}")
            elif step == "cipher-pair":
                # The pair: two at once, on any core, the slower counts.
                cmd = emu + [a.arm_cipher, f"{a.arm_mib:g}"]
                procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) for _ in range(2)]
                outs = [(p.communicate()[0], p.returncode) for p in procs]
                took = []
                why = None
                for text, status in outs:
                    fields = text.split()
                    if status == 0 and len(fields) == 2 and int(fields[1]) == size:
                        took.append(float(fields[0]))
                    else:
                        why = f"exit status {status}, printed {text!r}"
                rec = dict(wall=max(took) if why is None else 0.0, cpu=0.0, rss=0.0, why=why)
            elif step == "runner-1":
                rec = runner_step(one_core + emu, enc, plain)
            elif step == "runner-all":
                rec = runner_step(emu, enc, plain)
            else:
                rec = runner_step(one_core + emu, one_file, one_file_plain)
            results[step].append((r, rec))
            state = "ok" if rec["why"] is None else "WRONG: " + rec["why"]
            log(f"  arm round {r + 1}/{a.arm_runs} {step:10s} {fmt_time(rec['wall']):>9s}  {state}")
    shutil.rmtree(base, ignore_errors=True)
    return results


def arm_ratios(results, num, den, less=None, key="wall"):
    """num's wall time (or its `key`) over den's, with `less`'s taken from
    den's when given, per round where all of them ran right: the ratios."""
    by = {s: {r: rec for r, rec in results[s] if rec["why"] is None} for s in ARM_STEPS}
    q = []
    for r in sorted(set(by[num]) & set(by[den]) & (set(by[less]) if less else set(by[den]))):
        d = by[den][r]["wall"] - (by[less][r]["wall"] if less else 0.0)
        if d > 0:
            q.append(by[num][r][key] / d)
    return q


def arm_table(a, arm):
    if arm is None:
        why = a.arm_note or "not run"
        return ["## The device's build under qemu-arm", "", f"Not run: {why}.", ""]
    cpus = len(os.sched_getaffinity(0))
    threads = min(cpus, 8)
    lines = ["## The device's build under qemu-arm",
             "",
             f"One file of {a.arm_mib:g} MiB (and the patch script), {a.arm_runs} interleaved "
             f"round{'s' if a.arm_runs != 1 else ''}; {a.arm_note}. *cipher alone*: "
             "`cipher-alone` (bench/cipher_alone.cc, the same build and libcrypto), the file's size of "
             "memory decrypted in 256 KiB chunks, on one core; the table shows its own clock around the "
             "cipher calls, the goal's ratio its whole process (timed as the runner's, less its one "
             "untimed warm-up chunk): what any program pays under the emulator to decrypt as much; "
             "*runner, 1 core*: `taskset -c N` patch-runner on the package, so that the cores it may "
             f"use allow one thread; *runner, all cores*: the same on the {cpus} cores this benchmark "
             f"may use ({threads} threads for the file); *start-up*: patch-runner on a package of its "
             "patch script alone, on one core; *cipher alone, two at once*: two of it at the same time on any "
             "core, the slower counting, which shows how many cores the machine had to give. Every run's "
             "result is compared with the plaintext. Peak RSS under the emulator includes its own. Wall "
             "time, median [min-max] of the rounds; ratios per round.",
             "",
             "| Step | Rounds | Wall time | Peak RSS |",
             "|---|---|---|---|"]
    names = {"cipher": "cipher alone", "cipher-pair": "cipher alone, two at once", "runner-1": "runner, 1 core",
             "runner-all": "runner, all cores", "start-up": "start-up (1 core)"}
    for step in ARM_STEPS:
        ok = good(arm[step])
        if not ok:
            lines.append(f"| {names[step]} | 0 | - | - |")
            continue
        walls = [rec["wall"] for rec in ok]
        rss = "-" if step.startswith("cipher") else f"{statistics.median(rec['rss'] for rec in ok):.1f} MiB"
        lines.append(f"| {names[step]} | {len(ok)} | {fmt_time(statistics.median(walls))} "
                     f"[{fmt_time(min(walls))}-{fmt_time(max(walls))}] | {rss} |")
    share = arm_ratios(arm, "cipher", "runner-1", key="process")
    inner = arm_ratios(arm, "cipher", "runner-1")
    net = arm_ratios(arm, "cipher", "runner-1", "start-up")
    gain = arm_ratios(arm, "runner-1", "runner-all")
    given = [2 * x for x in arm_ratios(arm, "cipher", "cipher-pair")]
    core_goal = ARM_CORE_GOAL * threads

    def met(q, limit):
        return "-" if not q else ("met" if statistics.median(q) >= limit else "not met")

    lines += ["",
              "| Ratio, per round, median [min-max] | Value | Goal | |",
              "|---|---|---|---|",
              f"| cipher alone / runner, 1 core: the runner's speed as a share of the cipher's, both timed "
              f"as whole processes | {fmt_ratios(share)} | ≥ {ARM_CIPHER_GOAL:g} | {met(share, ARM_CIPHER_GOAL)} |",
              f"| cipher calls alone (cipher-alone's own clock) / runner, 1 core | {fmt_ratios(inner)} | - | |",
              f"| cipher alone / (runner, 1 core - start-up): the same past the start-up | "
              f"{fmt_ratios(net)} | - | |",
              f"| runner, 1 core / runner, all cores: what {threads} threads gain | {fmt_ratios(gain)} | "
              f"≥ {core_goal:.3g} | {met(gain, core_goal) if threads > 1 else '- (one core)'} |",
              f"| 2 x cipher alone / two at once: the cores the machine gave two busy processes "
              f"(2: two idle cores; 1: one, the rest busy with other work) | {fmt_ratios(given)} | - | |"]
    wrong = [(s, r, rec["why"]) for s in ARM_STEPS for r, rec in arm[s] if rec["why"]]
    if wrong:
        lines += ["", "Wrong results (not timed):", ""]
        lines += [f"- {s}, round {r + 1}: {why}" for s, r, why in wrong]
    return lines + [""]


MICRO_STEPS = (("BM_DecryptFileInPlace", "in place, whole"), ("BM_ReadChunks", "read"),
               ("BM_DecryptBuffer", "decrypt"), ("BM_WriteChunks", "write"),
               ("BM_OpenStatChmod", "open + fstat + fchmod"))


def fmt_size(n):
    for unit, div in (("MiB", MIB), ("KiB", 1024)):
        if n >= div:
            return f"{n / div:.3g} {unit}"
    return f"{n} B"


def fmt_us(us):
    if us >= 1000:
        return f"{us / 1000:.3g} ms"
    return f"{us:.3g} µs"


def run_micro(a):
    out = os.path.join(a.work, "micro.json")
    mdir = os.path.join(a.work, "micro")
    os.makedirs(mdir, exist_ok=True)
    cmd = [a.micro, f"--benchmark_min_time={a.micro_min_time}", f"--benchmark_out={out}",
           "--benchmark_out_format=json", f"--benchmark_repetitions={a.micro_repetitions}",
           "--benchmark_report_aggregates_only=true"]
    if a.quick:
        cmd.append(f"--benchmark_filter={QUICK_MICRO_FILTER}")
    log("micro-benchmark: " + " ".join(cmd))
    run(cmd, env=dict(os.environ, PATCH_BENCH_DIR=mdir))
    with open(out) as f:
        data = json.load(f)
    times = {}
    errors = []
    # With repetitions only the aggregates are written; the median is the
    # figure least moved by a disturbed repetition.
    repeated = any(b.get("run_type") == "aggregate" for b in data["benchmarks"])
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message', '')}")
            continue
        if repeated and b.get("aggregate_name") != "median":
            continue
        name, size = b.get("run_name", b["name"]).split("/")[:2]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        times[(name, int(size))] = b["real_time"] * scale
    return times, errors, data.get("context", {})


def micro_table(times, errors, a):
    sizes = sorted({s for _, s in times})
    lines = ["## Where the time of one file goes (decrypt_bench)",
             "",
             f"Real time per file (median of {a.micro_repetitions} repetition"
             f"{'s' if a.micro_repetitions != 1 else ''} of at least {a.micro_min_time:g} s each); "
             "in brackets the share of the whole `decrypt_file_in_place()` call. *read*: the file read "
             "a chunk at a time into one buffer; *decrypt*: the cipher alone, over memory already "
             "taken; *write*: the plaintext written over the ciphertext a chunk at a time and the "
             "file cut; *open + fstat + fchmod*: opening the file and its metadata before and after. "
             "*rest*: the whole call minus the four steps (the check of the last block, taking the "
             "chunk buffers, which the runner takes once per run); a small negative rest is noise.",
             "",
             "| File size | " + " | ".join(label for _, label in MICRO_STEPS) + " | rest | in place MB/s |",
             "|---|" + "---|" * (len(MICRO_STEPS) + 2)]
    for s in sizes:
        whole = times.get((MICRO_STEPS[0][0], s))
        cells = []
        for name, _ in MICRO_STEPS:
            t = times.get((name, s))
            if t is None:
                cells.append("-")
            elif whole and name != MICRO_STEPS[0][0]:
                cells.append(f"{fmt_us(t)} ({100 * t / whole:.0f}%)")
            else:
                cells.append(fmt_us(t))
        steps = [times.get((name, s)) for name, _ in MICRO_STEPS[1:]]
        if whole and None not in steps:
            rest = whole - sum(steps)
            cells.append(f"{fmt_us(rest)} ({100 * rest / whole:.0f}%)")
            cells.append(fmt_rate(s / MB / (whole / 1e6)))
        else:
            cells += ["-", "-"]
        lines.append(f"| {fmt_size(s)} | " + " | ".join(cells) + " |")
    if errors:
        lines += ["", "Failed cases:", ""] + [f"- {e}" for e in errors]
    return lines


def first_line(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        return out.strip().splitlines()[0] if out.strip() else "?"
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def mem_total():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / MIB:.1f} GiB"
    except OSError:
        pass
    return "?"


def os_name():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()


def mount_of(path):
    """The file system type, mount point and source holding path."""
    best = ("?", "", "?")
    try:
        with open("/proc/mounts") as f:
            for line in f:
                dev, mnt, typ = line.split()[:3]
                if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best[1]):
                    best = (typ, mnt, dev)
    except OSError:
        pass
    return best


def fs_of(path):
    """The file system type and mount point holding path."""
    return mount_of(path)[:2]


def machine_lines(a, floor, load_start):
    git = subprocess.run(["git", "-C", a.repo, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout.strip() or "?"
    bench_ver = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    typ, mnt = fs_of(os.path.realpath(a.work))
    return [
        "| | |",
        "|---|---|",
        f"| CPU | {cpu_model()}, {os.cpu_count()} cores |",
        f"| Memory | {mem_total()} |",
        f"| System | {os_name()}, Linux {platform.release()} |",
        f"| Work space | {typ} at {mnt} |",
        f"| Disk case | {disk_where(a) if a.disk else 'not run'} |",
        f"| patch-runner | {a.runner_note or a.runner}, source {git} |",
        f"| openssl | {first_line(['openssl', 'version'])} |",
        f"| cp | {first_line(['cp', '--version'])} |",
        f"| bash | {first_line(['bash', '--version'])} |",
        f"| Compiler | {first_line(['c++', '--version'])} |",
        f"| Google Benchmark | {bench_ver or '?'} |",
        f"| Python | {platform.python_version()} |",
        "| Load average, start / end | " + " / ".join(
            ", ".join(f"{x:.2f}" for x in l) for l in (load_start, os.getloadavg())) + " |",
        f"| Peak RSS floor | {floor:.1f} MiB (/bin/true measured the same way) |",
    ]


def method_lines(a):
    return [
        "## How it was measured",
        "",
        f"- Each dataset is made once (contents seeded with {a.seed}) and encrypted by "
        f"`bench-tool encrypt-tree`; the patch script, the largest file and 8 random files of "
        f"every dataset are compared byte for byte with what `openssl enc` makes of them.",
        f"- Up to {a.runs} rounds per dataset; a round runs every tool once, on a fresh copy of the "
        f"encrypted package (the copy is not timed), starting with a different tool each round. "
        f"A tool sits out the remaining rounds once it has {a.min_runs} "
        f"run{'s' if a.min_runs != 1 else ''} and has spent "
        f"{a.budget:g} s on the dataset.",
        "- Every package is signed: its manifest is written by the harness itself and signed by "
        "`openssl dgst -sha256 -sign` with an EC P-256 key made for the run.",
        "- patch-runner: `patch-runner PACKAGE`. patch-runner-signed: the same source built with "
        "`-DPATCH_VERIFY_KEY` (the run's public key), on the same package. in-place-floor: `inplace-floor KEY_FILE PACKAGE` "
        "(bench/inplace_floor.cc: each file opened read-write, mapped shared, decrypted over itself "
        "in one pass with padding off, its padding checked by hand, unmapped, cut to the plaintext "
        "and given its mode again; then the patch script through /bin/sh). openssl-loop: `bench/openssl-loop PACKAGE` (list the "
        "files, then for each `openssl enc -d` to a temporary file, `chmod --reference`, `mv`; then "
        "the patch script). cp-a: `cp -a PACKAGE COPY`. patch-runner-check: `patch-runner --check "
        "PACKAGE` with the unsigned build. sha256-pass: `bench-tool sha256 PACKAGE/patch_data` "
        "(bench/bench_tool.cc: the tree walked with readdir and lstat, each regular file read in "
        "256 KiB chunks into one buffer and hashed with SHA-256 through OpenSSL's EVP interface, "
        "as the signed runner's manifest check does, its digest printed).",
        "- After every run the result is compared with the plaintext package (cp-a: with the "
        "encrypted package): same entries, modes and bytes. The check must print "
        "`PACKAGE: would apply` and nothing else and leave the package as it was (compared with "
        "the encrypted package the same way); the hash pass must print the manifest's digest of "
        "every file and no other. A run that differs or exits non-zero "
        "is listed as wrong and left out of the figures.",
        "- Wall time from start to reaping; CPU time (user + system) and peak RSS from `wait4()` of "
        "the child, so they include the processes it waited for; peak RSS is that of the largest "
        "single process, not a sum.",
        "- Ratios are taken within a round (same conditions) and their median is shown; below 1 "
        "means patch-runner needs less.",
        f"- On the disk: the {DISK_DATASET} package copied afresh for every step and written back "
        "(`sync -f`, not timed), then the step timed, its result compared with the plaintext, the "
        "package removed and written back again. The steps alternate which goes first. The page "
        "cache is not dropped (nor anywhere else in this benchmark): the runner reads what the "
        "copy left there.",
        "- MB = 10^6 bytes; MiB = 2^20 bytes.",
    ]


def main():
    # os.makedirs and shutil.rmtree recurse once per level: the link tree is
    # deeper than Python's default allows.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * LINK_DEPTH))
    a = parse_args()
    started = time.monotonic()
    load_start = os.getloadavg()
    key_hex = run([a.bench_tool, "key-hex", a.key_file], stdout=subprocess.PIPE,
                  text=True).stdout.split()
    for sub in ("plain", "enc", "run", "logs", "micro"):
        shutil.rmtree(os.path.join(a.work, sub), ignore_errors=True)
    sets = make_datasets(a, key_hex)
    one_file = make_one_file_package(a, key_hex)
    runner = Runner(a, key_hex)
    floor = runner.floor_rss()
    body = []
    done = []
    disk = None
    failed = False
    for ds in sets:
        log(f"dataset {ds.name}: timing")
        results = bench_dataset(ds, a, runner, one_file)
        failed |= any(rec["why"] for t in TOOLS + (START_UP,) for _, rec in results[t])
        table = dataset_tables(ds, results)
        log("\n".join(table) + "\n")
        body += table + [""]
        done.append((ds, results))
        if a.disk and ds.name == DISK_DATASET:
            log(f"dataset {ds.name}: timing on the disk ({a.disk})")
            disk_results = bench_disk(ds, a, runner)
            failed |= any(rec["why"] for s in DISK_STEPS for _, rec in disk_results[s])
            disk = (ds, disk_results)
        shutil.rmtree(ds.plain, ignore_errors=True)
        shutil.rmtree(ds.enc, ignore_errors=True)
    arm = None
    if a.arm_runner:
        log(f"arm: timing under {a.arm_emulator}")
        arm = bench_arm(a, runner, one_file)
        failed |= any(rec["why"] for s in ARM_STEPS for _, rec in arm[s])
    on_arm = arm_table(a, arm)
    log("\n".join(on_arm))
    log("links: timing")
    climbing, links_failed = bench_links(a, runner)
    failed |= links_failed
    log("\n".join(climbing))
    log("patch-install: timing the archive's listing")
    listing, listing_failed = bench_archive_check(a)
    failed |= listing_failed
    log("\n".join(listing))
    summary = summary_tables(done)
    log("\n".join(summary) + "\n")
    on_disk = disk_table(a, disk)
    log("\n".join(on_disk))
    micro = []
    if not a.no_micro and a.micro:
        times, errors, _ = run_micro(a)
        failed |= bool(errors)
        micro = micro_table(times, errors, a)
        log("\n".join(micro) + "\n")
    minutes = (time.monotonic() - started) / 60
    doc = ["# patch-runner benchmark" + (" (quick smoke run)" if a.quick else ""),
           "",
           f"Made by `{a.command_line or 'bench/run'}` on "
           f"{datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')} "
           f"in {minutes:.1f} minutes.",
           ""] + machine_lines(a, floor, load_start) + [""] + summary + [""] + on_disk + on_arm + climbing + listing + ["## Whole packages", ""] + body + micro + [""] + \
        method_lines(a) + [""]
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(doc))
    os.replace(tmp, a.out)
    log(f"results written to {a.out}")
    if failed:
        log("bench: some runs gave wrong results (see above)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
