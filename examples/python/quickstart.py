#!/usr/bin/python3
"""The Python package on the shipped colour histograms: build an index, search
it exactly and approximately, judge the answers against the ground truth.

    PYTHONPATH=build/python examples/python/quickstart.py [DATA_DIR] [INDEX_DIR]
"""
import sys

import numpy as np

import simdex

data = sys.argv[1] if len(sys.argv) > 1 else "data"
path = sys.argv[2] if len(sys.argv) > 2 else "hist45-idx"


def fvecs(name):
    a = np.fromfile(f"{data}/{name}", dtype=np.int32)
    return a.reshape(-1, a[0] + 1)[:, 1:].view(np.float32)


X = fvecs("hist45-small.fvecs")        # 5000 x 45 float32
Q = fvecs("hist45-small_query.fvecs")  # 50 x 45
truth = np.fromfile(f"{data}/hist45-small_gt10_dist.bin").reshape(50, 10)

idx = simdex.Index.create(path, metric="l2", dim=45, max_distance=1.415, overwrite=True)
idx.add(X)
print("added:", len(idx), idx.costs)

D, I = idx.knn(Q, k=10)  # exact, every core
print("query 0:", I[0], D[0].round(4))
print("exact:   recall@10 =", np.mean(D <= truth[:, -1:]), idx.costs)

D2, I2 = idx.knn(Q, k=10, method=2, threshold=0.3)
print("method 2: recall@10 =", np.mean(D2 <= truth[:, -1:]), idx.costs)

lims, RD, RI = idx.range(Q, r=0.2)
print("range 0.2: results of the first queries", np.diff(lims)[:8], idx.costs)
print("per-query costs of query 0 (distances, reads, writes):", idx.query_costs[0])

print("stats:", idx.stats(progress=False))
info = idx.info()
print("info:", {k: info[k] for k in ("class_name", "dim", "max_distance", "height", "nodes",
                                     "entries", "file_size")})
print("check:", idx.check() or "ok")
idx.close()

with simdex.Index.open(path) as idx:
    try:
        idx.knn(np.zeros((1, 44)))
    except simdex.InvalidArgumentError as e:
        print("error:", e)
