"""A short tour of what the lumicorde module computes, with timings."""

import itertools
import time

import numpy as np

import lumicorde
import tornique_circuit_pb2 as pb


def reference_permanent(a):
    n = a.shape[0]
    return sum(np.prod([a[i, p[i]] for i in range(n)]) for p in itertools.permutations(range(n)))


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def section(title):
    print()
    print(title)
    print("-" * len(title))


def demo_permanents(rng):
    section("Permanents")
    small = [[1, 2], [3, 4]]
    print(f"perm {small} = {lumicorde.permanent_in(small)} (int64), "
          f"{lumicorde.permanent_fl(small)} (float64), {lumicorde.permanent_cx(small)} (complex)")
    m, n = 40, 20
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    u = q * (np.diag(r) / np.abs(np.diag(r)))
    a = u[:n, :n]
    one, t_one = timed(lumicorde.permanent_cx, a)
    every, t_every = timed(lumicorde.permanent_cx, a, 0)
    print(f"A {n}x{n} submatrix of a Haar-random {m}x{m} unitary "
          f"(its squared permanent is an output probability):")
    print(f"  Glynn on this thread:  {one:.6e}  in {t_one * 1e3:7.1f} ms")
    print(f"  Ryser on all threads:  {every:.6e}  in {t_every * 1e3:7.1f} ms (n_threads=0)")
    print(f"  relative difference {abs(one - every) / abs(one):.1e}")


def demo_sub_permanents(rng):
    section("Row-deleted sub-permanents")
    n = 7
    a = rng.normal(size=(n + 1, n)) + 1j * rng.normal(size=(n + 1, n))
    fast, t_fast = timed(lumicorde.sub_permanents_cx, a)
    print(f"A random {n + 1}x{n} complex matrix: all {n + 1} permanents in one pass "
          f"took {t_fast * 1e3:.3f} ms")
    total_ref = 0.0
    worst = 0.0
    for r in range(n + 1):
        ref, t_ref = timed(reference_permanent, np.delete(a, r, axis=0))
        total_ref += t_ref
        worst = max(worst, abs(fast[r] - ref) / abs(ref))
        print(f"  row {r} deleted: {fast[r].real:+12.6f}{fast[r].imag:+12.6f}j"
              f"   plain Python {t_ref * 1e3:8.2f} ms")
    print(f"largest relative difference from the plain Python reference: {worst:.2e}")
    print(f"{n + 1} separate reference permanents took {total_ref * 1e3:.1f} ms in all")


def demo_fock_states():
    section("Annotations and Fock states")
    tag = lumicorde.Annotation("w:1+-2j,P:V,t:0.5")
    print(f"annotation text 'w:1+-2j,P:V,t:0.5' reads as {str(tag)!r}; "
          f"tags {[name for name, _ in tag]}, P = {tag['P']}")
    fs = lumicorde.FockState("|{P:H}{P:V},0,{t:1}{t:2}>")
    print(f"state {fs}: m = {fs.m}, n = {fs.n}, counts {list(fs)}, "
          f"bare {fs.__str__(False)}, product of factorials {fs.prodnfact()}")
    print(f"  slice [1:] = {fs[1:]}, tensor product with |1> = {fs * lumicorde.FockState('|1>')}")
    print(f"  indistinguishable groups: {[str(s) for s in fs.separate_state()]}")
    m, n = 8, 4
    # Past the last state the enumeration gives the ndef-state, printed with commas only.
    past_last = "|" + "," * (m - 1) + ">"
    state, count = lumicorde.FockState([n] + [0] * (m - 1)), 0
    start = time.perf_counter()
    while str(state) != past_last:
        count += 1
        state += 1
    elapsed = time.perf_counter() - start
    print(f"enumerating the {count} states of {m} modes and {n} photons with += 1 "
          f"took {elapsed * 1e3:.2f} ms ({count / elapsed / 1e3:.0f} thousand states/s)")
    distinct = {lumicorde.FockState(s) for s in ["|1,0>", "[1,0]", "(1,0)", "|0,1>"]}
    print(f"four texts, {len(distinct)} distinct states in a set")


