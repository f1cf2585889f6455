"""The simdex package against numpy brute force, the shipped ground truth and
the simdex command, and its errors."""
import json
import os
import threading

import numpy as np
import pytest

import simdex
from conftest import DATA, run_tool


def brute_force(base, queries):
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    return np.sqrt(((q[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))


def test_example_finds_the_ground_truth(hist45, hist45_index):
    base, queries, truth = hist45
    idx = hist45_index
    D, I = idx.knn(queries, k=10)
    assert D.shape == I.shape == (50, 10)
    assert D.dtype == np.float64 and I.dtype == np.int64
    # The samples hold duplicates: neighbours are judged by their distances,
    # which are exact on these data (data/README.md).
    recall = np.mean(D <= truth[:, -1:])
    assert recall == 1.0
    np.testing.assert_array_equal(D, truth)
    full = brute_force(base, queries)
    np.testing.assert_allclose(D, np.take_along_axis(full, I, axis=1), rtol=0, atol=1e-12)
    np.testing.assert_allclose(D, np.sort(full, axis=1)[:, :10], rtol=0, atol=1e-12)
    costs = idx.costs
    assert costs.page_writes == 0 and 0 < costs.distances < 50 * 5000
    assert idx.query_costs.shape == (50, 3)
    assert tuple(idx.query_costs.sum(axis=0)) == tuple(costs)

    lims, RD, RI = idx.range(queries, r=0.25)
    assert lims.shape == (51,) and lims[0] == 0 and lims[-1] == len(RI) == len(RD)
    for q in range(50):
        want = np.flatnonzero(full[q] <= 0.25)
        got = RI[lims[q]:lims[q + 1]]
        assert sorted(got) == list(want)
        np.testing.assert_allclose(RD[lims[q]:lims[q + 1]], full[q][got], atol=1e-12)

    info = idx.info()
    assert info["entries"] == 5000 and info["dim"] == 45 and info["class_name"] == "VectorA"
    assert info["height"] == len(info["levels"]) and info["file_size"] % 16384 == 0
    assert idx.check() == []
    assert len(idx) == 5000


def test_agrees_with_the_command(tmp_path, hist45, hist45_index):
    _, queries, _ = hist45
    cli_dir = str(tmp_path / "cli-idx")
    run_tool("create", cli_dir, "--class", "VectorA", "--max-distance", "1.415")
    run_tool("insert", cli_dir, os.path.join(DATA, "hist45-small.fvecs"))
    queries_file = os.path.join(DATA, "hist45-small_query.fvecs")
    for method, threshold in [(0, None), (2, 0.3)]:
        args = ["knn", cli_dir, queries_file, "-k", "10", "--format", "json",
                "--method", str(method)]
        if threshold is not None:
            args += ["--threshold", str(threshold)]
        answer = json.loads(run_tool(*args))
        D, I = hist45_index.knn(queries, k=10, method=method, threshold=threshold)
        costs = hist45_index.query_costs
        # The same index opened from Python answers the same as well.
        with simdex.Index.open(cli_dir) as again:
            D2, I2 = again.knn(queries, k=10, method=method, threshold=threshold)
            np.testing.assert_array_equal(I2, I)
            np.testing.assert_array_equal(D2, D)
        for q, block in enumerate(answer["queries"]):
            assert [r["id"] for r in block["results"]] == list(I[q])
            assert [r["distance"] for r in block["results"]] == list(D[q])
            cost = block["cost"]
            assert (cost["distances"], cost["page_reads"], cost["page_writes"]) == tuple(costs[q])


def test_threads_give_identical_answers(hist45, hist45_index):
    _, queries, _ = hist45
    idx = hist45_index
    D1, I1 = idx.knn(queries, k=5, threads=1)
    c1 = idx.query_costs
    D2, I2 = idx.knn(queries, k=5, threads=2)
    np.testing.assert_array_equal(I1, I2)
    np.testing.assert_array_equal(D1, D2)
    np.testing.assert_array_equal(c1, idx.query_costs)
    # Python threads sharing one index take turns and get the same answers.
    answers = []
    workers = [threading.Thread(target=lambda: answers.append(idx.knn(queries, k=5)))
               for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for D, I in answers:
        np.testing.assert_array_equal(I, I1)


def test_calls_from_other_threads_wait_without_deadlock(tmp_path, hist45):
    # An insertion whose progress callback needs the GIL, while other
    # threads ask the same index for searches, costs and its state.
    base, queries, _ = hist45
    idx = simdex.Index.create(str(tmp_path / "idx"), metric="l2", dim=45, max_distance=1.415)
    idx.add(base[:100])
    calls = []
    adder = threading.Thread(target=lambda: idx.add(base[100:3000],
                                                    progress=lambda d, t: calls.append(d)))
    adder.start()
    for _ in range(5):
        assert not idx.closed
        idx.knn(queries[:2], k=1)
        idx.costs
    adder.join(timeout=120)
    assert not adder.is_alive()
    assert calls[-1] == 2900 and len(idx) == 3000


def test_layouts_are_converted_or_used_as_they_are(hist45, hist45_index):
    _, queries, _ = hist45
    idx = hist45_index
    D, I = idx.knn(queries.astype(np.float64), k=3)
    for variant in (queries, np.asfortranarray(queries.astype(np.float64)),
                    np.repeat(queries.astype(np.float64), 2, axis=0)[::2],
                    queries.astype(np.float64).tolist()):
        D2, I2 = idx.knn(variant, k=3)
        np.testing.assert_array_equal(I2, I)
        np.testing.assert_array_equal(D2, D)
    D1, I1 = idx.knn(queries[0], k=3)  # one row
    assert I1.shape == (1, 3) and list(I1[0]) == list(I[0])


def test_failures_raise_with_the_message(tmp_path, hist45_index):
    idx = hist45_index
    with pytest.raises(simdex.NotFoundError, match="no index in"):
        simdex.Index.open(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        simdex.Index.open(str(tmp_path / "missing"))
    with pytest.raises(simdex.InvalidArgumentError, match="44 values per row; this index holds 45"):
        idx.knn(np.zeros((2, 44)), k=1)
    bad = np.full((1, 45), 0.1)
    bad[0, 7] = np.nan
    with pytest.raises(ValueError, match="row 0, value 7 is NaN"):
        idx.add(bad)
    with pytest.raises(ValueError, match="k = 0"):
        idx.knn(bad * 0, k=0)
    with pytest.raises(ValueError, match="real numbers"):
        idx.knn(np.array([["a"] * 45]), k=1)
    with pytest.raises(ValueError, match="outside 0 .. 4294967295"):
        idx.add(np.zeros((1, 45)), ids=[-1])
    with pytest.raises(ValueError, match="2 ids for 1 rows"):
        idx.add(np.zeros((1, 45)), ids=[1, 2])
    with pytest.raises(simdex.PreconditionError, match="statistics pass"):
        idx.knn(np.zeros((1, 45)), method=1, threshold=0.01)
    with pytest.raises(simdex.NotSupportedError, match="dimension 100000 is outside"):
        simdex.Index.create(str(tmp_path / "x"), metric="l2", dim=100000, dtype="float32")
    with pytest.raises(ValueError, match="unknown metric"):
        simdex.Index.create(str(tmp_path / "x"), metric="cosine", dim=45)
    with pytest.raises(simdex.AlreadyExistsError):
        simdex.Index.create(idx.directory, metric="l2", dim=45)
    assert len(idx) == 5000  # nothing of the refused rows went in

    small = simdex.Index.create(str(tmp_path / "small"), metric="l2", dim=45)
    small.close()
    with pytest.raises(simdex.PreconditionError, match="closed"):
        small.knn(np.zeros((1, 45)), k=1)
    with pytest.raises(RuntimeError, match="closed"):
        small.add(np.zeros((1, 45)))


def test_add_ids_stats_and_progress(tmp_path, hist45):
    base, queries, _ = hist45
    idx = simdex.Index.create(str(tmp_path / "idx"), metric="l2", dim=45)
    seen = []
    idx.add(base[:1000], ids=np.arange(10_000, 11_000), progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (1000, 1000)
    assert idx.costs.page_writes > 0
    idx.add(base[1000:1500])  # numbered on from the count
    D, I = idx.knn(base[[5, 1200]], k=1)
    assert list(I[:, 0]) == [10_005, 1200] and list(D[:, 0]) == [0, 0]
    info = idx.info()
    assert info["max_distance"] >= brute_force(base[:1000], base[:1000]).max()

    with pytest.raises(simdex.CancelledError):
        idx.stats(progress=lambda d, t: d < 10)
    with pytest.raises(ZeroDivisionError):
        idx.stats(progress=lambda d, t: 1 / 0)
    report = idx.stats(progress=False)
    assert report["samples"] == 1500 and report["distances"] == 1500 * 1500
    assert idx.info()["statistics_measured"]
    D1, I1 = idx.knn(queries, k=10, method=1, threshold=0.01)
    assert I1.shape == (50, 10)
