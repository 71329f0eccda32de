from __future__ import annotations


class Error(Exception):
    """A failure reported by libpixmill; ``message`` is the library's own
    text (``pixmill_last_error()``), such as ``cannot open input 'a.png'``."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message
