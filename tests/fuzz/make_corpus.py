"""Writes the seed corpora of the fuzzing harnesses into tests/fuzz/corpus/<harness>/.

Valid inputs of every form each parser knows, so that fuzzing starts from deep inside the
grammar instead of rediscovering it. Run from anywhere; it compiles the schema with protoc into
a temporary folder for the binary seeds. Files are named after a hash of their content, so a
second run changes nothing.
"""

import hashlib
import importlib
import math
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SCHEMA_DIR = HERE.parent.parent / "src" / "serial" / "schema"

ANNOTATIONS = [
    "P:H", "P:V", "P:D", "P:A", "P:R", "P:L",
    "P:H,t:0.5,w:(1,-2)", "t:1", "t:-0", "t:.5", "t:5.", "t:1e-05", "t:1.5e+20", "t:+-1",
    "t:-+2.5", "x:1+2j", "x:-3i", "x:(0,1)", "x:(+1.5e3,-.25)", "_:1,a_b:2,c1:3", "a:1,",
    "w:12j", "w:1-2i", "P:(1.5707964,3.1415927)", "P:(0,1)", "name:V",
]

FOCKSTATES = [
    "|1,0,2>", "(1,0,2)", "[1,0,2]", "|1,0,2\u3009", "| 1 , 0 , 2 >  ", "|2{P:H}1>",
    "|{P:H}{P:H}1>", "|{}>", "|1,>", "|1,,2>", "|,,>", "|>", "()", "[]", "|0,0,0>",
    "|{P:H,t:1}2,{t:(1,2)},0>", "|3{P:V}{P:H}1,2{a:1+2j}>", "|0,0,0,0,0,0,0,0,1>",
    "(2{P:D},{P:A}{P:R}{P:L})",
]


# Mask seeds: mask modes, mask photon total, tested modes and photons, padding modes, conditions.
MASKS = [
    (3, 3, 3, 3, 0, ["2 1"]), (3, 3, 3, 1, 0, ["1 0"]), (2, 5, 2, 2, 0, ["11"]),
    (2, 2, 2, 2, 0, ["2 ", " 2"]), (3, 3, 3, 3, 0, []), (0, 3, 3, 2, 0, ["1"]),
    (4, 4, 3, 3, 0, ["   1"]), (3, 4, 3, 4, 0, ["A:O", "P*z"]),
    (9, 9, 7, 4, 0, ["0123456789", "\x80\xff 1"]),
    (1, 2, 1, 2, 300, [" " * 256 + "2"]), (2, 1, 2, 1, 70, ["1" + "0" * 70]),
]


def mask_input(m, n, modes, photons, padding, conditions):
    head = bytes([m + 2, n + 2, modes - 1, photons]) + padding.to_bytes(2, "big")
    return head + "\n".join(conditions).encode("latin-1") if conditions else head


def hashed_write(folder, content):
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode("utf-8")
    name = hashlib.sha1(content).hexdigest()[:16]
    (folder / name).write_bytes(content)


def schema_module(workdir):
    subprocess.run(["protoc", f"--proto_path={SCHEMA_DIR}", f"--python_out={workdir}",
                    str(SCHEMA_DIR / "tornique_circuit.proto")], check=True)
    sys.path.insert(0, str(workdir))
    return importlib.import_module("tornique_circuit_pb2")


def parameter(pb, target, value):
    if isinstance(value, str):
        target.symbol = value
    else:
        target.real_value = value


def beam_splitter(pb, circuit, mode, convention, theta, phases=(0.0, 0.0, 0.0, 0.0)):
    component = circuit.components.add()
    component.starting_mode = mode
    bs = component.beam_splitter
    bs.convention = convention
    parameter(pb, bs.theta, theta)
    for field, value in zip(("phi_tl", "phi_bl", "phi_tr", "phi_br"), phases):
        parameter(pb, getattr(bs, field), value)


def phase_shifter(pb, circuit, mode, phi):
    component = circuit.components.add()
    component.starting_mode = mode
    parameter(pb, component.phase_shifter.phi, phi)


def matrix(pb, rows, cols, values):
    message = pb.Matrix(rows=rows, cols=cols)
    message.numeric.SetInParent()
    for z in values:
        entry = message.numeric.data.add()
        entry.real_value = z.real
        entry.imaginary_value = z.imag
    return message


