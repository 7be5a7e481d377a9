"""The value codec's operations and Textifier's carry the attributes of
Python functions."""

import pytest

from korvantis.utils.textifier import Textifier
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker


# The value codec's operations and Textifier's are made like Python's
# functions (their qualified name, their module), as the space codec's are.
@pytest.mark.parametrize(
    "cls, name",
    [(Valuepacker, "serialize"), (Valuepacker, "serialize_array"),
     (Valuepacker, "serialize_ndarray"), (Valuepacker, "serialize_stringify"),
     (Valueunpacker, "deserialize"), (Valueunpacker, "deserialize_ndarray"),
     (Valueunpacker, "deserialize_stringified"), (Textifier, "default")],
    ids=lambda v: v if isinstance(v, str) else v.__name__,
)
def test_operations_carry_the_attributes_of_python_functions(cls, name):
    op = getattr(cls, name)
    assert op.__qualname__ == f"{cls.__name__}.{name}"
    assert op.__module__ == cls.__module__

