// korvantis.utils.keybag: a dictionary whose attributes are its keys.
//
// `Keybag` derives from `dict` and maps attribute reads that ordinary lookup
// does not satisfy to item lookup, and every attribute store to an item store.
// The two bindings are the dictionary type's own slot wrappers, exactly as a
// class body `__getattr__ = dict.__getitem__` would bind them, so the class
// behaves like one written in Python: a missing name raises KeyError,
// attribute deletion is not mapped, and dictionary methods win over keys.
#include "kv.h"

KV_MODULE(KV_MODULE_NAME, m) {
  nb::handle dict_type((PyObject *)&PyDict_Type);
  nb::dict ns;
  ns["__getattr__"] = dict_type.attr("__getitem__");
  ns["__setattr__"] = dict_type.attr("__setitem__");
  kv::make_class(m, "Keybag", (PyObject *)&PyType_Type, nb::make_tuple(dict_type), ns);
  kv::document(
      m, "Keybag",
      "A dict whose keys are also its attributes: `Simlink.spec` is one (`spec.id`).\n"
      "Reading an attribute that ordinary lookup does not find looks the name up as a key and\n"
      "raises KeyError when there is none (so `hasattr` and `getattr` with a default raise it\n"
      "too); assigning an attribute stores a key. Dict methods win over keys of the same name\n"
      "(`items` is the method), deleting an attribute raises AttributeError, and nested dicts\n"
      "stay plain dicts. `copy.deepcopy` of one raises KeyError '__deepcopy__' (and pickling\n"
      "one fails before Python 3.11): `dict(bag)` copies it into a plain dict whose nested\n"
      "values are shared, and `copy.deepcopy(dict(bag))` copies those too.");
}
