"""Vectors of any shape, strings and bit codes, bulk loading and optimize,
against brute force in Python."""
import numpy as np
import pytest

import simdex


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ca != cb))
    return row[-1]


def words(rng, n):
    # Non-ASCII letters too: the distance counts code points, not bytes.
    letters = list("abcdeé")
    return ["".join(rng.choice(letters, size=rng.integers(0, 10))) for _ in range(n)]


def check_knn_and_range(idx, queries, data, distance, k, r):
    D, I = idx.knn(queries, k=k)
    full = np.array([[distance(q, x) for x in data] for q in queries])
    np.testing.assert_allclose(D, np.sort(full, axis=1)[:, :k], rtol=0, atol=1e-9)
    np.testing.assert_allclose(D, np.take_along_axis(full, I, axis=1), rtol=0, atol=1e-9)
    lims, RD, RI = idx.range(queries, r=r)
    for q in range(len(queries)):
        assert sorted(RI[lims[q]:lims[q + 1]]) == list(np.flatnonzero(full[q] <= r))
    return D


def l2(q, x):
    return float(np.sqrt(((q.astype(np.float64) - x.astype(np.float64)) ** 2).sum()))


def hamming(q, x):
    return float(np.unpackbits(np.frombuffer(q, np.uint8) ^ np.frombuffer(x, np.uint8)).sum())


@pytest.mark.parametrize("bulk", [False, True])
def test_every_family_matches_brute_force(tmp_path, bulk):
    rng = np.random.default_rng(5)
    X = rng.random((600, 20), dtype=np.float32)
    Q = rng.random((8, 20), dtype=np.float32)
    vectors = simdex.Index.create(str(tmp_path / "f32"), metric="l2", dim=20, dtype="float32")
    assert (vectors.kind, vectors.dtype, vectors.class_name) == \
        ("vector", "float32", "Simdex.Vector.L2.F32.20")
    vectors.add(X, bulk=bulk, progress=False)
    D = check_knn_and_range(vectors, Q, X, l2, 5, 0.9)
    # A float64 query of the same values gives the same answer.
    np.testing.assert_array_equal(vectors.knn(Q.astype(np.float64), k=5)[0], D)

    W = words(rng, 400)
    WQ = words(rng, 6)
    strings = simdex.Index.create(str(tmp_path / "edit"), metric="edit", dim=20)
    assert (strings.kind, strings.dim, strings.info()["max_distance"]) == ("string", 20, 20)
    strings.add(W, bulk=bulk, progress=False)
    check_knn_and_range(strings, WQ, W, levenshtein, 4, 2)

    C = [bytes(row) for row in rng.integers(0, 256, (500, 16), dtype=np.uint8)]
    CQ = [bytes(row) for row in rng.integers(0, 256, (6, 16), dtype=np.uint8)]
    codes = simdex.Index.create(str(tmp_path / "bits"), metric="hamming", dim=128)
    assert codes.kind == "bits"
    codes.add(C, ids=np.arange(1000, 1500), bulk=bulk, progress=False)
    D, I = codes.knn(CQ, k=3)
    assert I.min() >= 1000
    check_knn_and_range(codes, CQ, [None] * 1000 + C,
                        lambda q, x: 1e9 if x is None else hamming(q, x), 3, 52)
    # The same codes as rows of a uint8 array.
    np.testing.assert_array_equal(codes.knn(np.frombuffer(b"".join(CQ), np.uint8).reshape(6, 16),
                                            k=3)[0], D)

    for idx in (vectors, strings, codes):
        before = idx.knn(Q if idx is vectors else WQ if idx is strings else CQ, k=3)
        report = idx.optimize()
        assert report["pages_after"] <= report["pages_before"]
        after = idx.knn(Q if idx is vectors else WQ if idx is strings else CQ, k=3)
        np.testing.assert_array_equal(before[0], after[0])
        assert idx.check() == []


def test_bulk_loading_builds_a_smaller_tree_with_fewer_page_transfers(tmp_path, hist45):
    base, queries, truth = hist45
    one = simdex.Index.create(str(tmp_path / "one"), metric="l2", dim=45, max_distance=1.415)
    one.add(base, progress=False)
    inserted = one.costs
    bulk = simdex.Index.create(str(tmp_path / "bulk"), metric="l2", dim=45, max_distance=1.415)
    seen = []
    bulk.add(base, bulk=True, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (5000, 5000)
    built = bulk.costs
    assert built.page_writes < inserted.page_writes and built.page_reads < inserted.page_reads
    assert bulk.info()["file_size"] < one.info()["file_size"]
    np.testing.assert_array_equal(bulk.knn(queries, k=10)[0], truth)
    assert len(bulk) == 5000 and bulk.check() == []
    with pytest.raises(simdex.PreconditionError, match="empty index"):
        bulk.add(base[:3], bulk=True)
    with pytest.raises(ValueError, match="fill"):
        simdex.Index.create(str(tmp_path / "fill"), metric="l2", dim=45).add(
            base, bulk=True, fill=0)


def test_objects_of_the_wrong_kind_are_refused(tmp_path):
    strings = simdex.Index.create(str(tmp_path / "s"), metric="edit", dim=4)
    codes = simdex.Index.create(str(tmp_path / "c"), metric="hamming", dim=64)
    vectors = simdex.Index.create(str(tmp_path / "v"), metric="l1", dim=3, dtype="float32")
    with pytest.raises(ValueError, match="holds strings"):
        strings.add([b"abc"])
    with pytest.raises(ValueError, match="row 1: 5 bytes"):
        strings.add(["abcd", "abcde"])
    with pytest.raises(ValueError, match="codes of 64 bits"):
        codes.add(["abcdefgh"])
    with pytest.raises(ValueError, match="codes of 64 bits take 8"):
        codes.knn([b"1234567"], k=1)
    with pytest.raises(ValueError, match="real numbers"):
        vectors.add(["abc"])
    with pytest.raises(ValueError, match="does not fit a float32"):
        vectors.add(np.array([[1.0, 1e300, 0.0]]))
    with pytest.raises(ValueError, match="bits per code"):
        simdex.Index.create(str(tmp_path / "x"), metric="hamming")
    assert len(strings) == len(codes) == len(vectors) == 0
    # Reopened, an index knows its kind.
    strings.add(["ab", "é"])
    strings.close()
    again = simdex.Index.open(str(tmp_path / "s"))
    assert again.kind == "string" and again.knn("ab", k=2)[1].tolist() == [[0, 1]]
