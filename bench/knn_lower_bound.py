#!/usr/bin/python3
"""Least distances any metric tree computes for an exact 10-NN query.

An object's distance to the query is spared only if some object p of the
data (a routing object: the tree keeps only objects of the data) tells it
apart by the triangle inequality, |d(q, p) - d(o, p)| > r, where r is the
query's final 10th distance (the search's radius only shrinks towards it).
This script counts, for the first queries, the objects that no p of the
data tells apart: every tree, however built, computes at least those
distances (and the routing objects' on top). Brute force with numpy: minutes
per query on 10^5 rows.

    bench/knn_lower_bound.py BASE.fvecs QUERIES.fvecs [QUERIES_TO_CHECK]
"""
import sys

import numpy as np


def fvecs(path):
    a = np.fromfile(path, dtype=np.int32)
    d = a[0]
    return a.reshape(-1, d + 1)[:, 1:].view(np.float32).astype(np.float64)


def main():
    base, queries = fvecs(sys.argv[1]), fvecs(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    squares = (base * base).sum(1)

    def distances(a):
        g = (a * a).sum(1)[:, None] + squares[None, :] - 2 * a @ base.T
        return np.sqrt(np.maximum(g, 0))

    for qi in range(count):
        dq = distances(queries[qi:qi + 1])[0]
        r = np.sort(dq)[9]
        unavoidable = 0
        for start in range(0, len(base), 400):
            rows = np.arange(start, min(start + 400, len(base)))
            # Only objects near the query are tested: counting fewer keeps
            # the figure a lower bound, and far ones are told apart anyway.
            near = rows[dq[rows] < 2 * r + 0.4]
            if len(near) == 0:
                continue
            do = distances(base[near])
            do[np.arange(len(near)), near] = np.nan  # p = o itself spares nothing
            told = np.nanmax(np.abs(do - dq[None, :]), 1) > r * (1 + 1e-9)
            unavoidable += int((~told).sum())
        print("query %d: 10th distance %.4f, at least %d of %d distances" %
              (qi, r, unavoidable, len(base)), flush=True)


if __name__ == "__main__":
    main()
