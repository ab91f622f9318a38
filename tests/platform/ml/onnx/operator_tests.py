"""Runs ONNX's node test cases through the model runtime and prints a table per operation.

    operator_tests.py DATA_DIR WORK_DIR --modelgen PROGRAM --runner PROGRAM [--only PATTERN]

Each case (model.onnx and test_data_set_*/input_N.pb, output_N.pb) is imported into a bundle
when all its operations map; integer and bool inputs are written into the bundle as constants
(a bundle's inputs are float32, float16 or int32). The bundles run in one batch through
tolvek-run-bundles, and each output is compared with the expected one (rtol 1e-3, atol 1e-7).
Exits 1 when a case of a claimed operation fails, unless the failure is a known difference
of the bundle format listed in DIFFERENCES with its reason.
"""

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "onnx-import"))
import onnx_import  # noqa: E402

RTOL, ATOL = 1e-3, 1e-7

# Cases whose expected outputs the bundle format cannot give, with the reason.
DIFFERENCES = {
}


def read_tensor(path):
    t = onnx.TensorProto()
    with open(path, "rb") as f:
        t.ParseFromString(f.read())
    return t.name, numpy_helper.to_array(t)


CARRIED = (np.float32, np.float64, np.float16, np.int64, np.int32, np.bool_)


