#!/usr/bin/env python3
"""Times verify, log and migrate against one-process anchors, paired run by run.

usage: bench/run.py BUILD_DIR [verify|log|migrate ...] [options]

  BUILD_DIR        a build with -DLOOMSTAVE_BENCH=ON (loomstave, bench/*)
  verify log ...   which works to time: verify, log, migrate, tags, verify-json,
                   log-json, show, diff, render, sparse (default: the first
                   three)
  --pairs N        rounds per figure (default 7; at least 7 for a figure
                   worth quoting)
  --threads-curve  instead of the figures: verify's and log's speed-up on 1, 2,
                   4, 8 and all CPUs of the affinity mask
  --count-scaling  instead of the figures: verify's cost per rev at 300 and
                   30,000 revs, log's per row at 1 and 10 million rows
  --cpus LIST      the CPUs to pin to, e.g. 3,4,5,6 (default: the four least
                   busy CPUs of this process's affinity mask over one second;
                   all of them when it has fewer than four). The first one is
                   the one-core CPU.
  --scaling        in place of the fair table: verify at 30, 300 and 3,000
                   revs and log at 100,000, 1,000,000 and 3,000,000 rows, a
                   ratio at each size, and the ratio of the added work
                   between sizes (the time one size adds to the one before,
                   ours against the anchors': each process's start-up drops
                   out); the data of the largest sizes is deleted afterwards
                   unless --keep
  --keep           keep the scaling data
  BENCH_DIR=...    where the data is generated (default BUILD_DIR/bench-data,
                   under build/ so git ignores it); it is reused across runs
                   while the generator that made it is unchanged (its marker
                   holds the generator's digest), and made again otherwise

The work: verify on 300 revs of about 1 MB of JSON each (bench/verify_gen);
log on a 1,000,000-row manifest (bench/manifest_gen); migrate on the same 300
documents stored as zstd revs (bench/migrate_gen --documents), each run on a
fresh copy made and synced outside the timed region; tags: log of one rev
tagged 200,000 times with names in falling order, against the same in rising
order as its anchor (the fold of tags costs the same in either order).

The anchors are the packaged tools and libraries at their defaults, each one
process over all the files: `b3sum --num-threads 1`, `zstd -q -dc`, and the
bench programs gunzip_many (libdeflate's one-shot gzip inflate), gzip_many
(libdeflate's one-shot gzip at level 1) and simdjson_lines (simdjson's DOM
parser). They always run on the one-core CPU.

Each round runs loomstave with LOOMSTAVE_THREADS=1 pinned to one CPU, then
every anchor, then loomstave at its default threads pinned to four CPUs, so
both configurations are compared with the anchor runs of their own round.
Each round gives a ratio, loomstave / sum of the anchors (wall time; CPU time
too for migrate, whose wall time includes waiting for fsync); the table shows
the median of those ratios with their range, and the medians of wall time,
CPU time and peak resident memory. bench/timed_run launches every command:
it pins, forks, execs and waits, and reads the child's rusage, at a fraction
of a millisecond per run. One unrecorded round first warms the page cache.
All output goes to /dev/null.
"""
import argparse
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

# Targets, as ratios to the one-core anchor sums.
# The tags figure's anchor is our own run over the same names in their kindest order: the
# worst order may cost a fifth more, not a factor of the tag count.
# The JSON figures' anchor is the text mode of the same command on the same data: JSON may
# cost a twentieth more.
# show's anchors are the log of the same container and one gzip -dc of the rev
# shown (it must not read the other revs); diff's are show of each of its two
# revs.
ONE_CORE_TARGET = {"verify": 1.15, "log": 1.3, "migrate": 1.0, "tags": 1.2, "verify-json": 1.05, "log-json": 1.05,
                   "show": 1.3, "diff": 1.5, "render": 2.0}
# The sparse figure's anchor is b3sum on the same CPUs as ours: ours on many
# CPUs may take half as long again.
FOUR_CPU_TARGET = {"verify": 0.45, "log": 0.8, "migrate": 0.6, "sparse": 1.5}
TWO_CPU_TARGET = {"verify": 0.65, "log": 1.0, "migrate": 0.75, "sparse": 1.5}
MIB = 1024 * 1024


class Sample:
    def __init__(self, wall, cpu, rss):
        self.wall, self.cpu, self.rss = wall, cpu, rss


TIMED_RUN = None  # BUILD_DIR/bench/timed_run, set in main()


