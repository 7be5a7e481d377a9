# Type stubs of korvantis.decorators.trapfault, written by tools/stubgen.py from its declared signatures.

from typing import Any
from typing import Callable

def trapfault(method: str = 'handle_exception') -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Return a decorator whose wrapped method hands an exception to the instance's method named `method`."""
