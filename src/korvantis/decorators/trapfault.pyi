# Type stubs of korvantis.decorators.trapfault, written by tools/stubgen.py from its declared signatures.

def trapfault(method='handle_exception'):
    """Return a decorator whose wrapped method hands an exception to the instance's method named `method`."""
