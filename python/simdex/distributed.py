"""A sharded index: S simdex indexes under one root, searched as Dask tasks.

    from dask.distributed import Client
    from simdex.distributed import ShardedIndex
    client = Client()                          # or Client("tcp://scheduler:8786")
    idx = ShardedIndex.create("root", shards=4, metric="l2", dim=45,
                              max_distance=1.415, assign="centres", client=client)
    idx.add(X)                                 # rows go to shards, shards fill in parallel
    D, I = idx.knn(Q, k=10)                    # as one index over all rows would answer
    lims, D, I = idx.range(Q, r=0.2)
    idx.query_costs, idx.shard_costs           # distances, page reads, page writes
    idx = ShardedIndex.open("root", client=client)

The root holds one index directory per shard ("shard-000", ...), the manifest
"shards.json" (shards, assignment rule, centres and their covering radii, row
counts) and "sample.npy" (a uniform sample of the rows for the merged distance
distribution). Workers share nothing but these directories: every task opens
the shard it names (and keeps it open until the manifest's generation moves).
The client that calls add or stats is the only writer of an index.

Assignment rules: "round_robin" (row number modulo S), "hash" (of the
identifier) and "centres" (the nearest of S rows sampled from the first
batch). Under "centres" a query skips every shard whose ball (centre, covering
radius) lies farther than its current k-th distance or radius: the answers
stay exact. docs/distributed.md says how to run it on several machines.
"""
import json
import os
import uuid
import warnings

import numpy as np

from . import (AlreadyExistsError, CorruptionError, Index, InvalidArgumentError, NotFoundError,
               NotSupportedError)
from . import Error as _SimdexError

__all__ = ["ShardedIndex", "ShardError", "MANIFEST", "ASSIGN_RULES"]

MANIFEST = "shards.json"
SAMPLE = "sample.npy"
ASSIGN_RULES = ("centres", "hash", "round_robin")
# As many rows as the statistics pass of one index samples.
SAMPLE_ROWS = 3000
DENSITY_INTERVALS = 1000
_FORMAT = 1


class ShardError(_SimdexError):
    """A shard's task failed (its worker died, or the shard refused the call);
    the call answered nothing rather than a partial answer."""


# ---- worker side: plain functions, so that any worker can run them ----

_open_shards = {}


def _shard(path, generation):
    """The shard's index, opened once per worker and manifest generation."""
    held = _open_shards.get(path)
    if held is not None and held[0] == generation and not held[1].closed:
        return held[1]
    if held is not None:
        held[1].close()
    idx = Index.open(path)
    _open_shards[path] = (generation, idx)
    return idx


def _forget(path):
    held = _open_shards.pop(path, None)
    if held is not None:
        held[1].close()


def _task_create(path, create_args):
    idx = Index.create(path, **create_args)
    n = len(idx)
    idx.close()
    return n


def _task_add(path, rows, ids, start, create_args):
    """Adds rows to a shard that held `start` rows before this add. A retry
    after a worker died half-way adds only the rows not yet in (the index
    commits row by row), so a retried task never stores a row twice."""
    _forget(path)
    if create_args is not None:
        # The maximum distance is known now: the shard, still empty, is made
        # again with it.
        idx = Index.open(path)
        empty = len(idx) == 0
        idx.close()
        if empty:
            Index.create(path, overwrite=True, **create_args).close()
    with Index.open(path) as idx:
        done = len(idx) - start
        if done < 0 or done > len(rows):
            raise ShardError(f"{path} holds {len(idx)} rows; the add expected {start} "
                             f"to {start + len(rows)}: another writer changed it")
        if done < len(rows):
            idx.add(rows[done:], ids=None if ids is None else ids[done:], progress=False)
        cost = tuple(idx.costs)
        return len(idx), cost


def _task_knn(path, generation, q, k, method, threshold, threads):
    idx = _shard(path, generation)
    D, I = idx.knn(q, k=k, method=method, threshold=threshold, threads=threads)
    return D, I, idx.query_costs


