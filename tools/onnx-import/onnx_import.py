"""Turns an ONNX graph into a compiled model bundle of the runtime in platform/ml.

Test tooling only: nothing in the product loads ONNX. The graph is walked node by node; each
node becomes one or more runtime operations, and a node whose operation has no counterpart is
refused with its name (Unmapped). The result is a modelgen description (JSON), written into a
bundle (model.mil, weights/weight.bin, metadata.json, coremldata.bin) by `tolvek-modelgen`, so
the bundle format is written in one place only.

Every value has a static shape here. Input shapes come from the graph or from the caller.
Values known while importing (initialisers, Constant nodes, and with `fold` whatever is
computed from them alone, including shapes) stay constants; an If whose condition is such a
constant is replaced by the branch it takes. Graph inputs of types a bundle cannot carry
(int64, bool) are taken as constants when the caller gives their values.
"""

import json
import os
import re
import subprocess
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

FLOAT, INT, BOOL = "fp32", "int32", "bool"


class Unmapped(Exception):
    """An operation (or a form of one) the runtime cannot run; the message names it."""


class Value:
    """A constant (`array`) or a runtime value (`name`, element type, shape)."""

    def __init__(self, name=None, dtype=FLOAT, shape=(), array=None):
        self.name, self.dtype, self.shape, self.array = name, dtype, tuple(int(d) for d in shape), array
        self.materialised = None  # a constant's Value once it is written into the bundle

    @property
    def const(self):
        return self.array is not None


def element_type(onnx_type):
    if onnx_type in (onnx.TensorProto.FLOAT,):
        return FLOAT
    if onnx_type in (onnx.TensorProto.INT64, onnx.TensorProto.INT32, onnx.TensorProto.INT16, onnx.TensorProto.INT8,
                     onnx.TensorProto.UINT8, onnx.TensorProto.UINT16):
        return INT
    if onnx_type == onnx.TensorProto.BOOL:
        return BOOL
    raise Unmapped("element type " + onnx.TensorProto.DataType.Name(onnx_type))


def kind_of(array):
    if array.dtype == np.bool_:
        return BOOL
    if np.issubdtype(array.dtype, np.integer):
        return INT
    if np.issubdtype(array.dtype, np.floating):
        return FLOAT
    raise Unmapped("constant of type " + str(array.dtype))


def broadcast(*shapes):
    return tuple(np.broadcast_shapes(*[tuple(s) for s in shapes]))


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _int32(values):
    values = np.asarray(values).astype(np.int64).ravel()
    big = np.iinfo(np.int32)
    return [int(min(max(v, big.min), big.max)) for v in values]


