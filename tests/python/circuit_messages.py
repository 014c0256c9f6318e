"""Matrix and Circuit messages built as a client would, with the message classes generated from
the schema, and the NumPy core of each beam-splitter convention, for the tests that talk to
CircuitOptimizer."""

import numpy as np

import tornique_circuit_pb2 as pb


def parameter(value):
    """A Parameter message: a number, or a symbol when given a str."""
    if isinstance(value, str):
        return pb.Parameter(symbol=value)
    return pb.Parameter(real_value=value)


def matrix_bytes(u):
    """A Matrix message holding the coefficients of `u` row by row."""
    u = np.asarray(u, dtype=complex)
    message = pb.Matrix(rows=u.shape[0], cols=u.shape[1])
    message.numeric.SetInParent()
    for z in u.ravel():
        message.numeric.data.add(real_value=z.real, imaginary_value=z.imag)
    return message.SerializeToString()


def circuit_message(n_mode, components):
    """components: ("ps", position, phi) or (convention, position, theta[, four phases])."""
    message = pb.Circuit(n_mode=n_mode)
    for kind, position, value, *phases in components:
        c = message.components.add(starting_mode=position)
        if kind == "ps":
            c.n_mode = 1
            c.phase_shifter.phi.CopyFrom(parameter(value))
        else:
            c.n_mode = 2
            tl, bl, tr, br = phases[0] if phases else (0.0, 0.0, 0.0, 0.0)
            c.beam_splitter.CopyFrom(pb.BeamSplitter(
                convention=kind, theta=parameter(value), phi_tl=parameter(tl),
                phi_bl=parameter(bl), phi_tr=parameter(tr), phi_br=parameter(br)))
    return message


def core(convention, theta):
    """The 2 x 2 core of a beam splitter of that convention, without its phases."""
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    if convention == pb.BeamSplitter.Rx:
        return np.array([[c, 1j * s], [1j * s, c]])
    if convention == pb.BeamSplitter.Ry:
        return np.array([[c, -s], [s, c]])
    return np.array([[c, s], [s, -c]])