def circuits(pb):
    out = []
    empty = pb.Circuit()
    out.append(empty)
    out.append(pb.Circuit(name="mzi", n_mode=3))
    c = pb.Circuit(name="mzi", n_mode=2)
    beam_splitter(pb, c, 0, pb.BeamSplitter.Rx, "theta")
    phase_shifter(pb, c, 0, "phi")
    beam_splitter(pb, c, 0, pb.BeamSplitter.Ry, 0.5, (0.0, -0.0, 1.0, "__7"))
    out.append(c)
    top = pb.Circuit(name="top", n_mode=4)
    beam_splitter(pb, top, 0, pb.BeamSplitter.H, "__3", ("a", 0.0, "b", 5e-324))
    inner = top.components.add()
    inner.starting_mode = 1
    inner.n_mode = 5
    inner.offset_x = 1.5
    inner.annotation = "inner"
    nested = inner.circuit
    nested.n_mode = 2
    nested.name = "inner"
    beam_splitter(pb, nested, 0, pb.BeamSplitter.Rx, "a")
    phase_shifter(pb, nested, 1, 1.7976931348623157e308)
    phase_shifter(pb, top, 3, "")
    out.append(top)
    # Refused on purpose, to seed the error paths.
    bad = pb.Circuit(n_mode=2)
    bad.components.add().permutation.permutations.extend([1, 0])
    out.append(bad)
    no_theta = pb.Circuit(n_mode=2)
    no_theta.components.add().beam_splitter.convention = 7
    out.append(no_theta)
    return out


def matrices(pb):
    rotation = [complex(math.cos(0.5), 0), complex(0, math.sin(0.5)),
                complex(0, math.sin(0.5)), complex(math.cos(0.5), 0)]
    return [
        pb.Matrix(),
        matrix(pb, 0, 0, []),
        matrix(pb, 2, 2, rotation),
        matrix(pb, 2, 3, [1, -0.0j, 3, complex(1e-310, 2), 5, 6]),
        matrix(pb, 1, 1, [complex(float("inf"), float("nan"))]),
        pb.Matrix(rows=1, cols=1, symbolic=pb.MatrixSymbolic()),
    ]


def optimizer_inputs(pb):
    """Target and circuit in one input: two bytes of big-endian target length, then both."""
    def pair(target, circuit):
        t = target.SerializeToString()
        return len(t).to_bytes(2, "big") + t + circuit.SerializeToString()

    out = []
    rx = [complex(math.cos(0.5), 0), complex(0, -math.sin(0.5)),
          complex(0, -math.sin(0.5)), complex(math.cos(0.5), 0)]
    c = pb.Circuit(n_mode=2)
    beam_splitter(pb, c, 0, pb.BeamSplitter.Rx, "theta")
    out.append(pair(matrix(pb, 2, 2, rx), c))
    mesh = pb.Circuit(n_mode=3)
    beam_splitter(pb, mesh, 0, pb.BeamSplitter.H, "a")
    phase_shifter(pb, mesh, 1, "b")
    beam_splitter(pb, mesh, 1, pb.BeamSplitter.Ry, "c", (0.5, 0.0, 0.25, 0.0))
    phase_shifter(pb, mesh, 2, 0.75)
    identity = [1 if i % 4 == 0 else 0 for i in range(9)]
    out.append(pair(matrix(pb, 3, 3, identity), mesh))
    out.append(pair(pb.Matrix(), pb.Circuit()))
    shared = pb.Circuit(n_mode=2)
    beam_splitter(pb, shared, 0, pb.BeamSplitter.Rx, "t")
    beam_splitter(pb, shared, 0, pb.BeamSplitter.Rx, "t")
    out.append(pair(matrix(pb, 2, 2, rx), shared))
    nan_phase = pb.Circuit(n_mode=2)
    beam_splitter(pb, nan_phase, 0, pb.BeamSplitter.H, "a", (0.0, float("nan"), 0.0, 0.0))
    out.append(pair(matrix(pb, 2, 2, rx), nan_phase))
    huge_phase = pb.Circuit(n_mode=2)
    beam_splitter(pb, huge_phase, 0, pb.BeamSplitter.Ry, "a", (4.4e158, 0.0, 0.25, 0.0))
    phase_shifter(pb, huge_phase, 1, "b")
    out.append(pair(matrix(pb, 2, 2, rx), huge_phase))
    return out


def main():
    corpus = HERE / "corpus"
    for text in ANNOTATIONS:
        hashed_write(corpus / "annotation", text)
    for text in FOCKSTATES:
        hashed_write(corpus / "fockstate", text)
    for seed in MASKS:
        hashed_write(corpus / "fs_mask", mask_input(*seed))
    with tempfile.TemporaryDirectory() as workdir:
        pb = schema_module(workdir)
        for message in circuits(pb):
            hashed_write(corpus / "circuit_reader", message.SerializeToString())
        for message in matrices(pb):
            hashed_write(corpus / "matrix_reader", message.SerializeToString())
        for data in optimizer_inputs(pb):
            hashed_write(corpus / "circuit_optimizer", data)


if __name__ == "__main__":
    main()