class Importer:
    def __init__(self, model, input_shapes=None, constant_inputs=None, fold=True):
        self.opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 13)
        self.fold = fold
        self.values = {}
        self.inputs, self.constants, self.ops, self.outputs = [], [], [], []
        self.counter = 0
        self.written = {}  # constant contents -> the Value written for them
        graph = model.graph
        initialisers = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
        for name, array in initialisers.items():
            self.values[name] = Value(array=array)
        for i in graph.input:
            if i.name in initialisers:
                continue
            given = (constant_inputs or {}).get(i.name)
            if given is not None:
                self.values[i.name] = Value(array=np.asarray(given))
                continue
            tt = i.type.tensor_type
            dtype = element_type(tt.elem_type)
            if dtype == BOOL:
                raise Unmapped("bool input " + i.name)
            shape = (input_shapes or {}).get(i.name)
            if shape is None:
                shape = [d.dim_value if d.HasField("dim_value") else -1 for d in tt.shape.dim]
            if any(d < 0 for d in shape):
                raise Unmapped("input " + i.name + " without a fixed shape")
            self.check_name(i.name)
            self.inputs.append({"name": i.name, "dataType": "float32" if dtype == FLOAT else "int32", "shape": list(shape)})
            self.values[i.name] = Value(i.name, dtype, shape)
        self.graph_nodes(graph)
        for o in graph.output:
            self.check_name(o.name)
            v = self.values.get(o.name)
            if v is None:
                raise Unmapped("output " + o.name + " is never made")
            if v.const:
                v = self.materialise(v)
            self.emit("identity", {"x": v}, [(o.name, v.dtype, v.shape)], exact_name=True)
            self.outputs.append({"name": o.name})

    # --- naming and emission -------------------------------------------------------------

    @staticmethod
    def check_name(name):
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise Unmapped("input or output name '" + name + "' is not a plain identifier")

    def fresh(self, hint="v"):
        self.counter += 1
        # "v<n>_<hint>": never the "<prefix>_<n>" form of the names the bundle writer makes up.
        return "v%d_%s" % (self.counter, re.sub(r"[^A-Za-z0-9_]", "_", hint)[:40])

    def materialise(self, v):
        """A runtime name for a value (constants are written into the bundle once)."""
        if not v.const:
            return v
        if v.materialised:
            return v.materialised
        array = np.asarray(v.array)
        dtype = kind_of(array)
        # Equal constants (the same weights reached by several paths) are written once.
        key = (dtype, array.shape, array.astype(np.float32 if dtype == FLOAT else np.int64).tobytes())
        if key in self.written:
            v.materialised = self.written[key]
            return v.materialised
        name = self.fresh("c")
        if dtype == FLOAT:
            storage = "literal" if array.size <= 16 else "fp32"
            self.constants.append({"name": name, "shape": list(array.shape), "values": [float(x) for x in array.astype(np.float32).ravel()],
                                   "storage": storage})
            out = Value(name, FLOAT, array.shape)
        else:
            self.constants.append({"name": name, "type": "int32", "shape": list(array.shape), "values": _int32(array)})
            out = Value(name, INT, array.shape)
            if dtype == BOOL:
                out = self.emit("cast", {"x": out, "dtype": ("string", "bool")}, [(None, BOOL, array.shape)])[0]
        v.materialised = self.written[key] = out
        return out

    def emit(self, op, args, outs, exact_name=False):
        """Adds an operation; `args` maps names to Values, lists of Values (tuples) or
        (kind, literal) pairs; `outs` lists (name, type, shape). Returns the output Values."""
        a, params = {}, {}
        for key, value in args.items():
            if value is None:
                continue
            if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], str):
                params[key] = {value[0]: value[1]}
            elif isinstance(value, list):
                a[key] = [self.materialise(x).name for x in value]
            else:
                a[key] = self.materialise(value).name
        results, described = [], []
        for name, dtype, shape in outs:
            name = name if exact_name else self.fresh(name or op)
            results.append(Value(name, dtype, shape))
            described.append({"name": name, "type": dtype, "shape": list(shape)})
        self.ops.append({"op": op, "args": a, "params": params, "outputs": described})
        return results

    def one(self, op, args, dtype, shape, hint=None):
        return self.emit(op, args, [(hint, dtype, shape)])[0]

    # --- graph walking -------------------------------------------------------------------

    def graph_nodes(self, graph):
        for node in graph.node:
            self.node(node)

    def get(self, node, k):
        if k >= len(node.input) or node.input[k] == "":
            return None
        name = node.input[k]
        if name not in self.values:
            raise Unmapped(node.op_type + " reads '" + name + "', which is never made")
        return self.values[name]

    def node(self, node):
        op = node.op_type
        if node.domain not in ("", "ai.onnx"):
            raise Unmapped(node.domain + "." + op)
        ins = [self.get(node, k) for k in range(len(node.input))]
        a = attrs(node)
        if op == "Constant":
            return self.set(node, [Value(array=constant_attr(a))])
        if op == "If":
            cond = ins[0]
            if not cond.const:
                raise Unmapped("If with a condition computed while running")
            branch = a["then_branch"] if bool(np.asarray(cond.array).ravel()[0]) else a["else_branch"]
            for k, init in enumerate(branch.initializer):
                self.values[init.name] = Value(array=numpy_helper.to_array(init))
            self.graph_nodes(branch)
            return self.set(node, [self.values[o.name] for o in branch.output])
        if self.fold and all(v is None or v.const for v in ins) and op in FOLD:
            return self.set(node, [Value(array=r) for r in FOLD[op](ins, a)])
        if op == "Shape" and self.fold:
            return self.set(node, [Value(array=shape_of(ins[0].shape, a))])
        if op == "Size" and self.fold:
            return self.set(node, [Value(array=np.array(int(np.prod(ins[0].shape)), dtype=np.int64))])
        mapper = MAP.get(op)
        if mapper is None:
            raise Unmapped(op)
        outs = mapper(self, node, ins, a)
        return self.set(node, outs)

    def set(self, node, outs):
        for k, name in enumerate(node.output):
            if name and k < len(outs) and outs[k] is not None:
                self.values[name] = outs[k]
            elif name:
                raise Unmapped(node.op_type + " output " + str(k))

    # --- results -------------------------------------------------------------------------

    def description(self, metadata=None):
        return {"inputs": self.inputs, "constants": self.constants, "ops": self.ops, "outputs": self.outputs,
                "metadata": metadata or {}, "creatorDefined": {}, "flexibleShapeMarker": False}


def constant_attr(a):
    if "value" in a:
        return numpy_helper.to_array(a["value"])
    for key, dtype in (("value_float", np.float32), ("value_int", np.int64)):
        if key in a:
            return np.array(a[key], dtype=dtype)
    for key, dtype in (("value_floats", np.float32), ("value_ints", np.int64)):
        if key in a:
            return np.array(a[key], dtype=dtype)
    raise Unmapped("Constant of this kind")


def shape_of(shape, a):
    start, end = a.get("start", 0), a.get("end", len(shape))
    return np.array(shape[start:end], dtype=np.int64)


def const_ints(v, what):
    if v is None:
        return None
    if not v.const:
        raise Unmapped(what + " computed while running")
    return [int(x) for x in np.asarray(v.array).ravel()]


def norm_axis(axis, rank):
    return axis + rank if axis < 0 else axis


# --- constant folding (numpy) -------------------------------------------------------------

def _slice_np(ins, a):
    x = np.asarray(ins[0].array)
    starts, ends = const_ints(ins[1], "starts"), const_ints(ins[2], "ends")
    axes = const_ints(ins[3], "axes") if len(ins) > 3 and ins[3] is not None else list(range(len(starts)))
    steps = const_ints(ins[4], "steps") if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
    index = [slice(None)] * x.ndim
    for s, e, ax, st in zip(starts, ends, axes, steps):
        index[norm_axis(ax, x.ndim)] = slice(s, e, st)
    return [x[tuple(index)]]


def _unsqueeze_np(ins, a):
    axes = a.get("axes") or const_ints(ins[1], "axes")
    x = np.asarray(ins[0].array)
    rank = x.ndim + len(axes)
    for ax in sorted(norm_axis(ax, rank) for ax in axes):
        x = np.expand_dims(x, ax)
    return [x]


def _squeeze_np(ins, a):
    axes = a.get("axes") or (const_ints(ins[1], "axes") if len(ins) > 1 and ins[1] is not None else None)
    x = np.asarray(ins[0].array)
    return [np.squeeze(x, axis=tuple(axes)) if axes else np.squeeze(x)]


def _reshape_np(ins, a):
    x = np.asarray(ins[0].array)
    return [x.reshape(reshape_target(x.shape, const_ints(ins[1], "shape")))]


def _cast_np(ins, a):
    to = a["to"]
    return [np.asarray(ins[0].array).astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[to])]


