// korvantis.utils.recipeunpacker: the nominal reader of environment specs.
// An environment spec crosses the wire one way only; the training side reads
// the message back as a plain dictionary, so this reader returns nothing.
#include "kv.h"

KV_MODULE(KV_MODULE_NAME, m) {
  nb::object fn = kv::unary_fn("deserialize", "data", [](nb::handle) { return nb::none(); });
  nb::dict ns;
  ns["deserialize"] = kv::as_staticmethod(
      kv::static_operation(m, "Recipeunpacker", "deserialize", fn, {{"data"}}));
  kv::make_plain_class(m, "Recipeunpacker", ns);
  kv::document(
      m, "Recipeunpacker",
      "The nominal reader of environment specs: a spec crosses the wire one way only, and the\n"
      "client reads it back as a plain dict (`Deserializer.deserialize`). Stateless; the\n"
      "operation is static.",
      {{"deserialize", "Return None, whatever `data` is."}});
}