def run_once(argv, cpus, env=None, statuses=(0,)):
    """One run of argv pinned to cpus: wall, user+sys CPU and peak RSS."""
    with tempfile.NamedTemporaryFile("r", prefix="loomstave-bench-") as figures:
        proc = subprocess.run([TIMED_RUN, ",".join(map(str, cpus)), figures.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if proc.returncode not in statuses:
            sys.exit(f"{' '.join(argv[:6])} ... failed ({proc.returncode}): "
                     f"{proc.stderr.decode(errors='replace')[-2000:]}")
        wall, cpu, peak = figures.read().split()
    return Sample(float(wall), float(cpu), int(peak))


def environment(threads):
    env = dict(os.environ)
    if threads is None:
        env.pop("LOOMSTAVE_THREADS", None)
    else:
        env["LOOMSTAVE_THREADS"] = str(threads)
    return env


class Figure:
    """One work timed in rounds: ours on one core, the anchors, ours on many CPUs."""

    def __init__(self, name, size, ours, anchors, prepare=None, statuses=(0,)):
        self.name, self.size, self.ours, self.anchors, self.prepare = name, size, ours, anchors, prepare
        self.statuses = statuses  # the exit statuses ours may end with (a figure of a fault: 1)
        self.anchors_on_many = False  # the anchors run on the many CPUs (a tool that uses its own threads)
        self.one = []  # Sample per round
        self.many = []
        self.anchor_runs = {label: [] for label, _ in anchors}
        self.load = []  # the one-minute load average at the start of each round

    def measure(self, pairs, one_cpu, many_cpus):
        for round_ in range(pairs + 1):
            record = round_ > 0
            if record:
                self.load.append(os.getloadavg()[0])
            if self.prepare:
                self.prepare()
            one = run_once(self.ours, [one_cpu], environment(1), self.statuses)
            for label, argv in self.anchors:
                sample = run_once(argv, many_cpus if self.anchors_on_many else [one_cpu])
                if record:
                    self.anchor_runs[label].append(sample)
            if self.prepare:
                self.prepare()
            many = run_once(self.ours, many_cpus, environment(None), self.statuses)
            if record:
                self.one.append(one)
                self.many.append(many)
            print(f"  {self.name} {self.size}: round {round_}/{pairs}{'' if record else ' (warm-up)'}"
                  f" ours {one.wall:.3f} s / {many.wall:.3f} s", file=sys.stderr)

    def anchor_sum(self, i, what):
        return sum(getattr(runs[i], what) for runs in self.anchor_runs.values())

    def ratios(self, ours, what):
        return [getattr(s, what) / self.anchor_sum(i, what) for i, s in enumerate(ours)]


def med(values):
    return statistics.median(values)


def ratio_text(values):
    return f"{med(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def fmt_sample(samples):
    return (f"{med([s.wall for s in samples]):8.3f} {med([s.cpu for s in samples]):8.3f} "
            f"{med([s.rss for s in samples]) / MIB:9.1f}")


def report(fig, cpus, memory_bound):
    what = "cpu" if fig.name == "migrate" else "wall"
    n = len(cpus)
    print(f"\n== {fig.name}, {fig.size}")
    print(f"  {'':<46} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}")
    for label, runs in fig.anchor_runs.items():
        print(f"  {label:<46} {fmt_sample(runs)}")
    sums = [Sample(fig.anchor_sum(i, 'wall'), fig.anchor_sum(i, 'cpu'), 0) for i in range(len(fig.one))]
    print(f"  {'sum of the anchors':<46} {med([s.wall for s in sums]):8.3f} {med([s.cpu for s in sums]):8.3f}")
    print(f"  {f'loomstave, LOOMSTAVE_THREADS=1, CPU {cpus[0]}':<46} {fmt_sample(fig.one)}")
    print(f"  {f'loomstave, default threads, {n} CPUs':<46} {fmt_sample(fig.many)}")
    one_target = ONE_CORE_TARGET.get(fig.name)
    many_target = (FOUR_CPU_TARGET if n >= 4 else TWO_CPU_TARGET).get(fig.name)
    print(f"  ratio, median of {len(fig.one)} rounds (range); load average {min(fig.load):.1f} to {max(fig.load):.1f}:")
    other = "wall" if what == "cpu" else "cpu"
    one_goal = f"   target <= {one_target}" if one_target else ""
    print(f"    one core   {what:<4} {ratio_text(fig.ratios(fig.one, what))}{one_goal}")
    print(f"    one core   {other:<4} {ratio_text(fig.ratios(fig.one, other))}")
    many_goal = f"   target <= {many_target}" if many_target else ""
    print(f"    {n} CPUs     wall {ratio_text(fig.ratios(fig.many, 'wall'))}{many_goal}")
    print(f"    {n} CPUs     cpu  {ratio_text(fig.ratios(fig.many, 'cpu'))}")
    if memory_bound:
        for label, samples, threads in (("one core", fig.one, 1), (f"{n} CPUs", fig.many, n)):
            peak = med([s.rss for s in samples])
            bound = memory_bound(threads)
            print(f"    peak memory, {label}: {peak / MIB:.1f} MiB (bound {bound / MIB:.1f} MiB)")


# --- data ---------------------------------------------------------------------

def fingerprint(*paths):
    """What data made by these programs (or from these files) depends on: their bytes."""
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def is_done(done, stamp):
    """Whether the data behind a marker was made by the same programs: data made by an
    older generator (a different packer, say) is not comparable with fresh data."""
    try:
        with open(done) as f:
            return f.read() == stamp
    except OSError:
        return False


def mark_done(done, stamp):
    with open(done, "w") as f:
        f.write(stamp)


def generate(tool, args, done, stamp, outputs):
    """Runs a generator unless its marker says the data is complete and was made by the same
    generator; stale or partial outputs are removed first."""
    if is_done(done, stamp):
        return
    for path in outputs:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    print(f"generating: {os.path.basename(tool)} {' '.join(args)}", file=sys.stderr)
    subprocess.run([tool] + args, check=True, stdout=sys.stderr)
    mark_done(done, stamp)


def files(directory, suffix):
    return sorted(os.path.join(directory, f) for f in os.listdir(directory) if f.endswith(suffix))


def verify_data(build, work, revs):
    container = os.path.join(work, f"verify-{revs}.lsv")
    plain = os.path.join(work, f"verify-{revs}.json")
    tool = os.path.join(build, "bench", "verify_gen")
    stamp = fingerprint(tool)
    generate(tool, [container, str(revs)], container + ".done", stamp, [container, plain, plain + ".done"])
    gz = files(os.path.join(container, "revs"), ".json.gz")
    if not is_done(plain + ".done", stamp):
        # The documents as plain JSON files, for the JSON anchor.
        shutil.rmtree(plain, ignore_errors=True)
        os.makedirs(plain)
        for path in gz:
            with open(path, "rb") as f:
                data = zlib.decompress(f.read(), 31)
            with open(os.path.join(plain, os.path.basename(path)[:-3]), "wb") as out:
                out.write(data)
        mark_done(plain + ".done", stamp)
    return container, gz, files(plain, ".json"), plain


def log_data(build, work, rows):
    container = os.path.join(work, f"log-{rows}.lsv")
    manifest = os.path.join(container, "manifest.jsonl")
    tool = os.path.join(build, "bench", "manifest_gen")
    if not is_done(container + ".done", fingerprint(tool)):
        shutil.rmtree(container, ignore_errors=True)
    os.makedirs(container, exist_ok=True)
    generate(tool, [manifest, str(rows)], container + ".done", fingerprint(tool), [manifest])
    return container, manifest


def tags_data(build, work, rows, order):
    container = os.path.join(work, f"tags-{order}-{rows}.lsv")
    manifest = os.path.join(container, "manifest.jsonl")
    tool = os.path.join(build, "bench", "manifest_gen")
    if not is_done(container + ".done", fingerprint(tool)):
        shutil.rmtree(container, ignore_errors=True)
    os.makedirs(container, exist_ok=True)
    generate(tool, [manifest, str(rows), f"--tags-{order}"], container + ".done", fingerprint(tool), [manifest])
    return container


def remove_data(work, names):
    for name in names:
        for path in (os.path.join(work, name), os.path.join(work, name + ".done")):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)


# --- figures ------------------------------------------------------------------

def bench(build, name):
    return os.path.join(build, "bench", name)


def verify_figure(build, work, revs):
    container, gz, docs, _ = verify_data(build, work, revs)
    largest = max(os.path.getsize(d) for d in docs)
    packed = sum(os.path.getsize(g) for g in gz)
    json_bytes = sum(os.path.getsize(d) for d in docs)
    fig = Figure("verify", f"{revs} revs ({json_bytes / MIB:.0f} MiB of JSON, {packed / MIB:.0f} MiB packed)",
                 [os.path.join(build, "loomstave"), "verify", container],
                 [("b3sum --num-threads 1 (rev files)", ["b3sum", "--num-threads", "1"] + gz),
                  ("libdeflate one-shot gunzip (rev files)", [bench(build, "gunzip_many")] + gz),
                  ("simdjson DOM (documents)", [bench(build, "simdjson_lines")] + docs)])
    return fig, (lambda threads: 64 * MIB + threads * 4 * largest)


def log_figure(build, work, rows):
    container, manifest = log_data(build, work, rows)
    size = os.path.getsize(manifest)
    fig = Figure("log", f"{rows:,} rows ({size / MIB:.0f} MiB)",
                 [os.path.join(build, "loomstave"), "log", container],
                 [("b3sum --num-threads 1 (manifest)", ["b3sum", "--num-threads", "1", manifest]),
                  ("simdjson DOM (every line)", [bench(build, "simdjson_lines"), "--lines", manifest])])
    return fig, (lambda threads: 1.25 * size + 64 * MIB)


def tags_figure(build, work, rows):
    falling = tags_data(build, work, rows, "descending")
    rising = tags_data(build, work, rows, "ascending")
    fig = Figure("tags", f"{rows:,} tag rows of one rev, names falling",
                 [os.path.join(build, "loomstave"), "log", falling],
                 [("loomstave log, the same names rising", [os.path.join(build, "loomstave"), "log", rising])])
    return fig, None


def verify_json_figure(build, work, revs):
    container = verify_data(build, work, revs)[0]
    ours = os.path.join(build, "loomstave")
    fig = Figure("verify-json", f"{revs} revs, --json against the text",
                 [ours, "verify", "--json", container],
                 [("loomstave verify, text", [ours, "verify", container])])
    return fig, None


def log_json_figure(build, work, rows):
    container = log_data(build, work, rows)[0]
    ours = os.path.join(build, "loomstave")
    fig = Figure("log-json", f"{rows:,} rows, --json against the text",
                 [ours, "log", "--json", container],
                 [("loomstave log, text", [ours, "log", container])])
    return fig, None


def history_data(build, work, revs, entities):
    container = os.path.join(work, f"history-{revs}-{entities}.lsv")
    tool = bench(build, "verify_gen")
    generate(tool, [container, str(revs), str(entities)], container + ".done", fingerprint(tool), [container])
    return container


def show_figure(build, work, revs):
    container = history_data(build, work, revs, 300)
    ours = os.path.join(build, "loomstave")
    last = files(os.path.join(container, "revs"), ".json.gz")[-1]
    fig = Figure("show", f"the last of {revs:,} revs",
                 [ours, "show", container, "latest"],
                 [("loomstave log (the same manifest)", [ours, "log", container]),
                  ("gzip -dc (that rev)", ["gzip", "-dc", last])])
    return fig, None


def diff_figure(build, work, entities):
    container = history_data(build, work, 2, entities)
    ours = os.path.join(build, "loomstave")
    fig = Figure("diff", f"two revs of {entities:,} entities each",
                 [ours, "diff", container, "1", "2"],
                 [("loomstave show (rev 1)", [ours, "show", container, "1"]),
                  ("loomstave show (rev 2)", [ours, "show", container, "2"])])
    return fig, None


def sparse_figure(build, work, gib):
    container = os.path.join(work, f"sparse-{gib}.lsv")
    tool = bench(build, "verify_gen")
    generate(tool, [container, "--sparse", str(gib)], container + ".done", fingerprint(tool), [container])
    rev = files(os.path.join(container, "revs"), ".json.gz")[0]
    # The anchor runs on all the CPUs given (b3sum's own threads, which map
    # the file), as ours does in its many-CPU run: compare that column.
    fig = Figure("sparse", f"one sparse rev of {gib} GiB, its stamp wrong",
                 [os.path.join(build, "loomstave"), "verify", container],
                 [("b3sum (default threads)", ["b3sum", rev])], statuses=(1,))
    fig.anchors_on_many = True
    return fig, None


def render_figure(build, work, blocks):
    container = os.path.join(work, f"board-{blocks}.lsv")
    tool = bench(build, "verify_gen")
    generate(tool, [container, "--board", str(blocks)], container + ".done", fingerprint(tool), [container])
    ours = os.path.join(build, "loomstave")
    svg = subprocess.run([ours, "render", container], check=True, stdout=subprocess.PIPE).stdout
    fig = Figure("render", f"{blocks:,} blocks with their pins and routes (SVG {len(svg) / MIB:.1f} MiB)",
                 [ours, "render", container],
                 [("loomstave show (the same rev)", [ours, "show", container])])
    return fig, None


def migrate_figure(build, work, revs):
    _, _, _, plain = verify_data(build, work, revs)
    legacy = os.path.join(work, f"migrate-{revs}.lsv")
    tool = bench(build, "migrate_gen")
    generate(tool, [legacy, "--documents", plain], legacy + ".done",
             fingerprint(tool, bench(build, "verify_gen")), [legacy, legacy + ".json"])
    zst = files(os.path.join(legacy, "revs"), ".json.zst")
    docs = files(legacy + ".json", ".json")
    scratch = os.path.join(work, "migrate-run.lsv")

    def fresh_copy():
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(legacy, scratch)
        os.sync()  # the copy's dirty pages must not be written back inside the timed run

    fig = Figure("migrate", f"{revs} revs as zstd ({sum(map(os.path.getsize, zst)) / MIB:.0f} MiB)",
                 [os.path.join(build, "loomstave"), "migrate", scratch],
                 [("zstd -q -dc (revs)", ["zstd", "-q", "-dc"] + zst),
                  ("libdeflate one-shot gzip -1 (documents)", [bench(build, "gzip_many")] + docs)],
                 prepare=fresh_copy)
    return fig, None


# --- machine ------------------------------------------------------------------

def cpu_times():
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts[0].startswith("cpu") and parts[0] != "cpu":
                values = list(map(int, parts[1:]))
                times[int(parts[0][3:])] = (values[3] + values[4], sum(values))
    return times


def least_busy(cpus, count):
    before = cpu_times()
    time.sleep(1.0)
    after = cpu_times()

    def busy(c):
        idle = after[c][0] - before[c][0]
        total = after[c][1] - before[c][1]
        return 1.0 - idle / total if total else 0.0

    return sorted(sorted(cpus, key=busy)[:count])


def machine_text(cpus):
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return (f"machine: {model}, {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} in the affinity mask), "
            f"load average {load}; pinned to CPUs {','.join(map(str, cpus))} (one core: CPU {cpus[0]})")


def summary(figures, cpus):
    """The table for the README, in Markdown."""
    n = len(cpus)

    def ratios(fig, samples):
        text = f"{med(fig.ratios(samples, 'wall')):.2f} wall"
        if fig.name == "migrate":
            text = f"{med(fig.ratios(samples, 'cpu')):.2f} CPU, " + text
        return text

    def ours(samples):
        return (f"{med([s.wall for s in samples]):.2f} s wall, {med([s.cpu for s in samples]):.2f} s CPU, "
                f"{med([s.rss for s in samples]) / MIB:.0f} MiB peak")

    print(f"\n| work | one core: loomstave / anchors | {n} CPUs: loomstave / anchors (one-core anchors) "
          f"| loomstave, one core | loomstave, {n} CPUs | sum of the anchors |")
    print("|---|---|---|---|---|---|")
    for fig, _ in figures:
        sums_wall = med([fig.anchor_sum(i, "wall") for i in range(len(fig.one))])
        sums_cpu = med([fig.anchor_sum(i, "cpu") for i in range(len(fig.one))])
        print(f"| {fig.name}, {fig.size} | {ratios(fig, fig.one)} | {ratios(fig, fig.many)} "
              f"| {ours(fig.one)} | {ours(fig.many)} | {sums_wall:.2f} s wall, {sums_cpu:.2f} s CPU |")
    print(f"\nratios: median over {len(figures[0][0].one)} rounds of loomstave / sum of the anchors of the same round")


def scaling_summary(figures, cpus):
    """Ratio by size, and how far apart the sizes are."""
    n = len(cpus)
    print(f"\n| work | size | one core, wall | one core, CPU | {n} CPUs, wall |")
    print("|---|---|---|---|---|")
    for name in ("verify", "log"):
        rows = [fig for fig, _ in figures if fig.name == name]
        if not rows:
            continue
        columns = {"one core, wall": [], "one core, CPU": [], "many, wall": []}
        for fig in rows:
            values = (med(fig.ratios(fig.one, "wall")), med(fig.ratios(fig.one, "cpu")),
                      med(fig.ratios(fig.many, "wall")))
            for key, value in zip(columns, values):
                columns[key].append(value)
            print(f"| {name} | {fig.size} | {values[0]:.2f} | {values[1]:.2f} | {values[2]:.2f} |")
        spread = " | ".join(f"{max(v) / min(v) - 1:+.0%}".replace("+", "") for v in columns.values())
        print(f"| {name} | largest / smallest ratio - 1 | {spread} |")
        # What each added unit of work costs, ours against the anchors': the
        # start-up of each process (ours one, the anchors one each) drops out,
        # which at the smallest size is a good part of the anchors' time.
        for small, big in zip(rows, rows[1:]):
            def grown(fig_a, fig_b, samples, what):
                return med([getattr(s, what) for s in samples(fig_b)]) - med([getattr(s, what) for s in samples(fig_a)])

            def anchors_grown(what):
                def sums(fig):
                    return med([fig.anchor_sum(i, what) for i in range(len(fig.one))])
                return sums(big) - sums(small)

            wall = grown(small, big, lambda f: f.one, "wall") / anchors_grown("wall")
            cpu = grown(small, big, lambda f: f.one, "cpu") / anchors_grown("cpu")
            many = grown(small, big, lambda f: f.many, "wall") / anchors_grown("wall")
            print(f"| {name} | added work, {small.size.split(' (')[0]} to {big.size.split(' (')[0]} "
                  f"| {wall:.2f} | {cpu:.2f} | {many:.2f} |")


def threads_curve(build, work, allowed, pairs, works):
    """Speed-up of verify (300 revs) and log (1,000,000 rows) on 1, 2, 4, 8 and
    all the CPUs of the affinity mask, with as many threads: each count's run
    alternates with the one-thread run, and the figure is the median of the
    per-pair ratios of their wall times."""
    ours = os.path.join(build, "loomstave")
    targets = {"verify": verify_data(build, work, 300)[0], "log": log_data(build, work, 1_000_000)[0]}
    counts = [n for n in (2, 4, 8) if n < len(allowed)] + [len(allowed)]
    cpus_by_count = {n: least_busy(allowed, n) for n in [1] + counts}
    print(machine_text(cpus_by_count[counts[-1]]))
    rows = []
    for work_name in works:
        argv = [ours, work_name, targets[work_name]]
        for n in counts:
            ratios = []
            walls = []
            for round_ in range(pairs + 1):
                one = run_once(argv, cpus_by_count[1], environment(1))
                many = run_once(argv, cpus_by_count[n], environment(n))
                if round_ > 0:
                    ratios.append(one.wall / many.wall)
                    walls.append(many.wall)
            speedup = med(ratios)
            rows.append((work_name, n, speedup, speedup / n, med(walls)))
            print(f"  {work_name} on {n} CPUs: speed-up {speedup:.2f} (efficiency {speedup / n:.2f}), "
                  f"{med(walls):.3f} s", file=sys.stderr)
    print("\n| work | CPUs (threads) | speed-up over one | efficiency | wall s |")
    print("|---|---|---|---|---|")
    for work_name, n, speedup, efficiency, wall in rows:
        print(f"| {work_name} | {n} | {speedup:.2f} | {efficiency:.2f} | {wall:.3f} |")
    print(f"\nmedian over {pairs} rounds of (one-thread wall / n-thread wall), each pair run back to back")


def count_scaling(build, work, cpus, pairs):
    """verify's cost per rev and peak memory at 300 and 30,000 revs of about 700
    entities, and log's cost per row and peak memory at 1 and 10 million rows:
    one core, and the many CPUs; the small and the large run alternate."""
    ours = os.path.join(build, "loomstave")
    cases = [("verify", "rev", [(300, history_data(build, work, 300, 700)), (30_000, history_data(build, work, 30_000, 700))]),
             ("log", "row", [(1_000_000, log_data(build, work, 1_000_000)[0]),
                             (10_000_000, log_data(build, work, 10_000_000)[0])])]
    print(machine_text(cpus))
    print("\n| work | unit | where | small: s per unit, peak MiB | large: s per unit, peak MiB | large / small per unit |")
    print("|---|---|---|---|---|---|")
    for name, unit, sizes in cases:
        for where, pin, threads in (("one core", [cpus[0]], 1), (f"{len(cpus)} CPUs", cpus, None)):
            samples = {n: [] for n, _ in sizes}
            for round_ in range(pairs + 1):
                for n, container in sizes:
                    sample = run_once([ours, name, container], pin, environment(threads))
                    if round_ > 0:
                        samples[n].append(sample)
            (n_small, _), (n_large, _) = sizes
            small = med([x.wall for x in samples[n_small]]) / n_small
            large = med([x.wall for x in samples[n_large]]) / n_large
            rss_small = med([x.rss for x in samples[n_small]]) / MIB
            rss_large = med([x.rss for x in samples[n_large]]) / MIB
            print(f"| {name} {n_small:,} and {n_large:,} | {unit} | {where} | {small * 1e6:.2f} µs, {rss_small:.0f} MiB "
                  f"| {large * 1e6:.2f} µs, {rss_large:.0f} MiB | {large / small:.2f} |")
    print(f"\nmedians over {pairs} rounds")


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("build")
    parser.add_argument("works", nargs="*", default=[])
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--cpus")
    parser.add_argument("--scaling", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--threads-curve", action="store_true")
    parser.add_argument("--count-scaling", action="store_true")
    args = parser.parse_intermixed_args()
    for w in args.works:
        extra = ("migrate", "tags", "verify-json", "log-json", "show", "diff", "render", "sparse")
        if w not in ("verify", "log") + extra or (args.scaling and w in extra):
            parser.error(f"unknown work {w!r}: verify, log{'' if args.scaling else ', ' + ', '.join(extra)}")
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")
    build = os.path.abspath(args.build)
    global TIMED_RUN
    TIMED_RUN = bench(build, "timed_run")
    work = os.path.abspath(os.environ.get("BENCH_DIR", os.path.join(build, "bench-data")))
    os.makedirs(work, exist_ok=True)
    for tool in ("b3sum", "zstd"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run LOOMSTAVE_SETUP_BENCH=1 scripts/setup.sh")
    for program in ("loomstave", "bench/timed_run", "bench/verify_gen", "bench/manifest_gen", "bench/migrate_gen",
                    "bench/simdjson_lines", "bench/gunzip_many", "bench/gzip_many"):
        if not os.path.exists(os.path.join(build, program)):
            sys.exit(f"{os.path.join(build, program)} is missing: build with -DLOOMSTAVE_BENCH=ON")

    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus:
        cpus = [int(c) for c in args.cpus.split(",")]
    else:
        cpus = least_busy(allowed, min(4, len(allowed)))
    print(machine_text(cpus))
    if len(cpus) < 4:
        print(f"only {len(cpus)} CPUs to pin to: the default run uses all of them, not four")

    if args.threads_curve:
        threads_curve(build, work, allowed, args.pairs, args.works or ["verify", "log"])
        return
    if args.count_scaling:
        count_scaling(build, work, cpus, args.pairs)
        return

    if args.scaling:
        plan = [(verify_figure, 30), (verify_figure, 300), (verify_figure, 3000),
                (log_figure, 100_000), (log_figure, 1_000_000), (log_figure, 3_000_000)]
        if args.works:
            plan = [p for p in plan if p[0].__name__.split("_")[0] in args.works]
    else:
        makers = {"verify": (verify_figure, 300), "log": (log_figure, 1_000_000),
                  "migrate": (migrate_figure, 300), "tags": (tags_figure, 200_000),
                  "verify-json": (verify_json_figure, 300), "log-json": (log_json_figure, 1_000_000),
                  "show": (show_figure, 3000), "diff": (diff_figure, 10_000),
                  "render": (render_figure, 10_000), "sparse": (sparse_figure, 20)}
        plan = [makers[w] for w in (args.works or ["verify", "log", "migrate"])]

    figures = []
    for maker, size in plan:
        fig, bound = maker(build, work, size)
        fig.measure(args.pairs, cpus[0], cpus)
        report(fig, cpus, bound)
        figures.append((fig, bound))
    summary(figures, cpus)
    if args.scaling:
        scaling_summary(figures, cpus)
    print(machine_text(cpus).replace("machine:", "after: machine:", 1))
    if args.scaling and not args.keep:
        remove_data(work, ["verify-3000.lsv", "verify-3000.json", "log-3000000.lsv"])
        print(f"removed the 3,000-rev and 3,000,000-row data from {work} (--keep keeps it)")


if __name__ == "__main__":
    main()
