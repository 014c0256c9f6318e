"""
Optimized c-functions
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Annotation', 'CircuitOptimizer', 'FSArray', 'FSMap', 'FSMask', 'FockState', 'npos', 'permanent_cx', 'permanent_fl', 'permanent_in', 'sub_permanents_cx', 'sub_permanents_fl']
class Annotation:
    """
    The annotation of a photon: tag names mapped to single-precision complex values.
    
    Read from and printed as text such as "P:H,w:1.5"; never changed once built.
    """
    __hash__: typing.ClassVar[None] = None
    def __contains__(self, k: str) -> bool:
        """
        check if element is part of annotation
        """
    def __eq__(self, b: Annotation) -> bool:
        """
        compare two annotations
        """
    def __getitem__(self, arg0: str) -> typing.Any:
        """
        The value of a tag as a complex, or None when the tag is absent.
        """
    @typing.overload
    def __init__(self) -> None:
        """
        empty annotation constructor
        """
    @typing.overload
    def __init__(self, s: str) -> None:
        """
        constructor from string
        """
    def __iter__(self) -> collections.abc.Iterator[tuple[str, complex]]:
        """
        Iterate over the (tag, value) pairs in tag order.
        """
    def __str__(self) -> str:
        """
        The canonical text, tags in order.
        """
    def get(self, k: str, default: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> complex:
        """
        retrieve an annotation or a default value
        """
    def str_value(self, tag: str) -> str:
        """
        give string representation of the tag value
        """
class FockState:
    """
    A Fock state: photon counts over m modes, optionally with annotated photons.
    
    >>> fs = FockState("|{P:H}1,0,2>")
    >>> fs.m, fs.n, fs[0], str(fs[1:]), str(fs * FockState([1]))
    (3, 4, 2, '|0,2>', '|{P:H}1,0,2,1>')
    """
    def __add__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        """
        The state k steps further in the enumeration order.
        """
    def __copy__(self) -> FockState:
        """
        A new, equal state.
        """
    @typing.overload
    def __eq__(self, arg0: FockState) -> bool:
        """
        Whether the two states are equal, annotations included.
        """
    @typing.overload
    def __eq__(self, b: FockState) -> bool:
        """
        Whether the two states are equal, annotations included.
        """
    @typing.overload
    def __getitem__(self, mk: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        The photon count of mode mk.
        """
    @typing.overload
    def __getitem__(self, arg0: slice) -> FockState:
        """
        The state of the modes that the slice selects.
        """
    def __hash__(self) -> int:
        """
        A hash that equal states share.
        """
    def __iadd__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        """
        Advance this state k steps in the enumeration order.
        """
    @typing.overload
    def __init__(self) -> None:
        """
        empty fockstate
        """
    @typing.overload
    def __init__(self, fs: FockState) -> None:
        """
        constructor from existing fockstate
        """
    @typing.overload
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        vacuum state constructor, 0 photons
        """
    @typing.overload
    def __init__(self, s: str) -> None:
        """
        constructor from string representation
        """
    @typing.overload
    def __init__(self, s: str, mode_annotation: collections.abc.Mapping[typing.SupportsInt | typing.SupportsIndex, collections.abc.Sequence[str]]) -> None:
        """
        constructor from string representation and annotation map
        """
    @typing.overload
    def __init__(self, fs_vec: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        """
        constructor from int vector
        """
    @typing.overload
    def __init__(self, fs_vec: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], mode_annotation: collections.abc.Mapping[typing.SupportsInt | typing.SupportsIndex, collections.abc.Sequence[str]]) -> None:
        """
        constructor from int vector and annotation map
        """
    def __iter__(self) -> collections.abc.Iterator[int]:
        """
        Iterate over the photon counts of the modes.
        """
    def __mul__(self, arg0: FockState) -> FockState:
        """
        The tensor product, this state's modes first.
        """
    @typing.overload
    def __ne__(self, arg0: FockState) -> bool:
        """
        Whether the two states differ.
        """
    @typing.overload
    def __ne__(self, b: FockState) -> bool:
        """
        Whether the two states differ.
        """
    def __rmul__(self, arg0: FockState) -> FockState:
        """
        The tensor product, this state's modes first.
        """
    def __str__(self, show_annotations: bool = True) -> str:
        """
        The text form, with the photons' annotations unless show_annotations is False.
        """
    def clear_annotations(self) -> None:
        """
        Remove the annotations of every photon, in place.
        """
    def get_mode_annotations(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> list[Annotation]:
        """
        The annotations of the photons of a mode.
        """
    def get_photon_annotation(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> Annotation:
        """
        The annotation of one photon, by photon index.
        """
    def mode2photon(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        The index of the first photon of a mode, or -1 when the mode is empty.
        """
    def photon2mode(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        The mode of a photon, by photon index.
        """
    def prodnfact(self) -> int:
        """
        The product of the factorials of the photon counts.
        """
    def separate_state(self) -> list[FockState]:
        """
        separate a state into a list of states with indistinguishable photons
        """
    def set_slice(self, arg0: slice, arg1: FockState) -> FockState:
        """
        A new state with the modes of the slice (step 1) replaced by the given state.
        """
    def slice(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        """
        The state of modes start, start + step, ... below end.
        """
    @property
    def has_annotations(self) -> bool:
        """
        Whether some photon carries an annotation.
        """
    @property
    def has_polarization(self) -> bool:
        """
        Whether some photon's annotation has the tag P.
        """
    @property
    def m(self) -> int:
        """
        The number of modes.
        """
    @property
    def n(self) -> int:
        """
        The number of photons.
        """
class FSMask:
    """
    Conditions on the photon counts of the states of m modes and n photons.
    
    One text per condition and one character per mode: a digit demands that count, a blank
    leaves the mode free. A state passes when it meets one condition.
    """
    @typing.overload
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        A mask of m modes and n photons without conditions.
        """
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, conditions: collections.abc.Sequence[str]) -> None:
        """
        A mask of m modes and n photons with conditions.
        """
    def match(self, fs: FockState, allow_missing: bool = True) -> bool:
        """
        Whether the state meets a condition, or with allow_missing whether adding photons could
        still make it meet one.
        """