FOLD = {
    "Identity": lambda ins, a: [ins[0].array],
    "Cast": _cast_np,
    "Gather": lambda ins, a: [np.take(ins[0].array, ins[1].array, axis=a.get("axis", 0))],
    "Unsqueeze": _unsqueeze_np,
    "Squeeze": _squeeze_np,
    "Concat": lambda ins, a: [np.concatenate([np.asarray(v.array) for v in ins], axis=a.get("axis", 0))],
    "Slice": _slice_np,
    "Equal": lambda ins, a: [np.equal(ins[0].array, ins[1].array)],
    "Not": lambda ins, a: [np.logical_not(ins[0].array)],
    "Reshape": _reshape_np,
    "ConstantOfShape": lambda ins, a: [np.full(const_ints(ins[0], "shape"), constant_attr(a).ravel()[0] if "value" in a else np.float32(0))],
    "Add": lambda ins, a: [np.add(ins[0].array, ins[1].array)],
    "Sub": lambda ins, a: [np.subtract(ins[0].array, ins[1].array)],
    "Mul": lambda ins, a: [np.multiply(ins[0].array, ins[1].array)],
    "Transpose": lambda ins, a: [np.transpose(ins[0].array, a.get("perm"))],
    "Size": lambda ins, a: [np.array(np.asarray(ins[0].array).size, dtype=np.int64)],
    "Shape": lambda ins, a: [shape_of(np.asarray(ins[0].array).shape, a)],
}


def reshape_target(shape, target, allowzero=0):
    out = list(target)
    for k, d in enumerate(out):
        if d == 0 and not allowzero:
            out[k] = shape[k]
    if -1 in out:
        known = int(np.prod([d for d in out if d != -1]))
        out[out.index(-1)] = int(np.prod(shape)) // known if known else 0
    return out


# --- operations -------------------------------------------------------------------------

def typed_binary(mil, result=None):
    def mapper(imp, node, ins, a):
        x, y = ins[0], ins[1]
        if node.op_type == "Pow" and dtype_any(x) == FLOAT and dtype_any(y) == INT:
            # A float raised to integer powers: the runtime's pow takes both as floats.
            y = imp.one("cast", {"x": y, "dtype": ("string", "fp32")}, FLOAT, shape_any(y))
        kinds = {dtype_any(v) for v in (x, y)}
        if len(kinds) != 1:
            raise Unmapped(node.op_type + " of mixed element types")
        kind = kinds.pop()
        op = mil
        if node.op_type == "Div" and kind != FLOAT:
            raise Unmapped("Div of integers (truncating)")
        if node.op_type == "Pow" and kind != FLOAT:
            raise Unmapped("Pow of integers")
        shape = broadcast(shape_any(x), shape_any(y))
        return [imp.one(op, {"x": x, "y": y}, result or kind, shape)]
    return mapper


def shape_any(v):
    return tuple(np.asarray(v.array).shape) if v.const else v.shape


def dtype_any(v):
    return kind_of(np.asarray(v.array)) if v.const else v.dtype


def unary(mil, float_only=True):
    def mapper(imp, node, ins, a):
        x = ins[0]
        if float_only and dtype_any(x) != FLOAT:
            raise Unmapped(node.op_type + " of " + dtype_any(x))
        return [imp.one(mil, {"x": x}, dtype_any(x), shape_any(x))]
    return mapper


def variadic(mil):
    def mapper(imp, node, ins, a):
        acc = ins[0]
        if len(ins) == 1:
            return [imp.one("identity", {"x": acc}, dtype_any(acc), shape_any(acc))]
        for v in ins[1:]:
            acc = imp.one(mil, {"x": acc, "y": v}, dtype_any(acc), broadcast(shape_any(acc), shape_any(v)))
        return [acc]
    return mapper


def m_neg(imp, node, ins, a):
    x = ins[0]
    minus = np.array(-1, dtype=np.float32 if dtype_any(x) == FLOAT else np.int32)
    return [imp.one("mul", {"x": x, "y": Value(array=minus)}, dtype_any(x), shape_any(x))]


def m_reciprocal(imp, node, ins, a):
    x = ins[0]
    return [imp.one("real_div", {"x": Value(array=np.array(1, dtype=np.float32)), "y": x}, FLOAT, shape_any(x))]


def m_leaky_relu(imp, node, ins, a):
    x = ins[0]
    alpha = a.get("alpha", 0.01)
    scaled = imp.one("mul", {"x": x, "y": Value(array=np.array(alpha, dtype=np.float32))}, FLOAT, shape_any(x))
    positive = imp.one("greater", {"x": x, "y": Value(array=np.array(0, dtype=np.float32))}, BOOL, shape_any(x))
    return [imp.one("select", {"cond": positive, "a": x, "b": scaled}, FLOAT, shape_any(x))]


def m_hard_sigmoid(imp, node, ins, a):
    x = ins[0]
    t = imp.one("mul", {"x": x, "y": Value(array=np.array(a.get("alpha", 0.2), dtype=np.float32))}, FLOAT, shape_any(x))
    t = imp.one("add", {"x": t, "y": Value(array=np.array(a.get("beta", 0.5), dtype=np.float32))}, FLOAT, shape_any(x))
    return [imp.one("clip", {"x": t, "alpha": ("float", 0.0), "beta": ("float", 1.0)}, FLOAT, shape_any(x))]


def m_clip(imp, node, ins, a):
    x = ins[0]
    if dtype_any(x) != FLOAT:
        raise Unmapped("Clip of integers")
    if imp.opset < 11:
        lo, hi = a.get("min", -3.4028234e38), a.get("max", 3.4028234e38)
    else:
        def bound(v, default):
            if v is None:
                return default
            if not v.const:
                raise Unmapped("Clip bounds computed while running")
            return float(np.asarray(v.array).ravel()[0])
        lo = bound(ins[1] if len(ins) > 1 else None, -3.4028234e38)
        hi = bound(ins[2] if len(ins) > 2 else None, 3.4028234e38)
    return [imp.one("clip", {"x": x, "alpha": ("float", lo), "beta": ("float", hi)}, FLOAT, shape_any(x))]


