"""Wraps a Silero VAD ONNX model (one 512-sample step at 16 kHz) into the detector's chunk
interface, as an ONNX graph, and imports that graph into a bundle.

    silero_chunk.py SILERO.onnx WRAPPER.onnx [--bundle OUT.mlmodelc --modelgen PROGRAM --label v6]

The wrapper is a test fixture, not a product model:
  in  "audio_input"  [1, 4160] float32: 64 context samples, then the chunk's 4096
  in  "hidden_state" [1, 128], "cell_state" [1, 128]
  out "vad_output" [1, 1]: the last step's speech probability
  out "new_hidden_state" [1, 128], "new_cell_state" [1, 128]
Step k (0..7) gives the model samples [512k, 512k + 576) (64 samples of context, then 512
new ones) and the state the step before left. The same graph runs in ONNX Runtime and,
imported, in our runtime. The model's constants become initialisers shared by the eight
steps, so neither runtime holds eight copies of the weights.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

STEPS, STEP, CONTEXT, HIDDEN = 8, 512, 64, 128
CHUNK = STEPS * STEP + CONTEXT
SHAPES = {"audio_input": [1, CHUNK], "hidden_state": [1, HIDDEN], "cell_state": [1, HIDDEN]}


def hoist_constants(graph, shared):
    """Moves every Constant node (in subgraphs too) into `shared` (name -> TensorProto)."""
    kept = []
    for node in graph.node:
        if node.op_type == "Constant" and len(node.attribute) == 1 and node.attribute[0].name == "value":
            t = onnx.TensorProto()
            t.CopyFrom(node.attribute[0].t)
            t.name = node.output[0]
            shared[t.name] = t
            continue
        for a in node.attribute:
            if a.type == onnx.AttributeProto.GRAPH:
                hoist_constants(a.g, shared)
        kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def renamed(graph, prefix, keep):
    """A copy of `graph` with every value name prefixed, except the names in `keep` (mapped)."""
    g = onnx.GraphProto()
    g.CopyFrom(graph)

    def walk(gr):
        for node in gr.node:
            node.input[:] = [keep.get(n, prefix + n) if n else "" for n in node.input]
            node.output[:] = [prefix + n for n in node.output]
            node.name = prefix + (node.name or node.output[0])
            for a in node.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    walk(a.g)
                    for v in list(a.g.output) + list(a.g.input):
                        v.name = prefix + v.name
    walk(g)
    return g


def build_wrapper(model):
    model = onnx.ModelProto.FromString(model.SerializeToString())
    shared = {}
    hoist_constants(model.graph, shared)
    keep = {name: name for name in shared}
    nodes = []
    ints = lambda name, values: helper.make_tensor(name, onnx.TensorProto.INT64, [len(values)], values)
    inits = list(shared.values()) + [
        helper.make_tensor("sample_rate", onnx.TensorProto.INT64, [], [16000]),
        ints("axis0", [0]), ints("axis1", [1]), ints("state_shape", [1, HIDDEN]),
        ints("first", [0]), ints("second", [1]), ints("third", [2]),
    ]
    nodes.append(helper.make_node("Unsqueeze", ["hidden_state", "axis0"], ["h_in"]))
    nodes.append(helper.make_node("Unsqueeze", ["cell_state", "axis0"], ["c_in"]))
    nodes.append(helper.make_node("Concat", ["h_in", "c_in"], ["state_0"], axis=0))
    for k in range(STEPS):
        inits += [ints("begin_%d" % k, [k * STEP]), ints("end_%d" % k, [k * STEP + STEP + CONTEXT])]
        nodes.append(helper.make_node("Slice", ["audio_input", "begin_%d" % k, "end_%d" % k, "axis1"], ["window_%d" % k]))
        step_keep = dict(keep, input="window_%d" % k, state="state_%d" % k, sr="sample_rate")
        g = renamed(model.graph, "step%d_" % k, step_keep)
        nodes.extend(g.node)
        outs = {o.name: "step%d_" % k + o.name for o in g.output}
        nodes.append(helper.make_node("Identity", [outs["stateN"]], ["state_%d" % (k + 1)]))
        if k == STEPS - 1:
            nodes.append(helper.make_node("Identity", [outs["output"]], ["vad_output"]))
    last = "state_%d" % STEPS
    for name, index in (("new_hidden_state", "first"), ("new_cell_state", "second")):
        nodes.append(helper.make_node("Slice", [last, index, "second" if index == "first" else "third", "axis0"], [name + "_3d"]))
        nodes.append(helper.make_node("Reshape", [name + "_3d", "state_shape"], [name]))
    # Dimensions are left open in the graph, as in the model itself: with them fixed, ONNX
    # Runtime infers shapes through branches that never run for this size and refuses them.
    # The importer is given the fixed shapes (SHAPES).
    f = lambda name, shape: helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, shape)
    graph = helper.make_graph(nodes, "silero_chunk",
                              [f("audio_input", ["batch", "samples"]), f("hidden_state", ["batch", HIDDEN]), f("cell_state", ["batch", HIDDEN])],
                              [f("vad_output", ["batch", 1]), f("new_hidden_state", ["batch", HIDDEN]), f("new_cell_state", ["batch", HIDDEN])],
                              inits)
    wrapper = helper.make_model(graph, opset_imports=list(model.opset_import))
    wrapper.ir_version = model.ir_version
    return wrapper


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("wrapper")
    parser.add_argument("--bundle")
    parser.add_argument("--modelgen")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    wrapper = build_wrapper(onnx.load(args.model))
    onnx.save(wrapper, args.wrapper)
    if args.bundle:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import onnx_import
        metadata = {"shortDescription": "Test fixture, not a product model: Silero VAD %s imported from ONNX, run as eight 512-sample "
                                        "steps over a 4,160-sample chunk (64 context + 4,096), state carried between the steps; "
                                        "the chunk's probability is the last step's" % args.label,
                    "author": "tools/onnx-import"}
        onnx_import.import_model(wrapper, args.bundle, args.modelgen, SHAPES, metadata=metadata)


if __name__ == "__main__":
    main()
