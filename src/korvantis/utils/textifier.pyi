# Type stubs of korvantis.utils.textifier, written by tools/stubgen.py from its declared signatures.

import json.encoder

class Textifier(json.encoder.JSONEncoder):
    def default(self, obj): ...
