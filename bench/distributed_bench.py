#!/usr/bin/python3
"""A sharded index on a local Dask cluster against one index.

Generates clustered 45-d rows with `simdex generate` (fixed seed), builds one
index in this process and a sharded index (4 shards by default) under each
assignment rule on a local cluster of 2 worker processes, and prints in one
run: build times, batch k-NN throughput (one index on 2 threads against the
shards, one thread per task), distances per query, how many shards a query
goes to, and the fan-out cost: the time of a one-query batch against one
index's, and the round trip of an empty Dask task. Ratios are against the one index measured
in the same run; every sharded answer is checked against its distances.

    bench/distributed_bench.py --build build [--rows 1000000] [--queries 1000]
        [--shards 4] [--workers 2] [--rules centres,hash,round_robin] [--work DIR]
        [--reuse]
"""
import argparse
import logging
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", help="the build directory")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--rules", default="centres,hash,round_robin")
    ap.add_argument("--tiny", type=int, default=20, help="one-query batches timed")
    ap.add_argument("-k", type=int, default=10)
    ap.add_argument("--reuse", action="store_true",
                    help="reuse the one index (and its build time) of an earlier run in --work")
    ap.add_argument("--work", help="directory for data and indexes (default: a temporary one)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(build, "python")] + os.environ.get("PYTHONPATH", "").split(os.pathsep))
    os.environ.setdefault("SIMDEX_REGISTRY", os.path.join(build, "simdex-registry.txt"))
    tool = os.path.join(build, "tools", "simdex", "simdex")
    work = args.work or tempfile.mkdtemp(prefix="simdex-dist-bench-")
    os.makedirs(work, exist_ok=True)
    import simdex
    from simdex.distributed import ShardedIndex
    from distributed import Client, LocalCluster

    base_file = os.path.join(work, f"base-{args.rows}.npy")
    query_file = os.path.join(work, f"queries-{args.queries}.npy")
    if not os.path.exists(base_file) or not os.path.exists(query_file):
        subprocess.run([tool, "-q", "generate", base_file, "-n", str(args.rows), "-d", "45",
                        "--seed", "11", "--queries", str(args.queries), "--query-out",
                        query_file], check=True)
    X = np.load(base_file)
    Q = np.load(query_file)
    far = 2 * np.sqrt(((X - X[0]) ** 2).sum(axis=1)).max() * (1 + 1e-5)
    print(f"data: {len(X)} rows of 45, {len(Q)} queries, k = {args.k}; "
          f"{args.shards} shards on {args.workers} worker processes")

    one_dir = os.path.join(work, "one")
    record = os.path.join(work, "one-build-seconds.txt")
    one = None
    if args.reuse and os.path.exists(record):
        # Built by an earlier run on the same data: its build time comes from
        # that run, the rest is measured in this one.
        one = simdex.Index.open(one_dir)
        if len(one) == len(X):
            with open(record) as f:
                one_build = float(f.read())
            print(f"one index: built by an earlier run in {one_build:.1f} s")
        else:
            one.close()
            one = None
    if one is None:
        one = simdex.Index.create(one_dir, metric="l2", dim=45, max_distance=far,
                                  overwrite=True)
        one_build, _ = timed(lambda: one.add(X, progress=False))
        with open(record, "w") as f:
            f.write(f"{one_build}\n")
    one_knn, (D1, I1) = timed(lambda: one.knn(Q, k=args.k, threads=2))
    one_dist = one.costs.distances / len(Q)
    tiny = []
    for i in range(args.tiny):
        tiny.append(timed(lambda: one.knn(Q[i:i + 1], k=1, threads=1))[0])
    one_tiny = float(np.median(tiny))
    print(f"one index: build {one_build:.1f} s ({len(X) / one_build:.0f} rows/s); "
          f"knn {len(Q) / one_knn:.1f} queries/s on 2 threads, {one_dist:.0f} distances/query; "
          f"one-query batch {one_tiny * 1e3:.2f} ms")

    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR)
    client = Client(cluster)
    # The scheduler's round trip alone: a task that does nothing, per round.
    trips = []
    for i in range(args.tiny):
        trips.append(timed(lambda: client.submit(int, i, pure=False).result())[0])
    print(f"Dask round trip of an empty task: {np.median(trips) * 1e3:.2f} ms")
    print()
    print("rule         build s  build x  sizes (min/max)  route  queries/s  throughput x  "
          "distances/q  dist x  shards/q  1-query ms  fan-out x")
    for rule in args.rules.split(","):
        root = os.path.join(work, f"sharded-{rule}")
        idx = ShardedIndex.create(root, shards=args.shards, metric="l2", dim=45,
                                  max_distance=far, assign=rule, client=client, overwrite=True)
        t_build, _ = timed(lambda: idx.add(X))
        sizes = idx.shard_sizes
        for route in ((True, False) if rule == "centres" else (False,)):
            t_knn, (D, I) = timed(lambda: idx.knn(Q, k=args.k, route=route))
            if not np.array_equal(D, D1):
                raise SystemExit(f"{rule}: the sharded distances differ from one index's")
            dist = idx.query_costs[:, 0].mean()
            per_q = idx.shards_searched.mean()
            tiny = []
            for i in range(args.tiny):
                tiny.append(timed(lambda: idx.knn(Q[i:i + 1], k=1, route=route))[0])
            t_tiny = float(np.median(tiny))
            print(f"{rule:12s} {t_build:7.1f}  {one_build / t_build:7.2f}  "
                  f"{min(sizes):7d}/{max(sizes):<7d}  {'yes' if route else 'no':5s}  "
                  f"{len(Q) / t_knn:9.1f}  {one_knn / t_knn:12.2f}  {dist:11.0f}  "
                  f"{dist / one_dist:6.2f}  {per_q:8.2f}  {t_tiny * 1e3:10.2f}  "
                  f"{t_tiny / one_tiny:9.1f}")
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
