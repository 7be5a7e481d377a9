# Type stubs of korvantis.utils.grpc, written by tools/stubgen.py from its declared signatures.

from korvantis.utils.logger import Logger
from typing import Any
from typing import Callable

logger: Logger

def run(method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Call `method` with the remaining arguments and return its result; a failure is logged (a gRPC error as its code and details, any other as "Unknown error: " and its text) and raised again."""
