# Type stubs of korvantis.utils.faultnote, written by tools/stubgen.py from its declared signatures.

def handle_global_exception(grpc_client: object) -> None:
    """Install this module's `handle_exception` as the process-wide hook for uncaught exceptions. The argument is not used."""

def handle_exception(exc_type: object, exc_value: object, exc_traceback: object) -> None:
    """Print "Unhandled exception occurred:", the exception type and the exception value on one line of standard output."""
