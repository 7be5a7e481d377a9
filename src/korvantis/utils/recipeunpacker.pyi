# Type stubs of korvantis.utils.recipeunpacker, written by tools/stubgen.py from its declared signatures.

class Recipeunpacker:
    """The nominal reader of environment specs: a spec crosses the wire one way only, and the
    client reads it back as a plain dict (`Deserializer.deserialize`). Stateless; the
    operation is static."""
    @staticmethod
    def deserialize(data: object) -> None:
        """Return None, whatever `data` is."""
