# Type stubs of korvantis.grpc.server.recordfeed, written by tools/stubgen.py from its declared signatures.

from korvantis.utils.logger import Logger

logger: Logger

class Recordfeed:
    """Publishes historian records in batches to the local pub/sub sidecar.

    Each record handed to ``add_item`` becomes a bulk-publish entry at once, on
    the caller's thread. While enabled, a flush thread posts the pending
    entries as one JSON array to the sidecar's bulk-publish endpoint
    (http://127.0.0.1:$DAPR_HTTP_PORT, default port 3500) when more than 100
    wait or more than 1 s has passed since the end of the last flush, and a
    statistics thread logs the throughput every 60 s. Publishing is best
    effort: answers are not examined, nothing is retried, and the first failed
    send (an error of the HTTP client, including the time-out of
    ``publish_timeout_s`` seconds, 5 by default) turns publishing off for the
    rest of the run.

    Ending: ``set_enabled(False)`` stops both threads and waits for them; the
    entries pending at that moment go out in one last batch. At interpreter
    shutdown (a normal end of the program) the publisher stops its threads in
    the same way before threading joins them: what is pending is sent once,
    best effort, bounded by the time-out, and the process then exits. After a
    failed send, nothing pending is sent."""
    publish_timeout_s: float
    def __init__(self, is_enabled: bool = True, sim_id='unknown') -> None: ...
    def set_enabled(self, is_enabled: bool) -> None:
        """Turn publishing on or off and return None. A true `is_enabled` starts it afresh: an
        empty pending list, zeroed counters and a new flush thread and statistics thread (those
        of a running publisher are stopped first). A false one stops both threads and waits
        for them (never for the calling thread); the entries pending then go out in one last
        batch unless a send has failed."""
    def _enable(self) -> None: ...
    def _disable(self) -> None: ...
    def _log_stats(self, interval_s=60) -> None: ...
    def _process_batch(self) -> None: ...
    def _process_batch_items(self, items: list) -> None: ...
    def add_item(self, item) -> None:
        """Hand over one historian record (a dict) and return None: while enabled, it becomes a
        bulk-publish entry at once, on the calling thread (a new `entryId`, the record as JSON
        text through `Textifier`, "application/json"), appended to the pending list; while
        disabled it is dropped. An error while encoding the record reaches the caller, and
        nothing is queued."""