def as_float32(model):
    """The model with its double and half graph inputs, outputs and initialisers declared float32."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    wide = (onnx.TensorProto.DOUBLE, onnx.TensorProto.FLOAT16)
    for v in list(model.graph.input) + list(model.graph.output):
        if v.type.tensor_type.elem_type in wide:
            v.type.tensor_type.elem_type = onnx.TensorProto.FLOAT
    for k, t in enumerate(model.graph.initializer):
        if t.data_type in wide:
            model.graph.initializer[k].CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float32), t.name))
    return model


def tested_op(case, model):
    """The operation a case is about: the first node whose type its name mentions, else the last node."""
    types = [n.op_type for n in model.graph.node]
    squashed = case.replace("_", "").lower()
    for t in sorted(set(types), key=len, reverse=True):
        if t.lower() in squashed:
            return t
    return types[-1] if types else "?"


def prepare(data_dir, work, only):
    cases, rows = [], {}
    for case in sorted(os.listdir(data_dir)):
        if only and not re.search(only, case):
            continue
        folder = os.path.join(data_dir, case)
        model_path = os.path.join(folder, "model.onnx")
        if not os.path.exists(model_path):
            continue
        model = onnx.load(model_path)
        op = tested_op(case, model)
        row = rows.setdefault(op, collections.Counter())
        sets = sorted(d for d in os.listdir(folder) if d.startswith("test_data_set_"))
        if not sets:
            continue
        data = os.path.join(folder, sets[0])
        graph_inputs = [i.name for i in model.graph.input if i.name not in {t.name for t in model.graph.initializer}]
        inputs, expected = {}, []
        try:
            if any(not i.type.HasField("tensor_type") for i in list(model.graph.input) + list(model.graph.output)):
                raise onnx_import.Unmapped("inputs or outputs that are not tensors (sequences, optionals)")
            for k, name in enumerate(graph_inputs):
                path = os.path.join(data, "input_%d.pb" % k)
                if os.path.exists(path):
                    inputs[name] = read_tensor(path)[1]
            for k, o in enumerate(model.graph.output):
                expected.append((o.name, read_tensor(os.path.join(data, "output_%d.pb" % k))[1]))
            if any(a.dtype not in CARRIED for a in list(inputs.values()) + [e for _, e in expected]):
                raise onnx_import.Unmapped("element types other than float16/32/64, int32, int64 and bool")
            # The runtime computes in float32: double and half inputs are given as float32 values.
            inputs = {n: a.astype(np.float32) if a.dtype in (np.float64, np.float16) else a for n, a in inputs.items()}
            model = as_float32(model)
            fixed = {n: a for n, a in inputs.items() if a.dtype != np.float32 and a.dtype != np.int32}
            shapes = {n: list(a.shape) for n, a in inputs.items()}
            bundle = os.path.join(work, case + ".mlmodelc")
            description = os.path.join(work, case + ".json")
            try:
                onnx_import.describe_model(model, description, shapes, fixed, fold=False)
            except onnx_import.Unmapped as e:
                if "computed while running" not in str(e):
                    raise
                # Operation parameters given as inputs (Clip's bounds, Range's limits): fixed too.
                fixed = dict(inputs)
                onnx_import.describe_model(model, description, shapes, fixed, fold=False)
        except onnx_import.Unmapped as e:
            row["refused"] += 1
            REFUSALS[op].add(str(e))
            continue
        except Exception as e:  # an importer fault: counts as a failure of the case
            row["run"] += 1
            FAILURES.append((op, case, "import: " + str(e)))
            continue
        feeds = []
        for name, array in inputs.items():
            if name in fixed:
                continue
            path = os.path.join(work, case + "." + name + ".in")
            array.astype(np.float32 if array.dtype == np.float32 else np.int32).tofile(path)
            feeds.append({"name": name, "type": "float32" if array.dtype == np.float32 else "int32", "shape": list(array.shape), "file": path})
        cases.append({"bundle": bundle, "description": description, "inputs": feeds, "outputs": os.path.join(work, case + ".out"),
                      "case": case, "op": op, "expected": expected})
    return write_bundles(cases, work, rows), rows


def write_bundles(cases, work, rows):
    """Writes every case's bundle in one run of tolvek-modelgen; a case whose bundle it refuses
    is a failure of that case (an importer fault), as when written one at a time."""
    listing = os.path.join(work, "bundles.txt")
    with open(listing, "w") as f:
        for c in cases:
            f.write("%s\t%s\n" % (c["description"], c["bundle"]))
    done = subprocess.run([MODELGEN, "--batch", listing], capture_output=True, text=True)
    answers = done.stdout.splitlines()
    if done.returncode != 0 or len(answers) != len(cases):
        raise SystemExit("tolvek-modelgen --batch failed (%d answers for %d bundles): %s" %
                         (len(answers), len(cases), done.stderr.strip()))
    written = []
    for c, answer in zip(cases, answers):
        if answer == "ok":
            written.append(c)
        else:
            rows[c["op"]]["run"] += 1
            FAILURES.append((c["op"], c["case"], "import: tolvek-modelgen: " + answer[len("error: "):]))
    return written


def compare(case):
    out = case["outputs"]
    if os.path.exists(os.path.join(out, "error.txt")):
        return open(os.path.join(out, "error.txt")).read()
    got = json.load(open(os.path.join(out, "outputs.json")))
    for name, want in case["expected"]:
        if name not in got:
            return "no output " + name
        written = got[name]
        values = np.fromfile(written["file"], dtype=np.float32 if written["type"] == "float32" else np.int32).reshape(written["shape"])
        want = np.asarray(want)
        if values.shape != want.shape:
            return "%s: shape %s, expected %s" % (name, list(values.shape), list(want.shape))
        if want.dtype in (np.float32, np.float64, np.float16):
            bad = ~np.isclose(values, want, rtol=RTOL, atol=ATOL, equal_nan=True)
        else:
            bad = values.astype(np.int64) != want.astype(np.int64)
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            return "%s: %d of %d values differ, first at %d: %r, expected %r" % (name, int(bad.sum()), bad.size, k,
                                                                                 values.ravel()[k], want.ravel()[k])
    return None


def main():
    global MODELGEN, REFUSALS, FAILURES
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("work")
    parser.add_argument("--modelgen", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--only")
    args = parser.parse_args()
    if not os.path.isdir(args.data):
        print("ONNX's node test cases are not installed (%s): skipped" % args.data)
        return 77
    MODELGEN = args.modelgen
    REFUSALS, FAILURES = collections.defaultdict(set), []
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    cases, rows = prepare(args.data, args.work, args.only)
    listing = os.path.join(args.work, "cases.json")
    with open(listing, "w") as f:
        json.dump([{k: c[k] for k in ("bundle", "inputs", "outputs")} for c in cases], f)
    if os.system("'%s' '%s'" % (args.runner, listing)) != 0:
        print("tolvek-run-bundles failed")
        return 1
    known = []
    for c in cases:
        row = rows[c["op"]]
        row["run"] += 1
        problem = compare(c)
        if problem is None:
            row["passed"] += 1
        elif c["case"] in DIFFERENCES:
            row["differs"] += 1
            known.append((c["op"], c["case"], DIFFERENCES[c["case"]]))
        else:
            FAILURES.append((c["op"], c["case"], problem))
    for op, case, _ in FAILURES:
        if rows[op]["run"] and case not in DIFFERENCES:
            rows[op]["failed"] += 1
    print("| operation | cases run | passed | failed | known differences | refused |")
    print("|---|---|---|---|---|---|")
    for op in sorted(rows):
        r = rows[op]
        print("| %s | %d | %d | %d | %d | %d |" % (op, r["run"], r["passed"], r["failed"], r["differs"], r["refused"]))
    claimed = sum(1 for r in rows.values() if r["run"])
    print("\n%d operations claimed, %d cases run, %d passed" % (claimed, sum(r["run"] for r in rows.values()),
                                                              sum(r["passed"] for r in rows.values())))
    if known:
        print("\nKnown differences of the bundle format:")
        for op, case, why in known:
            print("  %s %s: %s" % (op, case, why))
    print("\nRefusals (why a case was not converted):")
    for op in sorted(REFUSALS):
        print("  %s: %s" % (op, "; ".join(sorted(REFUSALS[op]))))
    if FAILURES:
        print("\nFailed cases:")
        for op, case, problem in FAILURES:
            print("  %s %s: %s" % (op, case, problem))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
