#!/usr/bin/python3
"""Bulk loading and optimize against insertion, through the simdex command.

For each data set: builds one index by insertion (`simdex insert`) and one by
bulk loading (`simdex insert --bulk`), optimizes a copy of each
(`simdex optimize`), and reports build speed (rows/s and the ratio), leaf
fill, file size against the raw float64 data, and the distances an exact
10-NN query computes on each tree, checked against brute force
(`simdex truth`). See bench/README.md.

    bench/bulk_bench.py [--simdex PATH] [--work DIR] [--rows N ...] [--hist] [--skip-insert]
                        [--skip-optimize]
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd, **kw):
    print("$ " + " ".join(cmd), file=sys.stderr, flush=True)
    start = time.monotonic()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, **kw).stdout.decode()
    return out, time.monotonic() - start


class Simdex:
    def __init__(self, path, registry):
        self.path = path
        self.registry = registry

    def __call__(self, *args):
        return run([self.path, "--registry", self.registry, "-q", *args])


def info(simdex, idx):
    out, _ = simdex("info", idx, "--format", "json")
    return json.loads(out)


def knn_costs(simdex, idx, queries, k):
    out, _ = simdex("knn", idx, queries, "-k", str(k), "--format", "json")
    j = json.loads(out)
    dists = [q["cost"]["distances"] for q in j["queries"]]
    reads = [q["cost"]["page_reads"] for q in j["queries"]]
    results = [[r["distance"] for r in q["results"]] for q in j["queries"]]
    return sum(dists) / len(dists), sum(reads) / len(reads), results


def truth_distances(path, k):
    data = open(path, "rb").read()
    values = struct.unpack("<%dd" % (len(data) // 8), data)
    return [list(values[i:i + k]) for i in range(0, len(values), k)]


def measure(simdex, work, name, base, queries, dim, max_distance, rows, skip_insert,
            skip_optimize=False):
    k = 10
    cls = "VectorA" if dim == 45 else "VectorB"
    prefix = os.path.join(work, name + "_truth")
    simdex("truth", base, queries, "-k", str(k), "-o", prefix)
    truth = truth_distances(prefix + "_dist.bin", k)
    report = {"data": name, "rows": rows, "dimension": dim,
              "raw_float64_bytes": rows * dim * 8}
    builds = [("bulk", ["--bulk"])]
    if not skip_insert:
        builds.insert(0, ("insert", []))
    for kind, extra in builds:
        idx = os.path.join(work, "%s-%s" % (name, kind))
        shutil.rmtree(idx, ignore_errors=True)
        simdex("create", idx, "--class", cls, "--max-distance", str(max_distance))
        _, seconds = simdex("insert", idx, base, *extra)
        variants = [(kind, idx)]
        report[kind + "_seconds"] = seconds
        report[kind + "_rows_per_s"] = rows / seconds
        if not skip_optimize:
            opt = idx + "-opt"
            shutil.rmtree(opt, ignore_errors=True)
            shutil.copytree(idx, opt)
            _, opt_seconds = simdex("optimize", opt)
            variants.append((kind + "+optimize", opt))
            report[kind + "+optimize_seconds"] = opt_seconds
        for label, d in variants:
            i = info(simdex, d)
            leaf = [l for l in i["levels"] if l["level"] == 0][0]
            start = time.monotonic()
            dist, reads, results = knn_costs(simdex, d, queries, k)
            query_seconds = (time.monotonic() - start) / len(results)
            exact = all(r == t for r, t in zip(results, truth)) and len(results) == len(truth)
            report[label] = {"leaf_fill": leaf["fill"], "height": i["height"],
                             "file_bytes": i["file_bytes"],
                             "file_vs_raw": i["file_bytes"] / report["raw_float64_bytes"],
                             "knn10_distances_per_query": dist, "knn10_reads_per_query": reads,
                             "knn10_seconds_per_query": query_seconds,
                             "results_equal_brute_force": exact}
    if "insert" in report:
        report["build_speedup"] = report["bulk_rows_per_s"] / report["insert_rows_per_s"]
        base_cost = report["insert"]["knn10_distances_per_query"]
        for label in ("insert+optimize", "bulk", "bulk+optimize"):
            if label in report:
                report[label]["knn10_distances_vs_insert"] = \
                    report[label]["knn10_distances_per_query"] / base_cost
    print(json.dumps(report, indent=2), flush=True)
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--simdex", default=os.path.join(ROOT, "build/tools/simdex/simdex"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build/bulk-bench"))
    ap.add_argument("--rows", type=int, nargs="*", default=[100000],
                    help="clustered 45-d data sets to generate (rows each)")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--hist", action="store_true", help="also the shipped histogram samples")
    ap.add_argument("--skip-insert", action="store_true",
                    help="bulk loading only (for sizes where insertion takes too long)")
    ap.add_argument("--skip-optimize", action="store_true",
                    help="no optimized copies (for sizes where copying the index takes too long)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    registry = os.path.join(args.work, "registry.txt")
    simdex = Simdex(args.simdex, registry)
    simdex("register")
    reports = []
    for rows in args.rows:
        base = os.path.join(args.work, "clustered%d.fvecs" % rows)
        queries = os.path.join(args.work, "clustered%d_query.fvecs" % rows)
        if not os.path.exists(base):
            simdex("generate", base, "-n", str(rows), "-d", "45", "--queries", str(args.queries),
                   "--query-out", queries)
        # Coordinates lie in [0, 1]: no two points are further apart than sqrt(45).
        reports.append(measure(simdex, args.work, "clustered%d" % rows, base, queries, 45, 6.71,
                               rows, args.skip_insert, args.skip_optimize))
    if args.hist:
        for dim in (45, 144):
            data = os.path.join(ROOT, "data", "hist%d-small" % dim)
            reports.append(measure(simdex, args.work, "hist%d-small" % dim, data + ".fvecs",
                                   data + "_query.fvecs", dim, 1.415, 5000, False,
                                   args.skip_optimize))
    with open(os.path.join(args.work, "report.json"), "w") as f:
        json.dump(reports, f, indent=2)


if __name__ == "__main__":
    main()