class FSArray:
    """
    The states of m modes and n photons, or those a mask accepts, in enumeration order.
    
    >>> space = FSArray(3, 2)
    >>> space.count(), str(space[4]), space.find(FockState([0, 1, 1]))
    (6, '|0,1,1>', 4)
    """
    def __getitem__(self, idx: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        """
        The state at a position.
        """
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        All states of m modes and n photons.
        """
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, mask: FSMask) -> None:
        """
        The states of m modes and n photons that the mask accepts.
        """
    def __iter__(self) -> collections.abc.Iterator[FockState]:
        """
        Iterate over the states in enumeration order.
        """
    def count(self) -> int:
        """
        The number of states.
        """
    def find(self, fs: FockState) -> int:
        """
        The position of a state, or npos when the array does not hold it.
        """
    def generate(self) -> None:
        """
        Build the buffer of states now rather than on first use.
        """
    def norm_coefs(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> None:
        """
        Multiply each amplitude by the square root of its state's product of factorials.
        
        coefs, the one argument, is a writeable C-contiguous complex128 ndarray of at least count()
        amplitudes, all along its first dimension, changed in place.
        """
    def size(self) -> int:
        """
        The length in bytes of the buffer of states.
        """
    @property
    def m(self) -> int:
        """
        The number of modes.
        """
    @property
    def n(self) -> int:
        """
        The number of photons.
        """
class FSMap:
    """
    The index map from the states of n - 1 photons to those of n photons: one SLOS layer.
    
    >>> layer = FSMap(FSArray(3, 2), FSArray(3, 1))
    >>> out = numpy.zeros(6, dtype=complex)
    >>> layer.compute_slos_layer(numpy.eye(3), 3, 1, out, [1, 2, 3]); out.real
    array([0., 1., 0., 2., 3., 0.])
    """
    def __init__(self, fsa_current: FSArray, fsa_parent: FSArray, generate: bool = False) -> None:
        """
        The map from fsa_parent (n - 1 photons) to fsa_current (n photons); its table is built at once with generate, else on first use.
        """
    def compute_slos_layer(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsInt | typing.SupportsIndex, arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> None:
        """
        Add one photon, entering in mode k, to every parent state: out = the layer of in.
        
        The five arguments are positional:
            U: the m x m unitary, row j column k the amplitude from mode k to mode j, as an (m, m)
                matrix or its m * m coefficients row by row in one dimension (converted).
            m: the number of modes.
            k: the input mode of the added photon.
            out: the amplitudes over fsa_current, overwritten; a writeable C-contiguous complex128
                ndarray.
            in: the amplitudes over fsa_parent (converted; read as they were even when they share
                memory with out).
        out and in hold every element along their first dimension, as shapes (n,) and (n, 1) do.
        """
    def count(self) -> int:
        """
        The number of parent states (rows of the table).
        """
    def get(self, idx: typing.SupportsInt | typing.SupportsIndex, mk: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        The position in fsa_current of parent state idx with one more photon in mode mk, or npos.
        """
    def size(self) -> int:
        """
        The length in bytes of the table.
        """
    @property
    def m(self) -> int:
        """
        The number of modes.
        """
    @property
    def n(self) -> int:
        """
        The photon count of the parent layer.
        """
class CircuitOptimizer:
    """
    Fits the free symbols of a circuit to a target unitary by multi-start L-BFGS.
    
    The target (a Matrix message) and the circuit (a Circuit message) come in serialized, and so
    does the best circuit out; tornique_circuit_pb2 builds and reads the messages.
    
    The target T must be unitary, else the constructor raises RuntimeError "Reference must be
    a unitary matrix": every row and every column of T must have a squared length within 1e-5
    of 1. A unitary rounded to six decimals or to single precision passes, and no target that
    passes can report a fidelity above 1 + 1e-5. The check bounds the fidelity; it does not prove
    T unitary: ones((2, 2)) / sqrt(2) passes, and the fidelity optimize reaches for it stays at
    most 1/2.
    
    >>> opt = CircuitOptimizer(target.SerializeToString(), circuit.SerializeToString())
    >>> best = tornique_circuit_pb2.Circuit.FromString(opt.optimize(4))
    >>> opt.fidelity > 0.999999
    True
    """
    def __init__(self, serial_matrix: str, serial_circuit: str) -> None:
        """
        An optimizer for a serialized Matrix message (the target) and Circuit message.
        """
    def optimize(self, max_trials: typing.SupportsInt | typing.SupportsIndex = 4) -> bytes:
        """
        Run up to max_trials trials and return the best circuit as a serialized Circuit.
        """
    def set_max_eval_per_trial(self, max_eval: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Limit each trial to max_eval evaluations (0: no limit).
        """
    def set_max_time_per_trial(self, max_time: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Limit each trial to max_time seconds (0: no limit).
        """
    def set_threshold(self, threshold: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set the fitness (1 - fidelity) at which a trial stops and no further trial starts.
        """
    @property
    def fidelity(self) -> float:
        """
        The fidelity of the best circuit of the last optimize, else 0.
        """
def permanent_cx(M: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], n_threads: typing.SupportsInt | typing.SupportsIndex = 1, ptype: str = '') -> complex:
    """
    Permanent of complex number (n,n) array
    """
def permanent_fl(M: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_threads: typing.SupportsInt | typing.SupportsIndex = 1, ptype: str = '') -> float:
    """
    Permanent of float number (n,n) array
    """
def permanent_in(M: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], n_threads: typing.SupportsInt | typing.SupportsIndex = 1, ptype: str = '') -> int:
    """
    Permanent of int number (n,n) array
    """
def sub_permanents_cx(M: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> numpy.typing.NDArray[numpy.complex128]:
    """
    Permanent of n+1 (n,n) complex number sub-array
    """
def sub_permanents_fl(M: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
    """
    Permanent of n+1 (n,n) float number sub-array
    """
__version__: str = '0.1.0rc4'
npos: int = 4294967295
