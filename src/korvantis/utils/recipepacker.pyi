# Type stubs of korvantis.utils.recipepacker, written by tools/stubgen.py from its declared signatures.

class Recipepacker:
    @staticmethod
    def serialize(data): ...
