"""Turning keyword arguments into the options JSON the library reads.

Each key the library (or a planned version of it) knows is checked here,
so that a mistake is a Python TypeError or ValueError at the call rather
than a silent default: the library itself ignores what it cannot read.
Keys not listed are passed through unchecked, as the library ignores
unknown keys; that lets a newer library's options be used before this
package knows them.
"""
from __future__ import annotations

import json
from typing import Any, Callable, Dict, Mapping, Optional, Tuple

ICC_CHOICES = ("keep", "srgb", "drop")
HDR_CHOICES = ("fixed", "srgb", "auto")
PALETTE_CHOICES = ("adaptive",)
COLOR_PROFILE_CHOICES = ("keep", "display_p3")


def _is_int(value: Any) -> bool:
    # bool is an int subclass, but True as a quality is surely a mistake.
    return isinstance(value, int) and not isinstance(value, bool)


def _int_in(name: str, value: Any, low: int, high: Optional[int]) -> int:
    if not _is_int(value):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < low or (high is not None and value > high):
        span = f"{low}..{high}" if high is not None else f">= {low}"
        raise ValueError(f"{name} must be {span}, not {value}")
    return int(value)


def _flag(name: str, value: Any) -> int:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    # The library reads flags as numbers: a JSON true would count as 0.
    return 1 if value else 0


def _choice(name: str, value: Any, choices: Tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or None, not {type(value).__name__}")
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))} or None, not {value!r}")
    return value


_CHECKS: Dict[str, Callable[[str, Any], Any]] = {
    "quality": lambda n, v: _int_in(n, v, 1, 100),
    "width": lambda n, v: _int_in(n, v, 0, None),
    "height": lambda n, v: _int_in(n, v, 0, None),
    "dpi": lambda n, v: _int_in(n, v, 0, None),
    "threads": lambda n, v: _int_in(n, v, 0, None),
    "max_pixels": lambda n, v: _int_in(n, v, 0, None),
    "keep_exif": _flag,
    "auto_orient": _flag,
    "fast": _flag,
    "dither": _flag,
    "lossless": _flag,
    "progressive": _flag,
    "hdr": lambda n, v: _choice(n, v, HDR_CHOICES),
    "palette": lambda n, v: _choice(n, v, PALETTE_CHOICES),
    "color_profile": lambda n, v: _choice(n, v, COLOR_PROFILE_CHOICES),
    "icc": lambda n, v: _choice(n, v, ICC_CHOICES),
}

# Flags left False are left out, so the text says only what was asked.
_FLAGS = ("keep_exif", "auto_orient", "fast", "dither", "lossless", "progressive")


def options_dict(options: Mapping[str, Any]) -> Dict[str, Any]:
    """Checked options as the JSON object's members. None means "not set",
    except for the flags, which are True or False."""
    out: Dict[str, Any] = {}
    for key, value in options.items():
        if not isinstance(key, str):
            raise TypeError(f"option names must be str, not {type(key).__name__}")
        if value is None and key not in _FLAGS:
            continue
        check = _CHECKS.get(key)
        if check is not None:
            value = check(key, value)
            if key in _FLAGS and value == 0:
                continue
        elif isinstance(value, bool):
            # Same rule as for the known flags: the library's flags are numbers.
            value = 1 if value else 0
        out[key] = value
    return out


def options_json(options: Mapping[str, Any]) -> bytes:
    """The options JSON as UTF-8 bytes for the C call."""
    members = options_dict(options)
    try:
        # NaN or Infinity would make the whole text invalid JSON, which the
        # library reads as "all defaults".
        text = json.dumps(members, allow_nan=False, separators=(",", ":"))
    except ValueError as e:
        raise ValueError(f"options cannot be written as JSON: {e}") from None
    except TypeError as e:
        raise TypeError(f"options cannot be written as JSON: {e}") from None
    return text.encode("utf-8")