def m_where(imp, node, ins, a):
    c, x, y = ins
    kinds = {dtype_any(x), dtype_any(y)}
    if len(kinds) != 1:
        raise Unmapped("Where of mixed types")
    return [imp.one("select", {"cond": c, "a": x, "b": y}, kinds.pop(), broadcast(shape_any(c), shape_any(x), shape_any(y)))]


def m_cast(imp, node, ins, a):
    to = a["to"]
    names = {onnx.TensorProto.FLOAT: ("fp32", FLOAT), onnx.TensorProto.INT32: ("int32", INT), onnx.TensorProto.INT64: ("int32", INT),
             onnx.TensorProto.BOOL: ("bool", BOOL), onnx.TensorProto.FLOAT16: ("fp16", FLOAT),
             onnx.TensorProto.INT8: ("int8", INT), onnx.TensorProto.UINT8: ("uint8", INT), onnx.TensorProto.INT16: ("int16", INT)}
    if to not in names:
        raise Unmapped("Cast to " + onnx.TensorProto.DataType.Name(to))
    text, kind = names[to]
    return [imp.one("cast", {"x": ins[0], "dtype": ("string", text)}, kind, shape_any(ins[0]))]


def m_identity(imp, node, ins, a):
    return [ins[0]]


def m_matmul(imp, node, ins, a):
    x, y = ins
    xs, ys = shape_any(x), shape_any(y)
    xb, yb = list(xs), list(ys)
    if len(xb) == 1:
        xb = [1] + xb
    if len(yb) == 1:
        yb = yb + [1]
    batch = broadcast(tuple(xb[:-2]), tuple(yb[:-2]))
    out = list(batch) + ([xb[-2]] if len(xs) > 1 else []) + ([yb[-1]] if len(ys) > 1 else [])
    return [imp.one("matmul", {"x": x, "y": y}, FLOAT, out)]


def m_gemm(imp, node, ins, a):
    x, w = ins[0], ins[1]
    c = ins[2] if len(ins) > 2 else None
    ta, tb = a.get("transA", 0), a.get("transB", 0)
    alpha, beta = a.get("alpha", 1.0), a.get("beta", 1.0)
    xs, ws = shape_any(x), shape_any(w)
    m = xs[1] if ta else xs[0]
    n = ws[0] if tb else ws[1]
    y = imp.one("matmul", {"x": x, "y": w, "transpose_x": ("bool", bool(ta)), "transpose_y": ("bool", bool(tb))}, FLOAT, (m, n))
    if alpha != 1.0:
        y = imp.one("mul", {"x": y, "y": Value(array=np.array(alpha, dtype=np.float32))}, FLOAT, (m, n))
    if c is not None:
        if beta != 1.0:
            c = imp.one("mul", {"x": c, "y": Value(array=np.array(beta, dtype=np.float32))}, FLOAT, shape_any(c))
        y = imp.one("add", {"x": y, "y": c}, FLOAT, broadcast((m, n), shape_any(c)))
    return [y]


