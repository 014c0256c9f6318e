"""The Python message classes generated next to the module from the same schema."""

import pytest

import tornique_circuit_pb2 as schema


def test_descriptor_is_the_schema_file():
    assert schema.DESCRIPTOR.name == "tornique_circuit.proto"
    assert schema.DESCRIPTOR.package == "tornique.schema"
    assert len(schema.DESCRIPTOR.serialized_pb) == 2046
    assert list(schema.DESCRIPTOR.message_types_by_name) == [
        "ComplexDouble", "Parameter", "MatrixDouble", "MatrixSymbolic", "Matrix", "Component",
        "PhaseShifter", "BeamSplitter", "PolarizedBeamSplitter", "Unitary", "Permutation",
        "WavePlate", "PolarizationRotator", "TimeDelay", "Circuit",
    ]
    assert schema.BeamSplitter.Convention.items() == [("Rx", 0), ("Ry", 1), ("H", 2)]


def test_small_circuit_encoding():
    circuit = schema.Circuit(name="c", n_mode=2)
    component = circuit.components.add(starting_mode=0, n_mode=1)
    component.phase_shifter.phi.real_value = 0.0
    assert circuit.SerializeToString() == bytes.fromhex(
        "0a0163100222 0f10015a0b0a09 090000000000000000".replace(" ", ""))


@pytest.mark.parametrize("data, expected", [
    (b"", (0, 0, None)),
    (bytes.fromhex("1a00"), (0, 0, "numeric")),
    (bytes.fromhex("0802100322 00"), (2, 3, "symbolic")),
])
def test_matrix_parse(data, expected):
    matrix = schema.Matrix.FromString(data)
    assert (matrix.rows, matrix.cols, matrix.WhichOneof("data")) == expected
