"""simdex.distributed on a local Dask cluster of two worker processes: a
sharded index of the shipped samples against one index over all rows, its
costs against the shards' own, and workers that die under it."""
import logging
import os

import numpy as np
import pytest

import simdex
from simdex import distributed as sd

dask = pytest.importorskip("dask")
dd = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client(registry):
    # The scheduler gives up on a task at the first worker that dies under
    # it, so that the retries of the sharded index are what is tested.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR)
        c = dd.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def sharded(client, hist45, tmp_path_factory):
    """The samples in 4 shards under each assignment rule."""
    base, _, _ = hist45
    made = {}
    for rule in sd.ASSIGN_RULES:
        root = str(tmp_path_factory.mktemp(f"sharded-{rule}"))
        idx = sd.ShardedIndex.create(root, shards=4, metric="l2", dim=45, max_distance=1.415,
                                     assign=rule, client=client)
        idx.add(base[:3000])
        idx.add(base[3000:])  # a second add numbers on and keeps every shard's ball
        made[rule] = idx
    return made


def unambiguous(D_more, k):
    """Positions 0..k-1 whose distance no other neighbour among the first
    k + 1 shares: there the identifier is determined."""
    d = D_more[:, :, None] == D_more[:, None, :]
    return d.sum(axis=2)[:, :k] == 1


@pytest.mark.parametrize("rule", sd.ASSIGN_RULES)
def test_shards_answer_as_one_index(rule, sharded, hist45, hist45_index):
    _, queries, truth = hist45
    idx = sharded[rule]
    assert idx.ntotal == 5000 and sum(idx.shard_sizes) == 5000
    assert min(idx.shard_sizes) > 0
    one_D, one_I = hist45_index.knn(queries, k=11)
    for route in (True, False):
        D, I = idx.knn(queries, k=10, route=route)
        np.testing.assert_array_equal(D, one_D[:, :10])
        np.testing.assert_array_equal(D, truth)
        fixed = unambiguous(one_D, 10)
        np.testing.assert_array_equal(I[fixed], one_I[:, :10][fixed])
        costs = idx.query_costs
        assert costs.shape == (50, 3) and costs[:, 2].sum() == 0
        assert tuple(costs.sum(axis=0)) == tuple(idx.shard_costs.sum(axis=0)) == idx.costs
        if route:
            routed = (D, I, costs)
    assert (idx.shards_searched == 4).all()
    # Skipping shards changes nothing but the costs.
    np.testing.assert_array_equal(routed[1], I)
    assert (routed[2] <= costs).all()

    one = hist45_index.range(queries, r=0.25)
    lims, RD, RI = idx.range(queries, r=0.25)
    assert lims[-1] == one[0][-1]
    for q in range(50):
        want = dict(zip(one[2][one[0][q]:one[0][q + 1]], one[1][one[0][q]:one[0][q + 1]]))
        got = dict(zip(RI[lims[q]:lims[q + 1]], RD[lims[q]:lims[q + 1]]))
        assert got == want


def test_costs_are_those_of_the_shards(sharded, hist45):
    # Without routing every shard answers the whole batch: the sums are the
    # shards' own costs for it, query by query.
    _, queries, _ = hist45
    idx = sharded["hash"]
    for search in (lambda x: x.knn(queries, k=7),
                   lambda x: x.range(queries, r=0.3)):
        search(idx)
        per_query = np.zeros((50, 3), dtype=np.int64)
        for s in range(4):
            with simdex.Index.open(os.path.join(idx.root, f"shard-{s:03d}")) as shard:
                search(shard)
                per_query += shard.query_costs
                assert tuple(idx.shard_costs[s]) == tuple(shard.costs)
        np.testing.assert_array_equal(idx.query_costs, per_query)