def m_conv(imp, node, ins, a):
    x, w = ins[0], ins[1]
    b = ins[2] if len(ins) > 2 else None
    xs, ws = shape_any(x), shape_any(w)
    spatial = len(xs) - 2
    if spatial not in (1, 2):
        raise Unmapped("Conv over %d spatial dimensions" % spatial)
    strides = a.get("strides", [1] * spatial)
    dil = a.get("dilations", [1] * spatial)
    group = a.get("group", 1)
    auto = a.get("auto_pad", b"NOTSET")
    auto = auto.decode() if isinstance(auto, bytes) else auto
    args = {"x": x, "weight": w, "bias": b, "strides": ("ints", list(strides)), "dilations": ("ints", list(dil)), "groups": ("int", group)}
    if auto in ("NOTSET",):
        pads = a.get("pads", [0] * 2 * spatial)
        custom = []
        for k in range(spatial):
            custom += [pads[k], pads[k + spatial]]
        args["pad_type"] = ("string", "custom")
        args["pad"] = ("ints", custom)
        out = [(xs[2 + k] + custom[2 * k] + custom[2 * k + 1] - dil[k] * (ws[2 + k] - 1) - 1) // strides[k] + 1 for k in range(spatial)]
    elif auto in ("SAME_UPPER", "SAME_LOWER"):
        args["pad_type"] = ("string", "same" if auto == "SAME_UPPER" else "same_lower")
        out = [-(-xs[2 + k] // strides[k]) for k in range(spatial)]
    elif auto == "VALID":
        args["pad_type"] = ("string", "valid")
        out = [(xs[2 + k] - dil[k] * (ws[2 + k] - 1) - 1) // strides[k] + 1 for k in range(spatial)]
    else:
        raise Unmapped("Conv auto_pad " + auto)
    return [imp.one("conv", args, FLOAT, [xs[0], ws[0]] + out)]


def axis_softmax(mil):
    def mapper(imp, node, ins, a):
        x = ins[0]
        if imp.opset < 13:
            raise Unmapped(node.op_type + " before opset 13 (flattening form)")
        return [imp.one(mil, {"x": x, "axis": ("int", a.get("axis", -1))}, FLOAT, shape_any(x))]
    return mapper


def m_reshape(imp, node, ins, a):
    x = ins[0]
    target = const_ints(ins[1], "Reshape shape")
    if a.get("allowzero", 0) and 0 in target:
        raise Unmapped("Reshape with allowzero")
    out = reshape_target(shape_any(x), target)
    return [imp.one("reshape", {"x": x, "shape": ("ints", out)}, dtype_any(x), out)]


def m_flatten(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    axis = norm_axis(a.get("axis", 1), len(xs))
    out = [int(np.prod(xs[:axis])), int(np.prod(xs[axis:]))]
    return [imp.one("reshape", {"x": x, "shape": ("ints", out)}, dtype_any(x), out)]


def m_transpose(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    perm = a.get("perm", list(range(len(xs)))[::-1])
    return [imp.one("transpose", {"x": x, "perm": ("ints", list(perm))}, dtype_any(x), [xs[p] for p in perm])]


def m_concat(imp, node, ins, a):
    vals = [v for v in ins if v is not None]
    shapes = [shape_any(v) for v in vals]
    axis = norm_axis(a["axis"], len(shapes[0]))
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    return [imp.one("concat", {"values": vals, "axis": ("int", axis)}, dtype_any(vals[0]), out)]


def m_split(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    axis = norm_axis(a.get("axis", 0), len(xs))
    sizes = a.get("split") or (const_ints(ins[1], "split sizes") if len(ins) > 1 and ins[1] is not None else None)
    n = len(node.output)
    if sizes is None:
        if xs[axis] % n:
            raise Unmapped("Split into unequal parts without sizes")
        sizes = [xs[axis] // n] * n
    outs = []
    for s in sizes:
        shape = list(xs)
        shape[axis] = s
        outs.append((None, dtype_any(x), shape))
    return imp.emit("split", {"x": x, "split_sizes": ("ints", list(sizes)), "axis": ("int", axis)}, outs)


def m_gather(imp, node, ins, a):
    x, idx = ins
    xs = shape_any(x)
    if not idx.const and idx.dtype != INT:
        raise Unmapped("Gather with non-integer indices")
    axis = norm_axis(a.get("axis", 0), len(xs))
    out = list(xs[:axis]) + list(shape_any(idx)) + list(xs[axis + 1:])
    return [imp.one("gather", {"x": x, "indices": idx, "axis": ("int", axis)}, dtype_any(x), out)]


def m_unsqueeze(imp, node, ins, a):
    x = ins[0]
    axes = a.get("axes") or const_ints(ins[1], "Unsqueeze axes")
    rank = len(shape_any(x)) + len(axes)
    axes = sorted(norm_axis(k, rank) for k in axes)
    out = list(shape_any(x))
    for k in axes:
        out.insert(k, 1)
    return [imp.one("expand_dims", {"x": x, "axes": ("ints", axes)}, dtype_any(x), out)]


def m_squeeze(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    axes = a.get("axes") or (const_ints(ins[1], "Squeeze axes") if len(ins) > 1 and ins[1] is not None else None)
    if axes is None:
        axes = [k for k, d in enumerate(xs) if d == 1]
    axes = [norm_axis(k, len(xs)) for k in axes]
    out = [d for k, d in enumerate(xs) if k not in axes]
    return [imp.one("squeeze", {"x": x, "axes": ("ints", axes)}, dtype_any(x), out)]


def m_slice(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    if imp.opset < 10:
        starts, ends = a["starts"], a["ends"]
        axes, steps = a.get("axes", list(range(len(starts)))), [1] * len(starts)
    else:
        starts, ends = const_ints(ins[1], "Slice starts"), const_ints(ins[2], "Slice ends")
        axes = const_ints(ins[3], "Slice axes") if len(ins) > 3 and ins[3] is not None else list(range(len(starts)))
        steps = const_ints(ins[4], "Slice steps") if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
    begin, end, stride = [0] * len(xs), list(xs), [1] * len(xs)
    end_mask = [False] * len(xs)
    out = list(xs)
    for s, e, ax, st in zip(starts, ends, axes, steps):
        ax = norm_axis(ax, len(xs))
        b, e2, _ = slice(s, e, st).indices(xs[ax])
        out[ax] = len(range(b, e2, st))
        begin[ax], stride[ax] = b, st
        if st < 0 and e2 < 0:
            end[ax], end_mask[ax] = 0, True
        else:
            end[ax] = e2
    args = {"x": x, "begin": ("ints", begin), "end": ("ints", end), "stride": ("ints", stride)}
    if any(end_mask):
        args["end_mask"] = ("bools", end_mask)
    return [imp.one("slice_by_index", args, dtype_any(x), out)]


def m_pad(imp, node, ins, a):
    x = ins[0]
    xs = shape_any(x)
    mode = a.get("mode", b"constant")
    mode = mode.decode() if isinstance(mode, bytes) else mode
    if imp.opset < 11:
        pads, value = a["pads"], a.get("value", 0.0)
    else:
        pads = const_ints(ins[1], "Pad pads")
        value = float(np.asarray(ins[2].array).ravel()[0]) if len(ins) > 2 and ins[2] is not None and ins[2].const else 0.0
        if len(ins) > 2 and ins[2] is not None and not ins[2].const:
            raise Unmapped("Pad value computed while running")
        if len(ins) > 3 and ins[3] is not None:
            raise Unmapped("Pad with axes")
    rank = len(xs)
    if any(p < 0 for p in pads):
        raise Unmapped("Pad with negative pads (cropping)")
    ours = []
    for k in range(rank):
        ours += [pads[k], pads[k + rank]]
    mil_mode = {"constant": "constant", "reflect": "reflect", "edge": "replicate"}.get(mode)
    if mil_mode is None:
        raise Unmapped("Pad mode " + mode)
    out = [xs[k] + pads[k] + pads[k + rank] for k in range(rank)]
    return [imp.one("pad", {"x": x, "pad": ("ints", ours), "mode": ("string", mil_mode), "constant_val": ("float", value)},
                    dtype_any(x), out)]


def m_tile(imp, node, ins, a):
    x = ins[0]
    reps = const_ints(ins[1], "Tile repeats")
    return [imp.one("tile", {"x": x, "reps": ("ints", reps)}, dtype_any(x), [d * r for d, r in zip(shape_any(x), reps)])]


def m_expand(imp, node, ins, a):
    x = ins[0]
    target = const_ints(ins[1], "Expand shape")
    xs = list(shape_any(x))
    out = list(broadcast(tuple(xs), tuple(target)))
    if len(out) > len(xs):
        x = imp.one("reshape", {"x": x, "shape": ("ints", [1] * (len(out) - len(xs)) + xs)}, dtype_any(x), [1] * (len(out) - len(xs)) + xs)
        xs = [1] * (len(out) - len(xs)) + xs
    reps = [o // d if d else 0 for o, d in zip(out, xs)]
    return [imp.one("tile", {"x": x, "reps": ("ints", reps)}, dtype_any(x), out)]


def reduction(mil, int_ok=True):
    def mapper(imp, node, ins, a):
        x = ins[0]
        xs = shape_any(x)
        if dtype_any(x) != FLOAT and not int_ok:
            raise Unmapped(node.op_type + " of integers")
        axes = a.get("axes")
        if axes is None and len(ins) > 1 and ins[1] is not None:
            axes = const_ints(ins[1], node.op_type + " axes")
        keep = a.get("keepdims", 1)
        if not axes:
            if a.get("noop_with_empty_axes", 0):
                return [imp.one("identity", {"x": x}, dtype_any(x), xs)]
            axes = list(range(len(xs)))
        axes = sorted(norm_axis(k, len(xs)) for k in axes)
        out = [1 if k in axes else d for k, d in enumerate(xs) if keep or k not in axes]
        kind = FLOAT if mil in ("reduce_mean", "reduce_l2_norm", "reduce_log_sum_exp") else dtype_any(x)
        return [imp.one(mil, {"x": x, "axes": ("ints", axes), "keep_dims": ("bool", bool(keep))}, kind, out)]
    return mapper


def arg_reduction(mil):
    def mapper(imp, node, ins, a):
        x = ins[0]
        if a.get("select_last_index", 0):
            raise Unmapped(node.op_type + " with select_last_index")
        xs = shape_any(x)
        axis = norm_axis(a.get("axis", 0), len(xs))
        keep = a.get("keepdims", 1)
        out = [1 if k == axis else d for k, d in enumerate(xs) if keep or k != axis]
        return [imp.one(mil, {"x": x, "axis": ("int", axis), "keep_dims": ("bool", bool(keep))}, INT, out)]
    return mapper


def m_layer_norm(imp, node, ins, a):
    x, scale = ins[0], ins[1]
    bias = ins[2] if len(ins) > 2 else None
    xs = shape_any(x)
    axis = norm_axis(a.get("axis", -1), len(xs))
    axes = list(range(axis, len(xs)))
    # gamma and beta cover the normalised dimensions; the runtime takes them flat.
    n = int(np.prod(xs[axis:]))
    def flat(v):
        if v is None:
            return None
        if int(np.prod(shape_any(v))) != n:
            raise Unmapped("LayerNormalization with broadcast scale or bias")
        return imp.one("reshape", {"x": v, "shape": ("ints", [n])}, FLOAT, [n])
    eps = a.get("epsilon", 1e-5)
    y = imp.one("layer_norm", {"x": x, "axes": ("ints", axes), "gamma": flat(scale), "beta": flat(bias),
                               "epsilon": ("float", eps)}, FLOAT, xs)
    if len(node.output) < 2:
        return [y]
    # The mean and the inverse standard deviation, kept over the normalised dimensions.
    kept = [d if k < axis else 1 for k, d in enumerate(xs)]
    mean = imp.one("reduce_mean", {"x": x, "axes": ("ints", axes), "keep_dims": ("bool", True)}, FLOAT, kept)
    centred = imp.one("sub", {"x": x, "y": mean}, FLOAT, xs)
    variance = imp.one("reduce_mean", {"x": imp.one("square", {"x": centred}, FLOAT, xs), "axes": ("ints", axes),
                                       "keep_dims": ("bool", True)}, FLOAT, kept)
    return [y, mean, imp.one("rsqrt", {"x": variance, "epsilon": ("float", eps)}, FLOAT, kept)]


def m_batch_norm(imp, node, ins, a):
    x, scale, bias, mean, var = ins[:5]
    if a.get("training_mode", 0) or len([o for o in node.output if o]) > 1:
        raise Unmapped("BatchNormalization in training mode")
    return [imp.one("batch_norm", {"x": x, "mean": mean, "variance": var, "gamma": scale, "beta": bias,
                                   "epsilon": ("float", a.get("epsilon", 1e-5))}, FLOAT, shape_any(x))]


def m_lstm(imp, node, ins, a):
    x, w, r = ins[0], ins[1], ins[2]
    b = ins[3] if len(ins) > 3 else None
    if len(ins) > 4 and ins[4] is not None:
        raise Unmapped("LSTM with sequence lengths")
    if len(ins) > 7 and ins[7] is not None:
        raise Unmapped("LSTM with peepholes")
    direction = a.get("direction", b"forward")
    direction = direction.decode() if isinstance(direction, bytes) else direction
    if direction != "forward":
        raise Unmapped("LSTM " + direction)
    if a.get("layout", 0) or a.get("input_forget", 0) or "clip" in a:
        raise Unmapped("LSTM with layout, input_forget or clip")
    acts = [s.decode() if isinstance(s, bytes) else s for s in a.get("activations", [b"Sigmoid", b"Tanh", b"Tanh"])]
    known = {"Sigmoid": "sigmoid", "Tanh": "tanh", "Relu": "relu"}
    if any(s not in known for s in acts) or "activation_alpha" in a:
        raise Unmapped("LSTM activations " + ",".join(acts))
    if not (w.const and r.const and (b is None or b.const)):
        raise Unmapped("LSTM with weights computed while running")
    xs = shape_any(x)
    steps, batch = xs[0], xs[1]
    hidden = a.get("hidden_size") or np.asarray(r.array).shape[-1]
    # ONNX stacks the gates input, output, forget, cell; the runtime input, forget, output, cell.
    order = lambda m: np.concatenate([m[0:hidden], m[2 * hidden:3 * hidden], m[hidden:2 * hidden], m[3 * hidden:4 * hidden]])
    wi = order(np.asarray(w.array)[0]).astype(np.float32)
    wh = order(np.asarray(r.array)[0]).astype(np.float32)
    bias = None
    if b is not None:
        bb = np.asarray(b.array)[0]
        bias = Value(array=order(bb[:4 * hidden] + bb[4 * hidden:]).astype(np.float32))
    def initial(v):
        if v is None:
            return Value(array=np.zeros((batch, hidden), dtype=np.float32))
        return imp.one("reshape", {"x": v, "shape": ("ints", [batch, hidden])}, FLOAT, [batch, hidden])
    h0 = initial(ins[5] if len(ins) > 5 else None)
    c0 = initial(ins[6] if len(ins) > 6 else None)
    y, h, c = imp.emit("lstm", {"x": x, "initial_h": h0, "initial_c": c0, "weight_ih": Value(array=wi), "weight_hh": Value(array=wh),
                                "bias": bias, "output_sequence": ("bool", True),
                                "recurrent_activation": ("string", known[acts[0]]), "cell_activation": ("string", known[acts[1]]),
                                "activation": ("string", known[acts[2]])},
                       [(None, FLOAT, [steps, batch, hidden]), (None, FLOAT, [batch, hidden]), (None, FLOAT, [batch, hidden])])
    outs = [imp.one("expand_dims", {"x": y, "axes": ("ints", [1])}, FLOAT, [steps, 1, batch, hidden]) if len(node.output) > 0 and node.output[0] else None]
    for v in (h, c):
        outs.append(imp.one("expand_dims", {"x": v, "axes": ("ints", [0])}, FLOAT, [1, batch, hidden]))
    return outs


def m_shape(imp, node, ins, a):
    x = ins[0]
    rank = len(shape_any(x))
    whole = imp.one("shape", {"x": x}, INT, [rank])
    start, end = norm_axis(a.get("start", 0), rank), norm_axis(a.get("end", rank), rank)
    start, end = min(max(start, 0), rank), min(max(end, 0), rank)
    if (start, end) == (0, rank):
        return [whole]
    return [imp.one("slice_by_index", {"x": whole, "begin": ("ints", [start]), "end": ("ints", [end])}, INT, [max(end - start, 0)])]


def m_size(imp, node, ins, a):
    # Known while importing, and only then: the runtime has no operation for it.
    if not imp.fold:
        raise Unmapped("Size (worked out while importing only)")
    return [Value(array=np.array(int(np.prod(shape_any(ins[0]))), dtype=np.int64))]


def m_constant_of_shape(imp, node, ins, a):
    shape = const_ints(ins[0], "ConstantOfShape shape")
    value = constant_attr(a).ravel()[0] if "value" in a else np.float32(0)
    kind = kind_of(np.asarray(value))
    if kind == BOOL:
        raise Unmapped("ConstantOfShape of bool")
    number = ("float", float(value)) if kind == FLOAT else ("int", int(value))
    return [imp.one("fill", {"shape": ("ints", shape), "value": number}, kind, shape)]


def m_range(imp, node, ins, a):
    kind = dtype_any(ins[0])
    if all(v.const for v in ins):
        start, limit, delta = (np.asarray(v.array).ravel()[0] for v in ins)
        n = max(int(np.ceil((limit - start) / delta)), 0)
    else:
        raise Unmapped("Range with bounds computed while running")
    return [imp.one("range_1d", {"start": ins[0], "end": ins[1], "step": ins[2]}, kind, [n])]


def m_cumsum(imp, node, ins, a):
    x = ins[0]
    axis = const_ints(ins[1], "CumSum axis")[0]
    return [imp.one("cumsum", {"x": x, "axis": ("int", axis), "exclusive": ("bool", bool(a.get("exclusive", 0))),
                               "reverse": ("bool", bool(a.get("reverse", 0)))}, dtype_any(x), shape_any(x))]


def m_mod(imp, node, ins, a):
    if a.get("fmod", 0):
        raise Unmapped("Mod with fmod")
    return typed_binary("mod")(imp, node, ins, a)


def m_mean(imp, node, ins, a):
    total = variadic("add")(imp, node, ins, a)[0]
    count = Value(array=np.array(len(ins), dtype=np.float32))
    return [imp.one("real_div", {"x": total, "y": count}, FLOAT, total.shape)]


def m_topk(imp, node, ins, a):
    x = ins[0]
    k = const_ints(ins[1], "TopK k")[0]
    xs = shape_any(x)
    axis = norm_axis(a.get("axis", -1), len(xs))
    if not a.get("sorted", 1):
        raise Unmapped("TopK unsorted")
    out = list(xs)
    out[axis] = k
    return imp.emit("topk", {"x": x, "k": ("int", k), "axis": ("int", axis), "ascending": ("bool", not a.get("largest", 1))},
                    [(None, dtype_any(x), out), (None, INT, out)])


def m_one_hot(imp, node, ins, a):
    indices, depth, values = ins
    if not (depth.const and values.const):
        raise Unmapped("OneHot depth or values computed while running")
    n = int(np.asarray(depth.array).ravel()[0])
    off, on = (float(v) for v in np.asarray(values.array).ravel()[:2])
    kind = kind_of(np.asarray(values.array))
    if indices.const:
        # ONNX counts negative indices from the end of the depth.
        idx = np.asarray(indices.array).astype(np.int64)
        indices = Value(array=np.where(idx < 0, idx + n, idx).astype(np.int32))
    elif indices.dtype != INT:
        raise Unmapped("OneHot with non-integer indices")
    out = list(shape_any(indices))
    axis = norm_axis(a.get("axis", -1), len(out) + 1)
    out.insert(axis, n)
    number = "float" if kind == FLOAT else "int"
    cast = float if kind == FLOAT else int
    return [imp.one("one_hot", {"indices": indices, "one_hot_vector_size": ("int", n), "axis": ("int", axis),
                                "on_value": (number, cast(on)), "off_value": (number, cast(off))}, kind, out)]


MAP = {
    "Add": typed_binary("add"), "Sub": typed_binary("sub"), "Mul": typed_binary("mul"), "Div": typed_binary("real_div"),
    "Pow": typed_binary("pow"), "Mod": m_mod,
    "Equal": typed_binary("equal", BOOL), "Less": typed_binary("less", BOOL), "LessOrEqual": typed_binary("less_equal", BOOL),
    "Greater": typed_binary("greater", BOOL), "GreaterOrEqual": typed_binary("greater_equal", BOOL),
    "And": typed_binary("logical_and", BOOL), "Or": typed_binary("logical_or", BOOL), "Xor": typed_binary("not_equal", BOOL),
    "Max": variadic("maximum"), "Min": variadic("minimum"), "Sum": variadic("add"), "Mean": m_mean,
    "TopK": m_topk, "OneHot": m_one_hot,
    "Not": unary("logical_not", float_only=False),
    "Relu": unary("relu", float_only=False), "Sigmoid": unary("sigmoid"), "Tanh": unary("tanh"), "Exp": unary("exp"),
    "Log": unary("log"), "Sqrt": unary("sqrt"), "Abs": unary("abs", float_only=False), "Erf": unary("erf"), "Sin": unary("sin"),
    "Cos": unary("cos"), "Floor": unary("floor"), "Ceil": unary("ceil"), "Round": unary("round"),
    "Sign": unary("sign", float_only=False), "Softplus": unary("softplus"),
    "Neg": m_neg, "Reciprocal": m_reciprocal, "LeakyRelu": m_leaky_relu, "HardSigmoid": m_hard_sigmoid,
    "Clip": m_clip, "Where": m_where, "Cast": m_cast, "Identity": m_identity,
    "MatMul": m_matmul, "Gemm": m_gemm, "Conv": m_conv,
    "Softmax": axis_softmax("softmax"), "LogSoftmax": axis_softmax("log_softmax"),
    "Reshape": m_reshape, "Flatten": m_flatten, "Transpose": m_transpose, "Concat": m_concat, "Split": m_split,
    "Gather": m_gather, "Unsqueeze": m_unsqueeze, "Squeeze": m_squeeze, "Slice": m_slice, "Pad": m_pad, "Tile": m_tile,
    "Expand": m_expand,
    "ReduceSum": reduction("reduce_sum"), "ReduceMean": reduction("reduce_mean"), "ReduceMax": reduction("reduce_max"),
    "ReduceMin": reduction("reduce_min"), "ReduceProd": reduction("reduce_prod"),
    "ReduceSumSquare": reduction("reduce_sum_square"), "ReduceL2": reduction("reduce_l2_norm"),
    "ReduceLogSumExp": reduction("reduce_log_sum_exp"),
    "ArgMax": arg_reduction("reduce_argmax"), "ArgMin": arg_reduction("reduce_argmin"),
    "LayerNormalization": m_layer_norm, "BatchNormalization": m_batch_norm, "LSTM": m_lstm,
    "Shape": m_shape, "Size": m_size, "ConstantOfShape": m_constant_of_shape, "Range": m_range, "CumSum": m_cumsum,
}


def describe_model(model, path, input_shapes=None, constant_inputs=None, fold=True, metadata=None):
    """Writes the modelgen description of an onnx.ModelProto to `path`; raises Unmapped."""
    imp = Importer(model, input_shapes, constant_inputs, fold)
    with open(path, "w") as f:
        json.dump(imp.description(metadata), f)
    return imp


def import_model(model, bundle, modelgen, input_shapes=None, constant_inputs=None, fold=True, metadata=None):
    """Writes `bundle` (a .mlmodelc folder) from an onnx.ModelProto; raises Unmapped."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        path = f.name
    try:
        imp = describe_model(model, path, input_shapes, constant_inputs, fold, metadata)
        done = subprocess.run([modelgen, path, str(bundle)], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("tolvek-modelgen: " + done.stderr.strip())
    finally:
        os.unlink(path)
    return imp


def main():
    import argparse
    parser = argparse.ArgumentParser(description="Turns an ONNX model into a compiled model bundle.")
    parser.add_argument("model")
    parser.add_argument("bundle")
    parser.add_argument("--modelgen", required=True, help="the tolvek-modelgen program")
    parser.add_argument("--shape", action="append", default=[], help="NAME=D0,D1,... fixes an input's shape")
    parser.add_argument("--metadata", action="append", default=[], help="KEY=TEXT (author, shortDescription, version, license)")
    args = parser.parse_args()
    shapes = {s.split("=")[0]: [int(d) for d in s.split("=")[1].split(",")] for s in args.shape}
    metadata = dict(m.split("=", 1) for m in args.metadata)
    try:
        import_model(onnx.load(args.model), args.bundle, args.modelgen, shapes, metadata=metadata)
    except Unmapped as e:
        raise SystemExit("onnx-import: not mapped: " + str(e))


if __name__ == "__main__":
    main()