def _task_range(path, generation, q, r, method, threshold, threads):
    idx = _shard(path, generation)
    lims, D, I = idx.range(q, r=r, method=method, threshold=threshold, threads=threads)
    return lims, D, I, idx.query_costs


def _task_stats(path):
    _forget(path)
    with Index.open(path) as idx:
        return idx.stats(progress=False)


def _task_write_density(path, density, distribution):
    """Replaces a shard's distance distribution by the merged one."""
    _forget(path)
    for name, text in (("Density.dat", density), ("Distribution.dat", distribution)):
        target = os.path.join(path, name)
        scratch = target + ".merged.tmp"
        with open(scratch, "w", encoding="ascii") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(scratch, target)
    with Index.open(path) as idx:  # the engine must accept the files
        return idx.info()["statistics_measured"]


def _task_info(path, generation):
    return _shard(path, generation).info()


def _task_check(path):
    _forget(path)
    with Index.open(path) as idx:
        return idx.check(), len(idx)


# ---- the client side ----

def _splitmix64(x):
    """A fixed hash of identifiers, the same in every process."""
    z = (x.astype(np.uint64) + np.uint64(0x9E3779B97F4A7C15))
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def _l2_to(rows, points):
    """Distances (len(rows) x len(points)), each row to each point."""
    out = np.empty((len(rows), len(points)))
    for j, p in enumerate(points):
        diff = rows - p
        out[:, j] = np.sqrt(np.einsum("ij,ij->i", diff, diff))
    return out


def _g(x):
    """A real as the engine's statistics files write it (6 significant
    digits, general format)."""
    return "%g" % x


def _density_files(sample, max_distance):
    """Density.dat and Distribution.dat of the distances among the sample,
    laid out as one index's statistics pass writes them."""
    # The shard reads the maximum distance back from its files.
    max_distance = float(_g(max_distance))
    n = DENSITY_INTERVALS
    eps = (max_distance - 0.0) / n
    s = len(sample)
    weight = (1.0 / (float(s) * s)) / eps
    counts = np.zeros(n + 1, dtype=np.int64)
    for i0 in range(0, s, 256):
        d = _l2_to(sample, sample[i0:i0 + 256]).ravel()
        d = np.where(d >= 0, np.minimum(d, max_distance), 0.0)
        d = np.where(np.isnan(d), 0.0, d)
        counts += np.bincount(np.minimum((d / eps).astype(np.int64), n), minlength=n + 1)
    values = counts * weight
    lines = [f"0 {_g(max_distance)} {n}"]
    points = []
    for i in range(n + 1):
        x = min(0.0 + i * eps, max_distance)
        j = min(int(x / eps), n)
        while values[j] == 0.0 and j < n:
            j += 1
        points.append((x, values[j]))
        lines.append(f"{_g(x)} {_g(values[j])}")
    density = "\n".join(lines) + "\n"
    # The running sum of the points as written, as the engine derives it.
    upper = max_distance
    step = upper / n
    total = 0.0
    dist = [f"0 {_g(upper)} {n}"]
    for x, y in points:
        total = total + float(_g(y)) * step
        dist.append(f"{_g(float(_g(x)))} {_g(total)}")
    return density, "\n".join(dist) + "\n"


