// korvantis.decorators.trapfault: hand a method's exceptions to a handler
// method of the same instance.
#include "kv.h"

namespace {

// Publishes a Python decorator factory that is built from embedded source when the module is
// initialised. The outer call fixes the handler's name, the next takes the function, and the
// innermost runs on each call with the instance as its first argument. A normal result passes
// straight through, while an exception leads to a lookup of the handler on that instance. No state
// is kept between calls, so each failure looks the handler up anew.
const char *kDoc =
    "Handle the exceptions of methods in one generic way.\n"
    "\n"
    "When a method decorated with ``trapfault`` raises an exception, the method of the\n"
    "same instance named by ``method`` (by default ``handle_exception``) is called with\n"
    "the exception, and the decorated call returns None. Without such a method the\n"
    "exception is raised again.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from korvantis.decorators.trapfault import trapfault\n"
    "\n"
    "    class Worker:\n"
    "        def handle_exception(self, e):\n"
    "            print(\"Exception: \" + str(e))\n"
    "\n"
    "        @trapfault(method=\"handle_exception\")\n"
    "        def first(self):\n"
    "            raise Exception(\"This will be caught and handled by the handle_exception method\")\n"
    "\n"
    "        @trapfault()\n"
    "        def second(self):\n"
    "            raise Exception(\"This will be caught and handled by the handle_exception method\")\n";

// The decorator is Python code with no C++ frame under it (see
// kv::python_code): `wrapped` runs any method of the user's, which may loop or
// block on a daemon thread when the interpreter exits.
const char *const kTrapfaultSource = R"py(
def trapfault(method='handle_exception'):
    """Return a decorator whose wrapped method hands an exception to the instance's method named `method`."""
    def decorator(func):
        def wrapped(self, *args, **kwargs):
            try:
                return func(self, *args, **kwargs)
            except Exception as error:
                if not isinstance(method, str):
                    # The interpreter's own error, with the name its messages give the type.
                    t = type(method)
                    name = (t.__name__ if t.__flags__ & (1 << 9) or t.__module__ == 'builtins'
                            else t.__module__ + '.' + t.__name__)
                    raise TypeError("attribute name must be string, not '%.200s'" % name)
                found = True
                try:
                    handler = getattr(self, method)
                except BaseException:  # a lookup that fails for any reason: no handler
                    found = False
                if not found:
                    raise
                handler(error)
                return None
        return wrapped
    return decorator


def _make(trapfault=trapfault):
    return trapfault
)py";

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  m.doc() = kDoc;
  // What gets stored is the return value of the source's `_make`, which holds the function as a
  // default argument. The handler's name is checked only on a failure: `trapfault(method=5)`
  // decorates quietly, and the first exception becomes a TypeError ending in "not 'int'". The
  // `found` flag moves the bare `raise` outside the inner `except`, where it raises the method's
  // own exception and not the lookup's.
  m.attr("trapfault") = kv::python_code(m, kTrapfaultSource, {});
}
