"""Simdex: disk-based similarity search in metric spaces.

    import numpy as np, simdex
    idx = simdex.Index.create("idx", metric="l2", dim=45)
    idx.add(X)                        # or idx.add(X, ids=ids); bulk=True on an empty index
    D, I = idx.knn(Q, k=10)           # exact; method=2, threshold=0.3 approximate
    lims, D, I = idx.range(Q, r=0.2)  # FAISS-style: query i is D[lims[i]:lims[i+1]]
    idx.costs                         # distances, page reads, page writes of the last call
    idx.stats(); idx.info(); idx.check()
    idx = simdex.Index.open("idx")

Vectors of any dimension (metric l2, l1, linf or angular; dtype float32 or
float64), strings (metric="edit": lists of str) and bit codes
(metric="hamming": lists of bytes) are served by the shipped plug-ins.

Objects come from plug-in classes found in the component registry
($SIMDEX_REGISTRY, else ~/.local/share/simdex/registry.txt): run
`simdex register` once after installing. Every failure raises a subclass of
simdex.Error carrying the engine's message.
"""
from ._simdex import (AlreadyExistsError, CancelledError, CorruptionError, Costs, Error, Index,
                      InvalidArgumentError, IOError, NotFoundError, NotSupportedError,
                      PreconditionError, default_threads)

__all__ = ["Index", "Costs", "Error", "NotFoundError", "InvalidArgumentError",
           "PreconditionError", "AlreadyExistsError", "CorruptionError", "IOError",
           "NotSupportedError", "CancelledError", "default_threads"]
