// korvantis.utils.recipeunpacker: the nominal reader of environment specs.
// An environment spec crosses the wire one way only; the training side reads
// the message back as a plain dictionary, so this reader returns nothing.
#include "kv.h"

NB_MODULE(KV_MODULE_NAME, m) {
  nb::object fn = nb::cpp_function([](nb::handle) { return nb::none(); }, nb::name("deserialize"),
                                   nb::arg("data").none());
  nb::object meth = kv::method(fn, true);
  meth.attr("__doc__") = nb::none();
  meth.attr("__module__") = m.attr("__name__");
  meth.attr("__qualname__") = "Recipeunpacker.deserialize";
  kv::annotate(meth, {});
  nb::dict ns;
  ns["deserialize"] = kv::call(nb::handle((PyObject *)&PyStaticMethod_Type), {meth});  // staticmethod(meth)
  kv::make_plain_class(m, "Recipeunpacker", ns);
}