def test_centres_skip_far_shards(sharded, hist45):
    base, queries, _ = hist45
    idx = sharded["centres"]
    centres, radii = idx.centres, idx.radii
    assert centres.shape == (4, 45)
    # Every row lies in the ball of the shard it went to.
    d = np.sqrt(((base[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2))
    nearest = d.argmin(axis=1)
    assert list(np.bincount(nearest, minlength=4)) == idx.shard_sizes
    for s in range(4):
        assert d[nearest == s, s].max() <= radii[s]
    idx.range(queries, r=0.05)
    assert idx.shards_searched.min() < 4  # small radii leave shards out


def test_one_shard_is_one_index(client, tmp_path, hist45, hist45_index):
    # Same rows in the same order make the same tree: equal distances come
    # in the single index's own order, and the costs are its costs.
    base, queries, _ = hist45
    idx = sd.ShardedIndex.create(str(tmp_path / "one"), shards=1, dim=45, max_distance=1.415,
                                 assign="round_robin", client=client)
    idx.add(base)
    for k in (1, 10, 40):
        D, I = idx.knn(queries, k=k)
        D1, I1 = hist45_index.knn(queries, k=k)
        np.testing.assert_array_equal(I, I1)
        np.testing.assert_array_equal(D, D1)
        np.testing.assert_array_equal(idx.query_costs, hist45_index.query_costs)
    lims, RD, RI = idx.range(queries, r=0.3)
    one = hist45_index.range(queries, r=0.3)
    for mine, theirs in zip((lims, RD, RI), one):
        np.testing.assert_array_equal(mine, theirs)


def test_ties_and_shared_identifiers(client, tmp_path):
    # Eight equal rows in four shards: ties are ordered shard after shard,
    # each shard keeping its order; an identifier stored in two shards is
    # answered once, at its nearer row.
    idx = sd.ShardedIndex.create(str(tmp_path / "ties"), shards=4, dim=45, max_distance=2.0,
                                 assign="round_robin", client=client)
    rows = np.full((8, 45), 0.1)
    idx.add(rows)
    D, I = idx.knn(rows[:1], k=8)
    assert list(D[0]) == [0.0] * 8
    expect = []
    for s in range(4):
        with simdex.Index.open(os.path.join(idx.root, f"shard-{s:03d}")) as shard:
            expect += list(shard.knn(rows[:1], k=2)[1][0])
    assert list(I[0]) == expect
    far = np.full((2, 45), 0.3)
    idx.add(far, ids=[3, 100])  # 3 again, in another shard, farther
    D, I = idx.knn(rows[:1], k=10)
    assert list(I[0]).count(3) == 1 and list(I[0][:8]) == expect
    assert I[0][8] == 100 and I[0][9] == -1 and D[0][9] == np.inf


def test_reopen_stats_info_check(client, sharded, hist45, tmp_path):
    _, queries, _ = hist45
    idx = sharded["centres"]
    again = sd.ShardedIndex.open(idx.root, client=client)
    assert again.assign == "centres" and again.shard_sizes == idx.shard_sizes
    np.testing.assert_array_equal(again.knn(queries, k=5)[1], idx.knn(queries, k=5)[1])
    with pytest.raises(simdex.PreconditionError, match="shard .*statistics pass"):
        again.knn(queries, k=5, method=1, threshold=0.01)
    report = again.stats()
    assert len(report["shards"]) == 4 and report["merged"]["samples"] == 3000
    assert [r["objects"] for r in report["shards"]] == again.shard_sizes
    densities = {open(os.path.join(again.root, f"shard-{s:03d}", "Density.dat")).read()
                 for s in range(4)}
    assert len(densities) == 1  # one distribution for all shards
    info = again.info()
    assert info["entries"] == 5000 and info["statistics_measured"]
    assert [i["entries"] for i in info["shards"]] == again.shard_sizes
    for method in (1, 3):
        D, I = again.knn(queries, k=10, method=method, threshold=0.01)
        assert (I >= 0).all()
    assert again.check() == []


def test_merged_distribution_is_the_engines(client, tmp_path, hist45):
    # With every row sampled, the merged distribution is what the statistics
    # pass of one index measures on the same rows.
    base, _, _ = hist45
    idx = sd.ShardedIndex.create(str(tmp_path / "m"), shards=1, dim=45, max_distance=1.415,
                                 assign="hash", client=client)
    idx.add(base[:1500])
    path = os.path.join(idx.root, "shard-000", "Distribution.dat")
    with simdex.Index.open(os.path.join(idx.root, "shard-000")) as shard:
        shard.stats(progress=False)
    engine = np.loadtxt(path, skiprows=1)
    idx.stats()
    merged = np.loadtxt(path, skiprows=1)
    np.testing.assert_array_equal(merged[:, 0], engine[:, 0])
    np.testing.assert_allclose(merged[:, 1], engine[:, 1], rtol=1e-4, atol=1e-6)


def test_add_numbers_rows_and_estimates_the_bound(client, tmp_path, hist45):
    base, queries, _ = hist45
    idx = sd.ShardedIndex.create(str(tmp_path / "est"), shards=3, dim=45, assign="hash",
                                 client=client)
    idx.add(base[:200])
    idx.add(base[200:300], ids=np.arange(10_000, 10_100))
    idx.add(base[300:400])  # numbered on from the rows already added
    one = simdex.Index.create(str(tmp_path / "one"), metric="l2", dim=45)
    one.add(base[:200])
    # The same bound as one index estimates from the same first rows (one
    # index reads it back from its files, to 6 digits).
    assert idx.info()["max_distance"] == pytest.approx(one.info()["max_distance"], rel=1e-5)
    D, I = idx.knn(base[[5, 250, 350]], k=1)
    assert list(I[:, 0]) == [5, 10_050, 350] and list(D[:, 0]) == [0, 0, 0]
    assert idx.check() == []


def test_bad_input_is_refused_whole(client, tmp_path, sharded):
    idx = sharded["round_robin"]
    nan = np.full((2, 45), 0.1)
    nan[1, 7] = np.nan
    cases = [
        (lambda: idx.knn(np.zeros((2, 44)), k=1), simdex.InvalidArgumentError,
         "44 values per row; this index holds 45"),
        (lambda: idx.add(nan), ValueError, "row 1, value 7 is NaN"),
        (lambda: idx.knn(np.zeros(45), k=0), ValueError, "k = 0"),
        (lambda: idx.add(np.zeros((1, 45)), ids=[-1]), ValueError, "outside 0 .. 4294967295"),
        (lambda: idx.add(np.zeros((1, 45)), ids=[1, 2]), ValueError, "2 ids for 1 rows"),
        (lambda: idx.range(np.zeros(45), r=-1), ValueError, "radius"),
        (lambda: sd.ShardedIndex.open(str(tmp_path)), simdex.NotFoundError, "no sharded index"),
        (lambda: sd.ShardedIndex.create(idx.root, shards=2, dim=45), simdex.AlreadyExistsError,
         "already holds"),
        (lambda: sd.ShardedIndex.create(str(tmp_path / "x"), shards=2, dim=45, assign="random"),
         ValueError, "unknown assignment rule"),
        (lambda: sd.ShardedIndex.create(str(tmp_path / "y"), shards=0, dim=45), ValueError,
         "at least 1"),
        (lambda: sd.ShardedIndex.create(str(tmp_path / "z"), shards=2, dim=128,
                                        dtype="float32", client=client),
         simdex.NotSupportedError, "shard 0: .*128 float32"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()
    assert idx.ntotal == 5000 and idx.check() == []
    with open(os.path.join(str(tmp_path), sd.MANIFEST), "w") as f:
        f.write("{")
    with pytest.raises(simdex.CorruptionError):
        sd.ShardedIndex.open(str(tmp_path))


def test_interrupted_add_resumes_without_doubling(tmp_path, hist45):
    # A retried add after its worker died half-way adds only what is missing.
    base, _, _ = hist45
    path = str(tmp_path / "shard")
    simdex.Index.create(path, metric="l2", dim=45, max_distance=1.415).close()
    with simdex.Index.open(path) as shard:
        shard.add(base[:30], ids=np.arange(500, 530))
    count, _ = sd._task_add(path, base[:50], np.arange(500, 550), 0, None)
    assert count == 50
    with simdex.Index.open(path) as shard:
        assert len(shard) == 50 and shard.check() == []
        D, I = shard.knn(base[:50], k=1)
        assert (D[:, 0] == 0).all() and set(I[:, 0]) <= set(range(500, 550))
    with pytest.raises(sd.ShardError, match="another writer"):
        sd._task_add(path, base[:10], None, 30, None)  # 20 of 10 rows already in?


class KillOnce(dd.diagnostics.plugin.WorkerPlugin):
    """Kills the worker that starts a task of the given kind, once (a marker
    file remembers it)."""

    def __init__(self, kind, marker):
        self.kind, self.marker = kind, marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith(f"simdex-{self.kind}-"):
            if not os.path.exists(self.marker):
                open(self.marker, "w").close()
                os._exit(1)


@pytest.fixture
def killer(client):
    names = []

    def install(kind, marker):
        name = f"kill-{kind}-{len(names)}"
        client.register_worker_plugin(KillOnce(kind, marker), name=name)
        names.append(name)

    yield install
    for name in names:
        client.unregister_worker_plugin(name)
    client.wait_for_workers(2, timeout=60)


def test_a_dying_worker_is_retried(client, killer, sharded, hist45, tmp_path):
    _, queries, _ = hist45
    idx = sd.ShardedIndex.open(sharded["hash"].root, client=client, retries=1)
    want = idx.knn(queries, k=10, route=False)
    want_costs = idx.query_costs
    marker = str(tmp_path / "knn-killed")
    killer("knn", marker)
    got = idx.knn(queries, k=10, route=False)
    assert os.path.exists(marker)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(idx.query_costs, want_costs)


def test_a_dying_worker_without_retries_is_an_error(client, killer, sharded, hist45, tmp_path):
    _, queries, _ = hist45
    idx = sd.ShardedIndex.open(sharded["hash"].root, client=client, retries=0)
    killer("range", str(tmp_path / "range-killed"))
    with pytest.raises(sd.ShardError,
                       match="worker died during range .*after 0 retries; nothing was answered"):
        idx.range(queries, r=0.2)


def test_add_survives_a_dying_worker(client, killer, hist45, tmp_path):
    base, queries, _ = hist45
    idx = sd.ShardedIndex.create(str(tmp_path / "idx"), shards=2, dim=45, max_distance=1.415,
                                 assign="round_robin", client=client, retries=1)
    killer("add", str(tmp_path / "add-killed"))
    idx.add(base[:400])
    assert idx.shard_sizes == [200, 200] and idx.check() == []
    D, I = idx.knn(base[:400], k=1)
    assert (D[:, 0] == 0).all()  # every row went in


def test_scheduler_address(client, sharded, hist45):
    _, queries, _ = hist45
    want = sharded["hash"].knn(queries, k=4)
    with sd.ShardedIndex.open(sharded["hash"].root,
                              client=client.scheduler.address) as idx:
        got = idx.knn(queries, k=4)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def _open_here(root):
    return sorted(os.path.basename(p) for p in sd._open_shards if p.startswith(root + os.sep))


def test_placement_pins_shards_to_workers(client, tmp_path, hist45):
    base, queries, _ = hist45
    idx = sd.ShardedIndex.create(str(tmp_path / "placed"), shards=4, dim=45,
                                 max_distance=1.415, assign="hash", placement=[0, 1, 1, 0],
                                 client=client)
    idx.add(base[:500])
    idx.knn(queries, k=3)
    names = {a: w["name"] for a, w in client.scheduler_info()["workers"].items()}
    held = {names[a]: shards for a, shards in client.run(_open_here, idx.root).items()}
    assert held == {0: ["shard-000", "shard-003"], 1: ["shard-001", "shard-002"]}
