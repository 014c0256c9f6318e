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
        ...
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
        ...
    def __str__(self) -> str:
        ...
    def get(self, k: str, default: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> complex:
        """
        retrieve an annotation or a default value
        """
    def str_value(self, tag: str) -> str:
        """
        give string representation of the tag value
        """
class FockState:
    def __add__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        ...
    def __copy__(self) -> FockState:
        ...
    @typing.overload
    def __eq__(self, arg0: FockState) -> bool:
        ...
    @typing.overload
    def __eq__(self, b: FockState) -> bool:
        ...
    @typing.overload
    def __getitem__(self, mk: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @typing.overload
    def __getitem__(self, arg0: slice) -> FockState:
        ...
    def __hash__(self) -> int:
        ...
    def __iadd__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        ...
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
        ...
    def __mul__(self, arg0: FockState) -> FockState:
        ...
    @typing.overload
    def __ne__(self, arg0: FockState) -> bool:
        ...
    @typing.overload
    def __ne__(self, b: FockState) -> bool:
        ...
    def __rmul__(self, arg0: FockState) -> FockState:
        ...
    def __str__(self, show_annotations: bool = True) -> str:
        ...
    def clear_annotations(self) -> None:
        ...
    def get_mode_annotations(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> list[Annotation]:
        ...
    def get_photon_annotation(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> Annotation:
        ...
    def mode2photon(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def photon2mode(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def prodnfact(self) -> int:
        ...
    def separate_state(self) -> list[FockState]:
        """
        separate a state into a list of states with indistinguishable photons
        """
    def set_slice(self, arg0: slice, arg1: FockState) -> FockState:
        ...
    def slice(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        ...
    @property
    def has_annotations(self) -> bool:
        ...
    @property
    def has_polarization(self) -> bool:
        ...
    @property
    def m(self) -> int:
        ...
    @property
    def n(self) -> int:
        ...
class FSMask:
    @typing.overload
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, conditions: collections.abc.Sequence[str]) -> None:
        ...
    def match(self, fs: FockState, allow_missing: bool = True) -> bool:
        ...
class FSArray:
    def __getitem__(self, idx: typing.SupportsInt | typing.SupportsIndex) -> FockState:
        ...
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @typing.overload
    def __init__(self, m: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, mask: FSMask) -> None:
        ...
    def __iter__(self) -> collections.abc.Iterator[FockState]:
        ...
    def count(self) -> int:
        ...
    def find(self, fs: FockState) -> int:
        ...
    def generate(self) -> None:
        ...
    def norm_coefs(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> None:
        ...
    def size(self) -> int:
        ...
    @property
    def m(self) -> int:
        ...
    @property
    def n(self) -> int:
        ...
class FSMap:
    def __init__(self, fsa_current: FSArray, fsa_parent: FSArray, generate: bool = False) -> None:
        ...
    def compute_slos_layer(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsInt | typing.SupportsIndex, arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> None:
        ...
    def count(self) -> int:
        ...
    def get(self, idx: typing.SupportsInt | typing.SupportsIndex, mk: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def size(self) -> int:
        ...
    @property
    def m(self) -> int:
        ...
    @property
    def n(self) -> int:
        ...
class CircuitOptimizer:
    def __init__(self, serial_matrix: str, serial_circuit: str) -> None:
        ...
    def optimize(self, max_trials: typing.SupportsInt | typing.SupportsIndex = 4) -> bytes:
        ...
    def set_max_eval_per_trial(self, max_eval: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_max_time_per_trial(self, max_time: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_threshold(self, threshold: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def fidelity(self) -> float:
        ...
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
