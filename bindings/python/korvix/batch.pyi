"""Type stubs of korvix.batch."""
from typing import Callable, Dict, Iterable, List, Optional, Sequence

class BatchError(Exception): ...

class BatchInput:
    name: str
    path: str
    def __init__(self, name: str, path: str) -> None: ...

class Settings:
    inputs: List[str]
    out: str
    run_args: List[str]
    workers: Optional[int]
    scheduler: Optional[str]
    korvix: Optional[str]
    force: bool
    masks: bool
    overlay: bool
    thumbnails: bool
    quiet: bool
    progress: Optional[bool]
    dashboard: Optional[str]
    connect_timeout: float
    on_result: Optional[Callable[[Dict[str, object]], None]]
    def __init__(
        self,
        inputs: List[str],
        out: str,
        run_args: List[str] = ...,
        workers: Optional[int] = ...,
        scheduler: Optional[str] = ...,
        korvix: Optional[str] = ...,
        force: bool = ...,
        masks: bool = ...,
        overlay: bool = ...,
        thumbnails: bool = ...,
        quiet: bool = ...,
        progress: Optional[bool] = ...,
        dashboard: Optional[str] = ...,
        connect_timeout: float = ...,
        on_result: Optional[Callable[[Dict[str, object]], None]] = ...,
    ) -> None: ...

def input_name(path: str) -> str: ...
def collect_inputs(args: Iterable[str]) -> List[BatchInput]: ...
def find_korvix(explicit: Optional[str] = ...) -> str: ...
def process_input(item: Dict[str, object]) -> Dict[str, object]: ...
def run_batch(s: Settings) -> List[Dict[str, object]]: ...
def parse_command_line(argv: Sequence[str]) -> Settings: ...
def main(argv: Optional[Sequence[str]] = ...) -> int: ...
