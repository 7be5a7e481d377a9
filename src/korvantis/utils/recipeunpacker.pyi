# Type stubs of korvantis.utils.recipeunpacker, written by tools/stubgen.py from its declared signatures.

class Recipeunpacker:
    @staticmethod
    def deserialize(data): ...
