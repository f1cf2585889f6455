"""Fixtures of the package tests: a registry of their own holding this
build's modules (registered by the built `simdex` command) and the shipped
histogram samples."""
import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get("SIMDEX_TOOL", "")
DATA = os.environ.get("SIMDEX_SAMPLE_DATA_DIR", "")
MODULES = [m for m in os.environ.get("SIMDEX_MODULES", "").split(":") if m]


def read_fvecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    dim = int(raw[0])
    return raw.reshape(-1, dim + 1)[:, 1:].view(np.float32).copy()


def run_tool(*args):
    return subprocess.run([TOOL, "-q", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="session", autouse=True)
def registry(tmp_path_factory):
    if not TOOL or not DATA or not MODULES:
        pytest.skip("run by ctest (python.pytest), which names the tool, modules and data")
    path = tmp_path_factory.mktemp("registry") / "registry.txt"
    os.environ["SIMDEX_REGISTRY"] = str(path)
    run_tool("register", *MODULES)
    return path


@pytest.fixture(scope="session")
def hist45():
    base = read_fvecs(os.path.join(DATA, "hist45-small.fvecs"))
    queries = read_fvecs(os.path.join(DATA, "hist45-small_query.fvecs"))
    truth = np.fromfile(os.path.join(DATA, "hist45-small_gt10_dist.bin"), dtype="<f8")
    return base, queries, truth.reshape(50, 10)


@pytest.fixture(scope="session")
def hist45_index(tmp_path_factory, hist45):
    import simdex
    base, _, _ = hist45
    path = str(tmp_path_factory.mktemp("hist45") / "idx")
    idx = simdex.Index.create(path, metric="l2", dim=45, max_distance=1.415)
    idx.add(base, progress=False)
    return idx
