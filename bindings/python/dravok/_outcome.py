"""Why a call or a download ended as it did: reason codes, outcomes, exceptions."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Optional, Union

from ._native import CURLOutcome


class Reason(enum.IntEnum):
    """The library's DRAVOK_REASON_* codes (stable: codes are only ever added).

    UNKNOWN is this package's own: the library in use is older than 1.1.0
    and does not report reasons.
    """

    UNKNOWN = -1
    NONE = 0
    BAD_ARGUMENT = 1
    NOT_INITIALISED = 2
    URL = 3
    NETWORK = 4
    TLS = 5
    TIMEOUT = 6
    HTTP_STATUS = 7
    SHORT_BODY = 8
    TOO_LARGE = 9
    LOCAL_FILE = 10
    SIZE_UNKNOWN = 11
    RANGE_REFUSED = 12
    RESOURCE_CHANGED = 13
    TARGET_REPLACED = 14
    TARGET_HELD = 15
    STATE_UNWRITABLE = 16
    STOPPED = 17
    NOT_STARTED = 18
    OUT_OF_MEMORY = 19
    TRANSFER = 20
    ANSWER_LENGTH = 21
    NO_RANGES = 22
    TARGET_LONGER = 23


def reason_of(code: int) -> Union[Reason, int]:
    """The code as a Reason, or as the plain number when a newer library added it."""
    try:
        return Reason(code)
    except ValueError:
        return code


class Status(enum.IntEnum):
    """CURLDownloadInfo.status: the end of a segmented run."""

    NONE = 0
    FINISHED = 1
    FAILED = 2
    STOPPED = 3


@dataclass(frozen=True)
class Outcome:
    """What the library says of a call or a run: reason, libcurl code, HTTP status, text."""

    reason: Union[Reason, int]
    curl_code: int
    http_status: int
    text: str

    @property
    def ok(self) -> bool:
        return self.reason == Reason.NONE

    @classmethod
    def from_record(cls, record: CURLOutcome) -> "Outcome":
        return cls(
            reason=reason_of(record.reason),
            curl_code=record.curlCode,
            http_status=record.httpStatus,
            text=record.text.decode("utf-8", "replace"),
        )


@dataclass(frozen=True)
class DownloadOutcome(Outcome):
    """The outcome of a download run, with the run's end and its counters."""

    status: Status = Status.NONE
    downloaded: int = 0
    total: int = 0


class StatePlace(enum.IntEnum):
    """What lies where a segmented run keeps its state (DRAVOK_STATE_*)."""

    ABSENT = 0
    VALID = 1
    DAMAGED = 2
    FOREIGN = 3


@dataclass(frozen=True)
class StateInfo:
    """The state beside a download's target (PATH.dravok), as a resume would read it."""

    place: Union[StatePlace, int]
    total: int  # the resource's size the state describes; 0 unless valid
    kept_bytes: int  # bytes of the target the state vouches for
    kept_segments: bool  # every range's bytes kept: a resume continues each
    validated: bool  # a strong ETag or a Last-Modified vouches for the bytes
    ranges: int
    matches_target: bool  # the target still holds what the state says was written


@dataclass(frozen=True)
class Progress:
    """A copy of the task's progress record, as the progress callable receives it."""

    downloaded: int
    total: int
    percent: float
    speed: int  # bytes since the previous report; bytes per second at a finished end
    status: Status  # NONE until the report of the run's end


class DravokError(Exception):
    """A call or download of the library failed.

    Carries the library's outcome: `reason` (a Reason), `curl_code`
    (libcurl's CURLcode, 0 when libcurl reported none), `http_status` (0
    when no answer came) and `text` (English; libcurl's error text where it
    has one).
    """

    def __init__(self, outcome: Outcome, action: str = "") -> None:
        self.outcome = outcome
        self.action = action
        super().__init__(self._message())

    @property
    def reason(self) -> Union[Reason, int]:
        return self.outcome.reason

    @property
    def curl_code(self) -> int:
        return self.outcome.curl_code

    @property
    def http_status(self) -> int:
        return self.outcome.http_status

    @property
    def text(self) -> str:
        return self.outcome.text

    def _message(self) -> str:
        reason = self.reason.name if isinstance(self.reason, Reason) else str(self.reason)
        details = [f"reason {reason}"]
        if self.curl_code:
            details.append(f"libcurl code {self.curl_code}")
        if self.http_status:
            details.append(f"HTTP status {self.http_status}")
        head = f"{self.action}: " if self.action else ""
        text = self.text or "failed"
        return f"{head}{text} ({', '.join(details)})"


class HTTPError(DravokError):
    """The server answered with an error status (400 or above).

    `status` is that status; `body` the error page (None where the call
    returns no body: a file fetch, a size query, a download).
    """

    def __init__(self, outcome: Outcome, action: str = "", body: Optional[bytes] = None) -> None:
        self.body = body
        super().__init__(outcome, action)

    @property
    def status(self) -> int:
        return self.outcome.http_status


class DownloadError(DravokError):
    """A download run did not finish; `outcome` is its DownloadOutcome."""

    outcome: DownloadOutcome


class DownloadHTTPError(DownloadError, HTTPError):
    """A download whose size query or range got an error status."""


class DownloadStopped(DownloadError):
    """The run was stopped (Download.stop, or the end of the interpreter)."""


def download_error(outcome: DownloadOutcome, action: str) -> DownloadError:
    if outcome.reason == Reason.STOPPED or outcome.status == Status.STOPPED:
        return DownloadStopped(outcome, action)
    if outcome.reason == Reason.HTTP_STATUS or (
        outcome.reason == Reason.UNKNOWN and outcome.curl_code == 22
    ):
        return DownloadHTTPError(outcome, action)
    return DownloadError(outcome, action)
