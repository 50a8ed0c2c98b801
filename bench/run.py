#!/usr/bin/env python3
"""Times the three commands against the tools that bound their work, in one run.

usage: bench/run.py BUILD_DIR [log|verify|migrate ...]

Each measurement is the best of REPEAT runs (default 3) of wall time; the
commands are pinned to one core with taskset so that no tool profits from a
second one. Peak memory is read from wait4's rusage.
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

REPEAT = int(os.environ.get("REPEAT", "3"))
WORK = os.environ.get("BENCH_DIR", os.path.join(tempfile.gettempdir(), "loomstave-bench"))


def measure(argv, stdout=subprocess.DEVNULL, prepare=None, shell=False):
    """Best wall time, and the user+sys CPU time and peak RSS of that run."""
    best = None
    for _ in range(REPEAT):
        if prepare:
            prepare()
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, shell=shell)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        if proc.returncode != 0:
            sys.exit(f"{argv} failed ({proc.returncode}): {err[-2000:]}")
        run = (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024)
        if best is None or run[0] < best[0]:
            best = run
    return best


def pinned(argv):
    return ["taskset", "-c", "0"] + argv if shutil.which("taskset") else argv


def mib(n):
    return n / (1024 * 1024)


def report(name, figures, ours, limit_ratio, memory_limit=None):
    print(f"\n== {name}")
    total = 0.0
    for label, (wall, cpu, rss) in figures:
        print(f"  {label:<40} {wall:8.3f} s wall  {cpu:8.3f} s cpu  {mib(rss):8.1f} MiB peak")
        total += wall
    wall, cpu, rss = ours
    print(f"  {'loomstave ' + name:<40} {wall:8.3f} s wall  {cpu:8.3f} s cpu  {mib(rss):8.1f} MiB peak")
    ratio = wall / total if total else float("inf")
    print(f"  ratio loomstave / sum of tools: {ratio:.2f} (target <= {limit_ratio})")
    if memory_limit is not None:
        print(f"  peak memory {mib(rss):.1f} MiB (target <= {mib(memory_limit):.1f} MiB)")
    return ratio


def bench_log(build):
    container = os.path.join(WORK, "big-log.lsv")
    manifest = os.path.join(container, "manifest.jsonl")
    if not os.path.exists(manifest):
        os.makedirs(container, exist_ok=True)
        subprocess.run([os.path.join(build, "bench", "manifest_gen"), manifest], check=True)
    size = os.path.getsize(manifest)
    print(f"manifest: {size / 1e6:.1f} MB")
    tools = [
        ("b3sum --num-threads 1", measure(pinned(["b3sum", "--num-threads", "1", manifest]))),
        ("simdjson (DOM, every line)", measure(pinned([os.path.join(build, "bench", "simdjson_lines"), "--lines", manifest]))),
    ]
    jq = measure(pinned(["jq", "-c", ".", manifest])) if os.environ.get("SKIP_JQ") != "1" else None
    ours = measure(pinned([os.path.join(build, "loomstave"), "log", container]))
    ratio = report("log", tools, ours, 2.0, 2 * size + 32 * 1024 * 1024)
    if jq:
        print(f"  jq -c .: {jq[0]:.3f} s wall, loomstave is {jq[0] / ours[0]:.1f}x faster")
    return ratio


def bench_verify(build):
    container = os.path.join(WORK, "big-verify.lsv")
    if not os.path.exists(os.path.join(container, "manifest.jsonl")):
        subprocess.run([os.path.join(build, "bench", "verify_gen"), container], check=True)
    revs = sorted(os.path.join(container, "revs", f) for f in os.listdir(os.path.join(container, "revs")) if f.endswith(".json.gz"))
    plain = os.path.join(WORK, "big-verify-plain")
    if not os.path.isdir(plain):
        os.makedirs(plain)
        for r in revs:
            with open(os.path.join(plain, os.path.basename(r)[:-3]), "wb") as out:
                subprocess.run(["libdeflate-gunzip", "-c", r], stdout=out, check=True)
    docs = sorted(os.path.join(plain, f) for f in os.listdir(plain))
    largest = max(os.path.getsize(d) for d in docs)
    manifest_size = os.path.getsize(os.path.join(container, "manifest.jsonl"))
    tools = [
        ("b3sum --num-threads 1 (rev files)", measure(pinned(["b3sum", "--num-threads", "1"] + revs))),
        ("libdeflate-gunzip -c (rev files)", measure(pinned(["sh", "-c", 'for f; do libdeflate-gunzip -c "$f"; done', "sh"] + revs))),
        ("simdjson (DOM, documents)", measure(pinned([os.path.join(build, "bench", "simdjson_lines")] + docs))),
    ]
    ours = measure(pinned([os.path.join(build, "loomstave"), "verify", container]))
    return report("verify", tools, ours, 1.5, manifest_size + 4 * largest + 32 * 1024 * 1024)


def bench_migrate(build):
    source = os.path.join(WORK, "big-verify.lsv")
    if not os.path.exists(os.path.join(source, "manifest.jsonl")):
        subprocess.run([os.path.join(build, "bench", "verify_gen"), source], check=True)
    legacy = os.path.join(WORK, "big-legacy.lsv")
    if not os.path.isdir(legacy):
        # The legacy container: the same documents, written as zstd by the zstd tool.
        shutil.copytree(source, legacy)
        for f in sorted(os.listdir(os.path.join(legacy, "revs"))):
            if not f.endswith(".json.gz"):
                continue
            gz = os.path.join(legacy, "revs", f)
            zst = gz[:-3] + ".zst"
            with open(zst, "wb") as out:
                gunzip = subprocess.Popen(["libdeflate-gunzip", "-c", gz], stdout=subprocess.PIPE)
                subprocess.run(["zstd", "-q", "-3", "-c"], stdin=gunzip.stdout, stdout=out, check=True)
                gunzip.wait()
            os.remove(gz)
    zsts = sorted(os.path.join(legacy, "revs", f) for f in os.listdir(os.path.join(legacy, "revs")) if f.endswith(".zst"))
    plain = os.path.join(WORK, "big-verify-plain")
    docs = sorted(os.path.join(plain, f) for f in os.listdir(plain)) if os.path.isdir(plain) else []
    if not docs:
        sys.exit("run the verify benchmark first (it decompresses the documents)")
    tools = [
        ("zstd -dc (revs)", measure(pinned(["sh", "-c", 'for f; do zstd -q -dc "$f"; done', "sh"] + zsts))),
        ("libdeflate-gzip -1 -c (documents)", measure(pinned(["sh", "-c", 'for f; do libdeflate-gzip -1 -c "$f"; done', "sh"] + docs))),
    ]
    scratch = os.path.join(WORK, "big-legacy-run.lsv")

    def fresh_copy():
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(legacy, scratch)
        subprocess.run(["sync"], check=True)

    ours = measure(pinned([os.path.join(build, "loomstave"), "migrate", scratch]), prepare=fresh_copy)
    print("\n== migrate (CPU time is what counts: fsync waits are not work)")
    tool_cpu = sum(f[1] for _, f in tools)
    for label, (wall, cpu, rss) in tools:
        print(f"  {label:<40} {wall:8.3f} s wall  {cpu:8.3f} s cpu")
    print(f"  {'loomstave migrate':<40} {ours[0]:8.3f} s wall  {ours[1]:8.3f} s cpu  {mib(ours[2]):8.1f} MiB peak")
    print(f"  CPU ratio loomstave / sum of tools: {ours[1] / tool_cpu:.2f} (target <= 1.3)")
    # The fsync share: the same run under strace -c would perturb it, so take
    # the wall time not spent on the CPU as the upper bound of waiting.
    print(f"  time not on the CPU (fsync and other waits): {max(0.0, ours[0] - ours[1]):.3f} s of {ours[0]:.3f} s wall "
          f"({100 * max(0.0, ours[0] - ours[1]) / ours[0]:.0f} %)")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2:] or ["log", "verify", "migrate"]
    os.makedirs(WORK, exist_ok=True)
    for name in which:
        {"log": bench_log, "verify": bench_verify, "migrate": bench_migrate}[name](build)


if __name__ == "__main__":
    main()
