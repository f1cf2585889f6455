#!/usr/bin/python3
"""Least distances any metric tree computes for an exact 10-NN query.

An object's distance to the query is spared only if some object p of the
data (a routing object: the tree keeps only objects of the data) tells it
apart by the triangle inequality, |d(q, p) - d(o, p)| > r, where r is the
query's final 10th distance (the search's radius only shrinks towards it).
This script counts, for the chosen queries, the objects that no p of the
data tells apart: every tree, however built, computes at least those
distances (and the routing objects' on top). Brute force with numpy: minutes
per query on 10^5 rows.

Only objects near the query are tested (d(q, o) < 2r + 0.4): counting fewer
keeps the figure a lower bound, and far ones are told apart anyway.

With --sample N, only N objects drawn at random (fixed seed) from those near
ones are tested, each still against every object of the data as p, and the
count is scaled up: an estimate of the bound, with a 95% interval from the
binomial share, for sets too large to test every object (10^6 rows: about a
minute per query for N = 1000).

    bench/knn_lower_bound.py BASE.fvecs QUERIES.fvecs [COUNT] [--first I]
                             [--sample N] [--seed S]

prints one line per query: the 10th distance, the objects tested, and the
bound (or the estimate and its interval).
"""
import argparse
import math

import numpy as np


def fvecs(path):
    a = np.fromfile(path, dtype=np.int32)
    d = a[0]
    return a.reshape(-1, d + 1)[:, 1:].view(np.float32).astype(np.float64)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base")
    ap.add_argument("queries")
    ap.add_argument("count", type=int, nargs="?", default=3, help="queries to check")
    ap.add_argument("--first", type=int, default=0, help="first query to check")
    ap.add_argument("--sample", type=int, default=0,
                    help="test only this many of the near objects, drawn at random")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    base, queries = fvecs(args.base), fvecs(args.queries)
    squares = (base * base).sum(1)
    rng = np.random.default_rng(args.seed)

    def distances(a):
        g = (a * a).sum(1)[:, None] + squares[None, :] - 2 * a @ base.T
        return np.sqrt(np.maximum(g, 0))

    chunk = max(1, min(400, int(4e7 // len(base))))  # rows tested at once: ~320 MB of distances
    for qi in range(args.first, min(args.first + args.count, len(queries))):
        dq = distances(queries[qi:qi + 1])[0]
        r = np.sort(dq)[9]
        near = np.flatnonzero(dq < 2 * r + 0.4)
        tested = near
        if 0 < args.sample < len(near):
            tested = np.sort(rng.choice(near, args.sample, replace=False))
        unavoidable = 0
        for start in range(0, len(tested), chunk):
            rows = tested[start:start + chunk]
            do = distances(base[rows])
            do[np.arange(len(rows)), rows] = np.nan  # p = o itself spares nothing
            told = np.nanmax(np.abs(do - dq[None, :]), 1) > r * (1 + 1e-9)
            unavoidable += int((~told).sum())
        if len(tested) == len(near):
            print("query %d: 10th distance %.4f, %d near objects tested, at least %d of %d "
                  "distances" % (qi, r, len(near), unavoidable, len(base)), flush=True)
        else:
            share = unavoidable / len(tested)
            half = 1.96 * math.sqrt(max(share * (1 - share), 1e-12) / len(tested))
            print("query %d: 10th distance %.4f, %d of %d near objects tested, about %d of %d "
                  "distances (95%%: %d to %d)" %
                  (qi, r, len(tested), len(near), round(share * len(near)), len(base),
                   round(max(share - half, 0) * len(near)),
                   round(min(share + half, 1) * len(near))), flush=True)


if __name__ == "__main__":
    main()
