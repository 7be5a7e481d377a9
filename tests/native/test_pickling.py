"""Operations pickle by reference, as functions written in Python do: by their
module and qualified name, loaded back as the very same object; a bound
method of a picklable instance as a bound method. Copying one gives the
object itself, and a process pool maps one whichever way it starts its
workers."""

import copy
import io
import pickle
import subprocess
import sys
import textwrap

import pytest

from korvantis.agent.agent import Agent
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.utils import faultnote
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.serializer import Serializer


def dumps_python(obj, protocol):
    """pickle.dumps by the pure-Python pickler."""
    out = io.BytesIO()
    pickle._Pickler(out, protocol).dump(obj)
    return out.getvalue()


def same_operation(back, op):
    return back is op


def same_bound_method(back, bound):
    return (back.__func__ is bound.__func__ and back.__self__ == bound.__self__
            and back.__self__ is not bound.__self__)


# name: (what is pickled, how what comes back must compare to it)
CASES = {
    "static operation": (Serializer.serialize, same_operation),
    "static operation (space reader)": (Formunpacker.deserialize_space_box, same_operation),
    "instance method through its class": (Agent.train, same_operation),
    "module function": (faultnote.handle_exception, same_operation),
    "bound method of a picklable instance": (Rangecase(0.5, 2.0).sample, same_bound_method),
}


@pytest.mark.parametrize("name", CASES)
def test_pickles_as_a_python_function(name):
    obj, same = CASES[name]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for dumps in (pickle.dumps, dumps_python):
            assert same(pickle.loads(dumps(obj, protocol)), obj), (protocol, dumps)
    if same is same_operation:
        assert copy.copy(obj) is obj and copy.deepcopy(obj) is obj


def test_replaced_operation_is_not_pickled_as_another(monkeypatch):
    op = Serializer.serialize
    monkeypatch.setattr(Serializer, "serialize", staticmethod(lambda data: data))
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(op)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pool_maps_an_operation(method):
    source = textwrap.dedent(f"""
        import multiprocessing
        from korvantis.utils.deserializer import Deserializer
        from korvantis.utils.serializer import Serializer

        if __name__ == "__main__":
            with multiprocessing.get_context("{method}").Pool(2) as pool:
                sent = pool.map(Serializer.serialize, [1, 2.5, "x", {{"k": (2, "v")}}])
            print([Deserializer.deserialize(m) for m in sent])
    """)
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=100)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[1, 2.5, 'x', {'k': (2, 'v')}]"]
