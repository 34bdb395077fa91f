"""Type stubs of korvix._korvix, the compiled part of the package."""
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

class Error(RuntimeError):
    """A failure reported by the library."""

class ArgumentError(Error, ValueError):
    """A refused argument, named with what it allows."""

ParamValue = Union[int, float, bool]

def default_params() -> Dict[str, ParamValue]: ...
def events_default_options() -> str: ...
def events_help() -> str: ...

Box = List[int]  # [x, y, width, height]
Event = Dict[str, Any]  # the keys of the JSON lines of korvix run --events

class EventDetector:
    def __init__(
        self,
        width: int,
        height: int,
        fps: float = ...,
        options: str = ...,
        *,
        share: float = ...,
        min_frames: int = ...,
        gap: int = ...,
        cell: int = ...,
    ) -> None: ...
    def push(
        self, mask: npt.ArrayLike, frame: Optional[int] = ..., time: Optional[float] = ...
    ) -> List[Event]: ...
    def finish(self) -> List[Event]: ...
    @property
    def last_frame(self) -> Tuple[float, List[Tuple[int, int, int, int]]]: ...
    @property
    def options(self) -> str: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

class Subtractor:
    def __init__(
        self, width: int, height: int, threaded: bool = ..., quality: Optional[str] = ..., **params: Any
    ) -> None:
        """The korvix program's masks (quality options "defaults"); quality
        and the keywords of its keys apply over them; quality="raw": the
        library alone."""
    def apply(
        self,
        frame: npt.ArrayLike,
        thresh_index: Optional[npt.ArrayLike] = ...,
        learn: bool = ...,
        time: Optional[int] = ...,
    ) -> npt.NDArray[np.uint8]: ...
    def update(
        self,
        frame: npt.ArrayLike,
        exclusion_mask: Optional[npt.ArrayLike] = ...,
        time: Optional[int] = ...,
    ) -> None: ...
    def move(self, H: npt.ArrayLike, frame: Optional[npt.ArrayLike] = ...) -> None: ...
    def reset(self) -> None: ...
    def background(self) -> Optional[npt.NDArray[np.uint8]]: ...
    def num_samples(self, model: int) -> int: ...
    @property
    def initialized(self) -> bool: ...
    @property
    def thresh_index(self) -> int: ...
    @thresh_index.setter
    def thresh_index(self, index: int) -> None: ...
    @property
    def quality(self) -> str: ...
    @quality.setter
    def quality(self, text: str) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def params(self) -> Dict[str, ParamValue]: ...
    @property
    def next_time(self) -> int: ...