def demo_boson_sampling(rng):
    section("Boson sampling through a random interferometer")
    m, input_counts = 8, [1, 1, 1, 1, 0, 0, 0, 0]
    n = sum(input_counts)
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    u = q * (np.diag(r) / np.abs(np.diag(r)))
    input_modes = [k for k, c in enumerate(input_counts) for _ in range(c)]

    def layers(counts):
        # One state array per photon count, one index map per layer, one layer per photon.
        modes = [k for k, c in enumerate(counts) for _ in range(c)]
        arrays = [lumicorde.FSArray(m, p) for p in range(len(modes) + 1)]
        amplitudes = np.ones(1, dtype=complex)
        for p, k in enumerate(modes, start=1):
            out = np.empty(arrays[p].count(), dtype=complex)
            lumicorde.FSMap(arrays[p], arrays[p - 1]).compute_slos_layer(u, m, k, out, amplitudes)
            amplitudes = out
        arrays[-1].norm_coefs(amplitudes)
        return arrays[-1], amplitudes

    def distribution(counts):
        # The layers count an input's photons in one mode as distinct: divide by the square root
        # of the input's product of factorials (1 when no mode holds two photons).
        space, amplitudes = layers(counts)
        return space, amplitudes / np.sqrt(lumicorde.FockState(counts).prodnfact())

    (space, amplitudes), elapsed = timed(distribution, input_counts)
    probabilities = np.abs(amplitudes) ** 2
    print(f"{n} photons in {lumicorde.FockState(input_counts)} through a random {m}x{m} unitary: "
          f"{space.count()} output states in {elapsed * 1e3:.2f} ms, "
          f"probabilities sum to {probabilities.sum():.15f}")
    bunched = [2, 1, 0, 0, 1, 0, 0, 0]
    raw = layers(bunched)[1]
    as_they_come = np.sum(np.abs(raw) ** 2)
    divided = as_they_come / lumicorde.FockState(bunched).prodnfact()
    print(f"a bunched input {lumicorde.FockState(bunched)}: probabilities sum to "
          f"{divided:.15f} once divided by its product of factorials, "
          f"{as_they_come:.15f} as the layers give them")
    print("most likely outcomes:")
    for i in np.argsort(probabilities)[::-1][:5]:
        print(f"  {space[int(i)]}  {probabilities[i]:.5f}")
    worst = 0.0
    for i in rng.choice(space.count(), size=4, replace=False):
        state = space[int(i)]
        rows = [j for j, c in enumerate(state) for _ in range(c)]
        permanent = lumicorde.permanent_cx(u[np.ix_(rows, input_modes)])
        amplitude = permanent / np.sqrt(state.prodnfact())
        worst = max(worst, abs(amplitude - amplitudes[i]))
        print(f"  {state}: layers {amplitudes[i]:.6f}, permanent {amplitude:.6f}")
    print(f"largest difference from the permanents: {worst:.1e}")


def demo_circuit_design(rng):
    section("Circuit design: fitting a mesh to a target unitary")
    m = 6
    # A target drawn at random (uniformly over the unitary group, via QR with fixed phases).
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    target = q * (np.diag(r) / abs(np.diag(r)))
    matrix = pb.Matrix(rows=m, cols=m)
    matrix.numeric.SetInParent()
    for z in target.ravel():
        matrix.numeric.data.add(real_value=z.real, imaginary_value=z.imag)

    # A rectangular mesh: each Rx beam splitter follows a phase shifter on its upper input, a
    # final phase on every mode; every angle is a named symbol for the optimizer to fit.
    circuit = pb.Circuit(name="mesh", n_mode=m)
    zero = pb.Parameter(real_value=0.0)
    names = (f"x{k}" for k in itertools.count())
    for column in range(m + 4):
        for p in range(column % 2, m - 1, 2):
            ps = circuit.components.add(starting_mode=p, n_mode=1)
            ps.phase_shifter.phi.symbol = next(names)
            bs = circuit.components.add(starting_mode=p, n_mode=2)
            bs.beam_splitter.CopyFrom(pb.BeamSplitter(
                convention=pb.BeamSplitter.Rx, theta=pb.Parameter(symbol=next(names)),
                phi_tl=zero, phi_bl=zero, phi_tr=zero, phi_br=zero))
    for p in range(m):
        circuit.components.add(starting_mode=p, n_mode=1).phase_shifter.phi.symbol = next(names)

    optimizer = lumicorde.CircuitOptimizer(matrix.SerializeToString(),
                                           circuit.SerializeToString())
    best_bytes, seconds = timed(optimizer.optimize, 8)
    best = pb.Circuit.FromString(best_bytes)
    print(f"A {m}-mode mesh of {len(best.components)} components "
          f"({sum(1 for c in best.components if c.HasField('beam_splitter'))} beam splitters) "
          f"fitted to a random {m}x{m} unitary:")
    print(f"  fidelity {optimizer.fidelity:.9f} after {seconds * 1e3:.1f} ms "
          f"(8 L-BFGS trials from random starts, on worker threads)")
    first = best.components[1].beam_splitter
    print(f"  the returned circuit holds numbers only, e.g. its first beam splitter's "
          f"theta = {first.theta.real_value:.6f}")


def main():
    print(f"lumicorde {lumicorde.__version__}: {lumicorde.__doc__}")
    rng = np.random.default_rng(2026)
    demo_permanents(rng)
    demo_sub_permanents(rng)
    demo_fock_states()
    demo_boson_sampling(rng)
    demo_circuit_design(rng)


if __name__ == "__main__":
    main()
