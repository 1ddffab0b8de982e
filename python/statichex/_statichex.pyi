# SPDX-License-Identifier: MIT
"""The C++ half of the statichex package: its calls take the values the
Python half has checked and give plain tuples and dicts back."""
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

VERSION: str
GUESSABLE_CODE_TEXT: str
UNSTORED_UUID_TEXT: str

# Set by the Python half: the classes the calls raise.
RequestError: Type[Exception]
ImageError: Type[Exception]

_Text = Union[str, bytes, bytearray, memoryview, object]
# (hex, base, setup_code, setup_id, salt, verifier, uuid, payload)
_Fields = Tuple[str, int, str, str, Optional[bytes], Optional[bytes], Optional[str], bytes]
_Poll = Callable[[List[Tuple[int, str]], Tuple[int, int, int, int]], None]

def make_image(base: int, setup_code: Union[str, int], setup_id: str, uuid: Optional[str],
               payload: object) -> Tuple[str, bool]: ...
def generate(request: _Text, as_is: bool) -> Tuple[str, bool]: ...
def read_image(text: _Text) -> _Fields: ...
def check_verifier(salt: bytes, verifier: bytes, setup_code: Union[str, int]) -> bool: ...
def new_setup_code() -> str: ...
def format_setup_code(code: Union[str, int]) -> str: ...
def run_batch(devices: str, directory: str, jobs: int, keep_going: bool, force: bool,
              ignore_columns: List[str], no_new_codes: bool, allow_duplicate_codes: bool,
              separator: str, dry_run: bool, poll: _Poll, new_codes: bool) -> Dict[str, Any]: ...
def verify_run(directory: str, devices: str, ignore_columns: List[str], jobs: int,
               allow_duplicate_codes: bool, separator: str, poll: _Poll) -> Dict[str, Any]: ...
def stop_at_exit() -> None: ...
