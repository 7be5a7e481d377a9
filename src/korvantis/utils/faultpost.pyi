# Type stubs of korvantis.utils.faultpost, written by tools/stubgen.py from its declared signatures.

def handle_global_exception(grpc_client: object) -> None:
    """Print "handle" on standard output and install this module's `handle_exception` as
    `sys.excepthook` (the previous hook is dropped); the argument is not used. Returns
    None."""

def handle_exception(exc_type: object, exc_value: object, exc_traceback: object) -> None:
    """Print "Handling exception", then "Unhandled exception occurred:" with the exception
    type and value on one line, on standard output; the traceback is not printed. Returns
    None."""