def _as_rows(x, dim, what):
    try:
        a = np.asarray(x, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise InvalidArgumentError(f"{what}: real numbers expected ({e})") from None
    if a.ndim == 1:
        a = a.reshape(1, -1)
    if a.ndim != 2 or a.shape[1] != dim:
        got = a.shape[-1] if a.ndim else 0
        raise InvalidArgumentError(f"{what} have {got} values per row; this index holds {dim}")
    bad = ~np.isfinite(a)
    if bad.any():
        r, c = np.argwhere(bad)[0]
        kind = "NaN" if np.isnan(a[r, c]) else "infinite"
        raise InvalidArgumentError(f"{what}: row {r}, value {c} is {kind}")
    return np.ascontiguousarray(a)


class ShardedIndex:
    """S indexes under one root directory, built and searched as Dask tasks.

    client: a dask.distributed Client, a scheduler address ("tcp://host:8786"),
    or None: the default client if one is running, else the calling process.
    retries: how often a task whose worker died is started again before the
    call fails with ShardError (the scheduler's own allowed-failures come
    first). threads: the threads each shard task searches with."""

    def __init__(self, root, manifest, client, retries, threads):
        self._root = os.path.abspath(root)
        self._m = manifest
        self._owned_client = None
        if isinstance(client, str):
            from distributed import Client
            client = Client(client)
            self._owned_client = client
        elif client is None:
            try:
                from distributed import default_client
                client = default_client()
            except (ImportError, ValueError):
                client = None
        self._client = client
        self.retries = int(retries)
        self.threads = int(threads)
        self._query_costs = None
        self._shard_costs = None
        self._shards_searched = None

    # ---- making and opening ----

    @classmethod
    def create(cls, root, shards=4, metric="l2", dim=None, dtype="float64", *,
               assign="centres", max_distance=None, cls_name="", centres=None,
               placement=None, client=None, retries=1, threads=1, overwrite=False):
        """Lays out `shards` empty indexes under root and the manifest.
        assign: "centres", "hash" or "round_robin". centres: S rows to use
        as centres (else sampled from the first add). placement: one Dask
        worker name per shard, to run every task of a shard on that worker
        (for shard directories on the workers' own disks)."""
        if not isinstance(shards, (int, np.integer)) or shards < 1:
            raise InvalidArgumentError(f"shards = {shards}: at least 1")
        if assign not in ASSIGN_RULES:
            raise InvalidArgumentError(f"unknown assignment rule {assign!r}: "
                                       f"one of {', '.join(ASSIGN_RULES)}")
        if assign == "centres" and metric != "l2":
            raise NotSupportedError(f"assignment by centres needs the l2 metric, not {metric}")
        if max_distance is not None and not (np.isfinite(max_distance) and max_distance > 0):
            raise InvalidArgumentError("the maximum distance must be a positive finite number")
        if placement is not None and len(placement) != shards:
            raise InvalidArgumentError(f"{len(placement)} placements for {shards} shards")
        if centres is not None:
            if assign != "centres":
                raise InvalidArgumentError(f"centres given for assignment by {assign}")
            if len(centres) != shards:
                raise InvalidArgumentError(f"{len(centres)} centres for {shards} shards")
        root = os.path.abspath(root)
        if os.path.exists(os.path.join(root, MANIFEST)) and not overwrite:
            raise AlreadyExistsError(f"{root} already holds a sharded index: open it, "
                                     "or create with overwrite")
        os.makedirs(root, exist_ok=True)
        dirs = [f"shard-{s:03d}" for s in range(shards)]
        create_args = {"metric": metric, "dtype": dtype, "overwrite": overwrite}
        if dim is not None:
            create_args["dim"] = int(dim)
        if cls_name:
            create_args["cls"] = cls_name
        if max_distance is not None:
            create_args["max_distance"] = float(max_distance)
        manifest = {
            "format": _FORMAT, "shards": shards, "assign": assign, "metric": metric,
            "dim": None if dim is None else int(dim), "dtype": str(np.dtype(dtype)),
            "cls": cls_name, "max_distance": None if max_distance is None else float(max_distance),
            "directories": dirs, "placement": None if placement is None else list(placement),
            "centres": None, "radii": [None] * shards, "rows": [0] * shards, "numbered": 0,
            "sampled": 0, "generation": 0,
        }
        index = cls(root, manifest, client, retries, threads)
        # Shard 0 alone first: a class that cannot be made fails there, once.
        index._run([(_task_create, 0, (index._path(0), create_args))])
        index._run([(_task_create, s, (index._path(s), create_args)) for s in range(1, shards)])
        if manifest["dim"] is None:
            manifest["dim"] = index._run([(_task_info, 0, (index._path(0), 0))])[0]["dim"]
        if centres is not None:
            manifest["centres"] = _as_rows(centres, manifest["dim"], "the centres").tolist()
        index._save()
        return index

    @classmethod
    def open(cls, root, *, client=None, retries=1, threads=1):
        path = os.path.join(os.path.abspath(root), MANIFEST)
        try:
            with open(path, encoding="utf-8") as f:
                manifest = json.load(f)
        except FileNotFoundError:
            raise NotFoundError(f"no sharded index in {root} (no {MANIFEST})") from None
        except (OSError, ValueError) as e:
            raise CorruptionError(f"{path} cannot be read: {e}") from None
        keys = ("format", "shards", "assign", "directories", "rows", "radii", "generation")
        if not isinstance(manifest, dict) or any(k not in manifest for k in keys) \
                or manifest["format"] != _FORMAT \
                or len(manifest["directories"]) != manifest["shards"]:
            raise CorruptionError(f"{path} is not a manifest of a sharded index")
        return cls(root, manifest, client, retries, threads)

    def close(self):
        if self._owned_client is not None:
            self._owned_client.close()
            self._owned_client = None

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    # ---- state ----

    @property
    def root(self):
        return self._root

    @property
    def shards(self):
        return self._m["shards"]

    @property
    def assign(self):
        return self._m["assign"]

    @property
    def dim(self):
        return self._m["dim"]

    @property
    def ntotal(self):
        return int(sum(self._m["rows"]))

    def __len__(self):
        return self.ntotal

    @property
    def shard_sizes(self):
        return list(self._m["rows"])

    @property
    def centres(self):
        c = self._m["centres"]
        return None if c is None else np.array(c)

    @property
    def radii(self):
        """Each shard's covering radius around its centre (None: empty)."""
        return list(self._m["radii"])

    @property
    def query_costs(self):
        """Per query of the last search: distances, page reads, page writes
        summed over the shards it went to (n x 3)."""
        return self._query_costs

    @property
    def shard_costs(self):
        """Per shard of the last call (S x 3)."""
        return self._shard_costs

    @property
    def costs(self):
        """The last call's costs summed over its shards."""
        if self._shard_costs is None:
            return None
        return tuple(int(v) for v in self._shard_costs.sum(axis=0))

    @property
    def shards_searched(self):
        """How many shards each query of the last search went to."""
        return self._shards_searched

    def _path(self, s):
        return os.path.join(self._root, self._m["directories"][s])

    def _save(self):
        path = os.path.join(self._root, MANIFEST)
        scratch = path + ".tmp"
        with open(scratch, "w", encoding="utf-8") as f:
            json.dump(self._m, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(scratch, path)

    # ---- running tasks ----

    def _submit(self, fn, s, args, name):
        placement = self._m.get("placement")
        key = f"simdex-{name}-{s}-{uuid.uuid4().hex}"
        extra = {}
        if placement is not None:
            extra = {"workers": [placement[s]], "allow_other_workers": False}
        with warnings.catch_warnings():
            # Rows and queries travel with their task, by design: no worker
            # holds data another task could lose with it.
            warnings.filterwarnings("ignore", message="Large object", category=UserWarning)
            return self._client.submit(fn, *args, key=key, pure=False, **extra)

    def _run(self, calls):
        """Runs (fn, shard, args) calls as tasks and answers their results in
        order. A task whose worker died runs again up to `retries` times; any
        other failure, or one retry too many, raises ShardError naming the
        shard: never a result with a shard missing."""
        if self._client is None:
            out = []
            for fn, s, args in calls:
                try:
                    out.append(fn(*args))
                except Exception as e:
                    raise self._shard_error(s, fn, e) from e
            return out
        from distributed import wait
        from distributed.scheduler import KilledWorker
        futures = [self._submit(fn, s, args, fn.__name__[6:]) for fn, s, args in calls]
        tries = [0] * len(calls)
        results = [None] * len(calls)
        pending = set(range(len(calls)))
        try:
            while pending:
                wait([futures[i] for i in pending], return_when="FIRST_COMPLETED")
                for i in sorted(pending):
                    f = futures[i]
                    if f.status == "finished":
                        results[i] = f.result()
                        pending.discard(i)
                    elif f.status in ("error", "cancelled", "lost"):
                        fn, s, args = calls[i]
                        exc = f.exception() if f.status == "error" else None
                        died = exc is None or isinstance(exc, KilledWorker)
                        if died and tries[i] < self.retries:
                            tries[i] += 1
                            futures[i] = self._submit(fn, s, args, fn.__name__[6:])
                            continue
                        if exc is None:
                            exc = RuntimeError(f"the task was {f.status}")
                        raise self._shard_error(s, fn, exc, tries[i] if died else None) \
                            from exc
        except BaseException:
            for i in pending:
                futures[i].cancel()
            raise
        return results

    def _shard_error(self, s, fn, exc, tries=None):
        what = fn.__name__[6:]
        if tries is not None:
            return ShardError(f"shard {s} ({self._path(s)}): its worker died during {what} "
                              f"({type(exc).__name__}: {exc}), after {tries} retr"
                              f"{'y' if tries == 1 else 'ies'}; nothing was answered")
        if isinstance(exc, _SimdexError) and not isinstance(exc, ShardError):
            # The engine's own error, of its own class, naming the shard.
            kind = type(exc)
            try:
                return kind(f"shard {s}: {exc}")
            except TypeError:
                pass
        return ShardError(f"shard {s} ({self._path(s)}): {what} failed: "
                          f"{type(exc).__name__}: {exc}")

    # ---- adding ----

    def _assign(self, rows, ids, first):
        S = self.shards
        rule = self._m["assign"]
        if rule == "round_robin":
            return (np.arange(first, first + len(rows)) % S).astype(np.int64)
        if rule == "hash":
            return (_splitmix64(ids) % np.uint64(S)).astype(np.int64)
        centres = np.array(self._m["centres"])
        best = np.empty(len(rows), dtype=np.int64)
        dist = np.empty(len(rows))
        for i0 in range(0, len(rows), 65536):
            d = _l2_to(rows[i0:i0 + 65536], centres)
            best[i0:i0 + 65536] = np.argmin(d, axis=1)  # the first of equal centres
            dist[i0:i0 + 65536] = d[np.arange(len(d)), best[i0:i0 + 65536]]
        self._centre_dist = dist
        return best

    def _pick_centres(self, rows):
        S = self.shards
        _, first = np.unique(rows, axis=0, return_index=True)
        if len(first) < S:
            raise InvalidArgumentError(f"the first add holds {len(first)} distinct rows: "
                                       f"assignment by centres needs {S}, one per shard")
        rng = np.random.default_rng(len(rows))
        chosen = np.sort(rng.choice(np.sort(first), size=S, replace=False))
        return rows[chosen]

    def _update_sample(self, rows):
        path = os.path.join(self._root, SAMPLE)
        seen = self._m.get("sampled", 0)
        sample = np.load(path) if seen and os.path.exists(path) else np.empty((0, rows.shape[1]))
        rng = np.random.default_rng(seen)
        take = min(len(rows), max(0, SAMPLE_ROWS - len(sample)))
        sample = np.concatenate([sample, rows[:take]])
        if take < len(rows):
            t = np.arange(seen + take, seen + len(rows))
            j = (rng.random(len(t)) * (t + 1)).astype(np.int64)
            for r, slot in zip(range(take, len(rows)), j):
                if slot < SAMPLE_ROWS:
                    sample[slot] = rows[r]
        scratch = path + ".tmp.npy"
        np.save(scratch, sample)
        os.replace(scratch, path)
        self._m["sampled"] = seen + len(rows)

    def add(self, x, ids=None, *, batch=100_000):
        """Adds rows (n x dim); ids default to numbering on from the rows
        already added, as one index numbers them. The shards fill in
        parallel, `batch` rows at a time (a round of tasks each), so that no
        task carries more than its share of a batch."""
        rows = _as_rows(x, self.dim, "the rows")
        n = len(rows)
        if ids is not None:
            ids = np.asarray(ids).reshape(-1)
            if len(ids) != n:
                raise InvalidArgumentError(f"{len(ids)} ids for {n} rows")
            if ids.size and (not np.issubdtype(ids.dtype, np.integer)
                             or ids.min() < 0 or ids.max() > 0xFFFFFFFF):
                raise InvalidArgumentError("identifiers outside 0 .. 4294967295")
        if ids is None and int(self._m["numbered"]) + n > 0xFFFFFFFF + 1:
            raise InvalidArgumentError("identifiers past 4294967295: give the identifiers")
        self._estimate = None
        if n and self._m["max_distance"] is None:
            far = _l2_to(rows, rows[:1]).max() if self._m["metric"] == "l2" else 0.0
            if not far > 0:
                raise InvalidArgumentError("the maximum distance cannot be estimated from "
                                           "these rows: create the index with max_distance")
            # One index estimates it the same way from the rows of its first add.
            self._estimate = 2 * far * (1 + 1e-5)
        total = np.zeros((self.shards, 3), dtype=np.int64)
        for at in range(0, n, max(1, int(batch))):
            self._add(rows[at:at + batch], None if ids is None else ids[at:at + batch])
            total += self._shard_costs
        self._shard_costs = total

    def _add(self, rows, ids):
        n = len(rows)
        first = int(self._m["numbered"])
        if ids is None:
            ids = np.arange(first, first + n, dtype=np.int64)
        else:
            ids = ids.astype(np.int64)
        create_args = None
        if self._estimate is not None:
            self._m["max_distance"] = self._estimate
            self._estimate = None
            create_args = {"metric": self._m["metric"], "dim": self.dim,
                           "dtype": self._m["dtype"], "max_distance": self._m["max_distance"]}
            if self._m["cls"]:
                create_args["cls"] = self._m["cls"]
        if self._m["assign"] == "centres" and self._m["centres"] is None:
            self._m["centres"] = self._pick_centres(rows).tolist()
        where = self._assign(rows, ids, first)
        if self._m["assign"] == "centres":
            # Radii first: a shard must never hold a row outside its ball,
            # even when the add fails half-way.
            radii = self._m["radii"]
            for s in range(self.shards):
                mine = where == s
                if mine.any():
                    r = float(self._centre_dist[mine].max())
                    radii[s] = r if radii[s] is None else max(radii[s], r)
        self._update_sample(rows)
        self._m["generation"] += 1
        self._save()
        calls = []
        for s in range(self.shards):
            mine = np.flatnonzero(where == s)
            if len(mine) == 0 and create_args is None:
                continue
            calls.append((_task_add, s, (self._path(s), rows[mine], ids[mine] if len(mine) else None,
                                         self._m["rows"][s], create_args)))
        costs = np.zeros((self.shards, 3), dtype=np.int64)
        try:
            results = self._run(calls)
        except BaseException:
            self._refresh_rows()
            raise
        for (_, s, _), (count, cost) in zip(calls, results):
            self._m["rows"][s] = count
            costs[s] = cost
        self._m["numbered"] = first + n
        self._save()
        self._shard_costs = costs
        self._query_costs = None

    def _refresh_rows(self):
        """After a failed add: the row counts the shards really hold."""
        try:
            checked = self._run([(_task_check, s, (self._path(s),))
                                 for s in range(self.shards)])
            self._m["rows"] = [n for _, n in checked]
            self._save()
        except Exception:
            pass

    # ---- searching ----

    def _bounds(self, q):
        """Per query and shard the least distance a row of the shard can have
        (inf: an empty shard), by the triangle inequality."""
        empty = np.array([r is None for r in self._m["radii"]])
        radii = np.array([0.0 if r is None else r for r in self._m["radii"]])
        d = _l2_to(q, self.centres)
        # Room for the rounding of two sums of squares: a shard is skipped
        # only when it is surely farther.
        lb = np.maximum(d - radii, 0.0) - 1e-9 * (d + radii + 1.0)
        lb[:, empty] = np.inf
        d[:, empty] = np.inf
        return lb, d

    def knn(self, q, k=10, *, method=0, threshold=None, route=True):
        """The k nearest neighbours of each query: (D, I) as one index over
        all rows answers them (nearest first; among equal distances the
        order of the shards, each keeping its own). route: under "centres",
        search first the shard nearest each query, then only the shards its
        k-th distance cannot exclude."""
        q = _as_rows(q, self.dim, "the queries")
        if not isinstance(k, (int, np.integer)) or k < 1:
            raise InvalidArgumentError(f"k = {k}: at least 1 neighbour")
        n, S = len(q), self.shards
        nonempty = [s for s in range(S) if self._m["rows"][s] > 0]
        part_D = np.full((n, S, k), np.inf)
        part_I = np.full((n, S, k), -1, dtype=np.int64)
        qcost = np.zeros((n, 3), dtype=np.int64)
        scost = np.zeros((S, 3), dtype=np.int64)
        searched = np.zeros(n, dtype=np.int64)

        def run(plan):
            calls = [(_task_knn, s, (self._path(s), self._m["generation"], q[sel], int(k),
                                     method, threshold, self.threads))
                     for s, sel in plan if len(sel)]
            for (_, s, _), (D, I, c) in zip(calls, self._run(calls)):
                sel = dict(plan)[s]
                part_D[sel, s] = D
                part_I[sel, s] = I
                qcost[sel] += c
                scost[s] += c.sum(axis=0)
                searched[sel] += 1

        everyone = np.arange(n)
        if n and route and self._m["assign"] == "centres" and self._m["centres"] is not None:
            lb, d = self._bounds(q)
            # First the shard of the nearest centre: its k-th distance is
            # likely the smallest bound for the rest.
            nearest = np.argmin(d, axis=1)
            run([(s, everyone[nearest == s]) for s in nonempty])
            dk = part_D[everyone, nearest, k - 1]
            more = (lb <= dk[:, None]) & (np.arange(S)[None, :] != nearest[:, None])
            run([(s, everyone[more[:, s]]) for s in nonempty])
        elif n:
            run([(s, everyone) for s in nonempty])
        D, I = self._merge(part_D.reshape(n, S * k), part_I.reshape(n, S * k), k)
        self._query_costs, self._shard_costs, self._shards_searched = qcost, scost, searched
        return D, I

    @staticmethod
    def _merge(D, I, k):
        order = np.argsort(D, axis=1, kind="stable")
        D = np.take_along_axis(D, order, axis=1)
        I = np.take_along_axis(I, order, axis=1)
        # One object per identifier, its nearest, as one index answers: only
        # rows stored under the same identifier in two shards repeat one.
        srt = np.sort(np.where(I < 0, -1 - np.arange(I.shape[1])[None, :], I), axis=1)
        dup = np.flatnonzero((srt[:, 1:] == srt[:, :-1]).any(axis=1))
        outD = D[:, :k].copy()
        outI = I[:, :k].copy()
        for r in dup:
            _, first = np.unique(I[r], return_index=True)
            keep = np.sort(first[I[r][first] >= 0])[:k]
            outD[r] = np.inf
            outI[r] = -1
            outD[r, :len(keep)] = D[r, keep]
            outI[r, :len(keep)] = I[r, keep]
        return outD, outI

    def range(self, q, r, *, method=0, threshold=None, route=True):
        """Every row within r of each query: (lims, D, I), query i's answer
        in D[lims[i]:lims[i+1]], shard after shard, each in its own order."""
        q = _as_rows(q, self.dim, "the queries")
        if not (np.isfinite(r) and r >= 0):
            raise InvalidArgumentError(f"radius {r}: a finite number >= 0")
        n, S = len(q), self.shards
        nonempty = [s for s in range(S) if self._m["rows"][s] > 0]
        everyone = np.arange(n)
        if n and route and self._m["assign"] == "centres" and self._m["centres"] is not None:
            lb, _ = self._bounds(q)
            plan = [(s, everyone[lb[:, s] <= r]) for s in nonempty]
        else:
            plan = [(s, everyone) for s in nonempty] if n else []
        plan = [(s, sel) for s, sel in plan if len(sel)]
        calls = [(_task_range, s, (self._path(s), self._m["generation"], q[sel], float(r),
                                   method, threshold, self.threads)) for s, sel in plan]
        results = self._run(calls)
        counts = np.zeros((n, S), dtype=np.int64)
        qcost = np.zeros((n, 3), dtype=np.int64)
        scost = np.zeros((S, 3), dtype=np.int64)
        searched = np.zeros(n, dtype=np.int64)
        for (s, sel), (lims, _, _, c) in zip(plan, results):
            counts[sel, s] = np.diff(lims)
            qcost[sel] += c
            scost[s] += c.sum(axis=0)
            searched[sel] += 1
        lims = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(counts.sum(axis=1), out=lims[1:])
        before = np.cumsum(counts, axis=1) - counts  # a shard's place within its query
        D = np.empty(lims[-1])
        I = np.empty(lims[-1], dtype=np.int64)
        for (s, sel), (slims, sD, sI, _) in zip(plan, results):
            per = np.diff(slims)
            owner = np.repeat(sel, per)
            within = np.arange(len(sI)) - np.repeat(slims[:-1], per)
            dest = lims[owner] + before[owner, s] + within
            D[dest] = sD
            I[dest] = sI
        self._query_costs, self._shard_costs, self._shards_searched = qcost, scost, searched
        return lims, D, I

    # ---- statistics, information, checks ----

    def stats(self):
        """The statistics pass on every shard, then the distance distribution
        of a uniform sample of all rows (not only the pairs within a shard)
        written into every shard, so that methods 1 and 3 judge distances as
        one index over all rows would."""
        reports = self._run([(_task_stats, s, (self._path(s),))
                             for s in range(self.shards) if self._m["rows"][s] > 0])
        if self._m["metric"] != "l2":
            raise NotSupportedError("the merged distance distribution needs the l2 metric")
        sample_file = os.path.join(self._root, SAMPLE)
        sample = np.load(sample_file) if os.path.exists(sample_file) else np.empty((0, self.dim))
        if len(sample):
            density, distribution = _density_files(sample, float(self._m["max_distance"]))
            self._m["generation"] += 1
            self._save()
            self._run([(_task_write_density, s, (self._path(s), density, distribution))
                       for s in range(self.shards) if self._m["rows"][s] > 0])
        merged = {"objects": self.ntotal, "samples": len(sample),
                  "distances": len(sample) * len(sample)}
        totals = {key: sum(r[key] for r in reports)
                  for key in ("distances", "page_reads", "page_writes")}
        return {"shards": reports, "merged": merged, **totals}

    def info(self):
        """Every shard's info and the totals."""
        shards = self._run([(_task_info, s, (self._path(s), self._m["generation"]))
                            for s in range(self.shards)])
        return {
            "root": self._root, "shards": shards, "assign": self._m["assign"],
            "entries": sum(i["entries"] for i in shards),
            "file_size": sum(i["file_size"] for i in shards),
            "dim": self.dim, "max_distance": shards[0]["max_distance"],
            "radii": self.radii,
            "statistics_measured": all(i["statistics_measured"] for i in shards),
        }

    def check(self):
        """Every shard's check, and whether the shards hold the rows the
        manifest counts: an empty list when all is well."""
        problems = []
        results = self._run([(_task_check, s, (self._path(s),)) for s in range(self.shards)])
        for s, (found, n) in enumerate(results):
            problems += [f"shard {s}: {p}" for p in found]
            if n != self._m["rows"][s]:
                problems.append(f"shard {s}: holds {n} rows, the manifest counts "
                                f"{self._m['rows'][s]}")
        return problems
