#!/usr/bin/python3
"""Batch k-NN through the Python package on 1 and on N threads.

Generates clustered 45-d data with `simdex generate` (10^5 rows and 1000
queries by default, fixed seed), builds the index once through the package,
then times Index.knn(Q, k=10) with threads=1 and threads=N, alternating, and
prints the best time of each, their ratio, and whether the answers and the
per-query costs are identical.

    scripts/test.sh   # or any build with the package
    bench/python_threads.py --build build [--rows 100000] [--queries 1000]
                            [--threads 2] [--repeat 3] [--work DIR]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", help="the build directory")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("-k", type=int, default=10)
    ap.add_argument("--work", help="directory for the data and the index (default: a temporary one)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    tool = os.path.join(build, "tools", "simdex", "simdex")
    work = args.work or tempfile.mkdtemp(prefix="simdex-bench-")
    os.makedirs(work, exist_ok=True)
    # The build tree's registry holds this build's modules.
    os.environ.setdefault("SIMDEX_REGISTRY", os.path.join(build, "simdex-registry.txt"))
    import simdex

    base_file = os.path.join(work, f"base-{args.rows}.npy")
    query_file = os.path.join(work, f"queries-{args.queries}.npy")
    if not os.path.exists(base_file) or not os.path.exists(query_file):
        subprocess.run([tool, "-q", "generate", base_file, "-n", str(args.rows), "-d", "45",
                        "--seed", "11", "--queries", str(args.queries), "--query-out",
                        query_file], check=True)
    X = np.load(base_file)
    Q = np.load(query_file)
    index_dir = os.path.join(work, f"index-{args.rows}")
    t0 = time.perf_counter()
    idx = None
    if os.path.exists(os.path.join(index_dir, "index.M3")):
        # Built by an earlier run (the data files are repeatable).
        idx = simdex.Index.open(index_dir)
        if len(idx) != args.rows:
            idx.close()
            idx = None
    built = idx is None
    if built:
        idx = simdex.Index.create(index_dir, metric="l2", dim=45, overwrite=True)
        idx.add(X, progress=False)
    build_s = time.perf_counter() - t0

    best = {}
    cpu = {}
    waits = {}
    answers = {}
    for _ in range(args.repeat):
        for threads in (1, args.threads):
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            t0 = time.perf_counter()
            D, I = idx.knn(Q, k=args.k, threads=threads)
            elapsed = time.perf_counter() - t0
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            if elapsed < best.get(threads, float("inf")):
                best[threads] = elapsed
                # CPU seconds of the whole process, and the times a thread
                # went to sleep (a lock the threads queue on would show here).
                cpu[threads] = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
                waits[threads] = r1.ru_nvcsw - r0.ru_nvcsw
            answers[threads] = (D, I, idx.query_costs.copy())
    one, many = answers[1], answers[args.threads]
    identical = all(np.array_equal(a, b) for a, b in zip(one, many))
    how = f"built in {build_s:.1f} s" if built else "opened from an earlier run"
    print(f"index: {args.rows} rows of 45, {how}; "
          f"{args.queries} queries, k = {args.k}, best of {args.repeat}")
    print(f"distances per query: {one[2][:, 0].mean():.1f}, "
          f"page reads per query: {one[2][:, 1].mean():.1f}")
    for threads in (1, args.threads):
        print(f"{threads} thread(s): {best[threads]:.3f} s wall "
              f"({1e6 * best[threads] / args.queries:.0f} us/query), {cpu[threads]:.3f} s CPU, "
              f"{waits[threads]} voluntary context switches")
    print(f"load average at the end: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"speed-up: {best[1] / best[args.threads]:.2f}x; identical results and costs: "
          f"{'yes' if identical else 'NO'}")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
