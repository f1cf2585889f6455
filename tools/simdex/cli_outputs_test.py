#!/usr/bin/python3
"""The simdex command as scripts use it, through the built binary.

    cli_outputs_test.py SIMDEX SCHEMA DATA_DIR VERSION MODULE...

Every CSV output parses as one table (a fixed number of fields per row) with
the csv module, every JSON output validates against the documented schema,
--version prints the project's version, a bad value is a one-line message
with exit status 2, and tab-, semicolon- and blank-separated files insert all
their rows.
"""
import csv
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import jsonschema
except ImportError:  # scripts/setup.sh installs python3-jsonschema
    sys.exit("cli_outputs_test: python3-jsonschema is missing (run scripts/setup.sh)")

SIMDEX, SCHEMA, DATA, VERSION = sys.argv[1:5]
MODULES = sys.argv[5:]
DIM = 45


def read_bin(path, dim):
    with open(path, "rb") as f:
        raw = f.read()
    values = struct.unpack("<%dd" % (len(raw) // 8), raw)
    return [list(values[i:i + dim]) for i in range(0, len(values), dim)]


class Simdex(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="simdex-cli-")
        cls.registry = os.path.join(cls.dir, "registry.txt")
        with open(SCHEMA) as f:
            cls.schema = json.load(f)
        cls.run_ok(["register", *MODULES])
        cls.index = os.path.join(cls.dir, "idx")
        cls.run_ok(["create", cls.index, "--class", "VectorA", "--max-distance", "1.5"])
        cls.run_ok(["insert", cls.index, os.path.join(DATA, "hist45-small.fvecs")])
        cls.run_ok(["stats", cls.index])
        cls.queries = os.path.join(DATA, "hist45-small_query.fvecs")
        cls.truth = os.path.join(DATA, "hist45-small_gt10.ivecs")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def run_tool(cls, args):
        return subprocess.run([SIMDEX, "--registry", cls.registry, "-q", *args],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    @classmethod
    def run_ok(cls, args):
        r = cls.run_tool(args)
        if r.returncode != 0:
            raise AssertionError("simdex %s: exit %d\n%s%s" % (" ".join(args), r.returncode,
                                                               r.stdout, r.stderr))
        return r.stdout

    def path(self, name):
        return os.path.join(self.dir, name)

    def validate(self, document, kind):
        schema = dict(self.schema)
        schema.pop("oneOf")
        schema["$ref"] = "#/$defs/" + kind
        jsonschema.validate(document, schema, cls=jsonschema.Draft202012Validator)
        # The whole schema accepts it too (exactly one kind fits).
        jsonschema.validate(document, self.schema, cls=jsonschema.Draft202012Validator)

    def table(self, text, header):
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], header)
        self.assertGreater(len(rows), 1)
        for row in rows:
            self.assertEqual(len(row), len(header), row)
        return rows

    def test_csv_outputs_are_one_table_each(self):
        cost = ["distances", "page_reads", "page_writes"]
        knn = ["knn", self.index, self.queries, "-k", "5", "--first", "7"]
        rows = self.table(self.run_ok(knn + ["--format", "csv"]),
                          ["query", "rank", "id", "distance"] + cost)
        self.assertEqual(len(rows), 1 + 7 * 5)
        rng = ["range", self.index, self.queries, "-r", "0.15", "--first", "7"]
        self.table(self.run_ok(rng + ["--format", "csv"]), ["query", "id", "distance"] + cost)
        costs = self.path("costs.csv")
        self.table(self.run_ok(rng + ["--format", "csv", "--costs", costs]),
                   ["query", "id", "distance"])
        with open(costs) as f:
            rows = self.table(f.read(), ["query", "results"] + cost)
        self.assertEqual([r[0] for r in rows[1:]], [str(q) for q in range(7)])
        out = self.path("answers.csv")
        self.assertEqual(self.run_ok(knn + ["--format", "csv", "-o", out]), "")
        with open(out) as f:
            self.table(f.read(), ["query", "rank", "id", "distance"] + cost)
        self.table(self.run_ok(["eval", self.index, self.queries, "--truth", self.truth,
                                "--first", "5", "--methods", "2,4", "--format", "csv"]),
                   ["method", "rule", "threshold", "recall", "mean_relative_error", "distances",
                    "page_reads", "distances_ratio", "page_reads_ratio", "ms_per_query"])

    def test_json_outputs_follow_the_schema(self):
        for command in (["knn", self.index, self.queries, "-k", "3", "--first", "4"],
                        ["knn", self.index, self.queries, "-k", "3", "--first", "4", "--method",
                         "2", "--threshold", "0.5"],
                        ["range", self.index, self.queries, "-r", "0.2", "--first", "4"]):
            doc = json.loads(self.run_ok(command + ["--format", "json"]))
            self.validate(doc, "search")
            lines = self.run_ok(command + ["--format", "jsonl"]).splitlines()
            self.assertEqual(len(lines), 4)
            for q, line in enumerate(lines):
                obj = json.loads(line)
                self.validate(obj, "query")
                self.assertEqual(obj, doc["queries"][q])
        self.validate(json.loads(self.run_ok(["info", self.index, "--format", "json"])), "info")
        self.validate(json.loads(self.run_ok(["check", self.index, "--format", "json"])), "check")
        self.validate(json.loads(self.run_ok(["stats", self.index, "--format", "json"])), "stats")
        self.validate(json.loads(self.run_ok(["eval", self.index, self.queries, "--truth",
                                              self.truth, "--first", "5", "--format", "json"])),
                      "eval")

    def test_version_is_the_project_version(self):
        r = subprocess.run([SIMDEX, "--version"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.strip(), "simdex " + VERSION)
        r = subprocess.run([SIMDEX, "help", "knn"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--query-format", r.stdout)

    def test_bad_values_are_one_line_and_exit_2(self):
        q = self.queries
        cases = [
            (["knn", self.index, q, "-k", "0"], "-k"),
            (["knn", self.index, q, "-k", "ten"], "-k"),
            (["knn", self.index, q, "--first", "-1"], "--first"),
            (["eval", self.index, q, "--truth", self.truth, "--first", "0"], "--first"),
            (["insert", self.index, q, "--id-column", "id"], "--id-column"),
            (["range", self.index, q, "-r", "0.1", "--method", "3", "--threshold", "0.1"],
             "method 3"),
            (["range", self.index, q, "-r", "0.1", "--method", "4", "--threshold", "-1"],
             "method 4"),
            (["knn", self.index, q, "--threshold", "0.1"], "--threshold"),
            (["knn", self.index, q, "--format", "xml"], "--format"),
            (["generate", self.path("g.fvecs"), "-n", "0"], "--count"),
            (["generate", self.path("g.fvecs"), "-n", "3", "--sigma", "-1"], "--sigma"),
            (["truth", q, q, "-k", "0", "-o", self.path("t.ivecs")], "-k"),
            (["help", "nothing"], "nothing"),
        ]
        for args, named in cases:
            with self.subTest(args=" ".join(args[:1] + args[3:])):
                r = self.run_tool(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(named, r.stderr)
                self.assertIsNone(re.search(r"\d{16,}", r.stderr), r.stderr)

    def test_delimited_text_inserts_every_row(self):
        rows = read_bin(os.path.join(DATA, "hist45-small.bin"), DIM)[:120]
        for name, delimiter, header, extra in (("v.tsv", "\t", False, []),
                                               ("v.ssv", ";", True, []),
                                               ("v.txt", " ", False, ["--delimiter", "space"]),
                                               ("v.dat", "\t", True, ["--delimiter", "tab"])):
            with self.subTest(file=name):
                path = self.path(name)
                with open(path, "w") as f:
                    if header:
                        f.write(delimiter.join("x%d" % d for d in range(DIM)) + "\n")
                    for row in rows:
                        f.write(delimiter.join(repr(v) for v in row) + "\n")
                index = self.path("idx-" + name)
                self.run_ok(["create", index, "--class", "VectorA", "--max-distance", "1.5"])
                out = self.run_ok(["insert", index, path, "--input-format", "csv"] + extra)
                self.assertIn("inserted 120 rows", out)
                info = json.loads(self.run_ok(["info", index, "--format", "json"]))
                self.assertEqual(info["objects"], 120)
                # Row 0 went in (as identifier 0 or as a duplicate of it): it
                # was not taken for a header.
                hit = json.loads(self.run_tool(
                    ["knn", index, path, "--query-format", "csv", "-k", "1", "--first", "1",
                     "--format", "jsonl"] + extra).stdout)["results"][0]
                self.assertEqual(hit["distance"], 0.0)
                self.assertEqual(rows[hit["id"]], rows[0])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
