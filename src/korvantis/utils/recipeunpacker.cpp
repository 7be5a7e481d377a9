// korvantis.utils.recipeunpacker: the nominal reader of environment specs.
// An environment spec crosses the wire one way only; the training side reads
// the message back as a plain dictionary, so this reader returns nothing.
#include "kv.h"

NB_MODULE(KV_MODULE_NAME, m) {
  nb::dict ns;
  ns["deserialize"] = kv::static_fn(
      "deserialize", [](nb::handle) { return nb::none(); }, nb::arg("data"));
  kv::make_plain_class(m, "Recipeunpacker", ns);
}
