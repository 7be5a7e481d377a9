// The static operations of a class that reach one another through the class
// bound to a module global (the codec classes Formpacker, Formunpacker,
// Serializer and Deserializer): `Cls.<op>` is looked up at every call, so
// that a replaced operation is honoured everywhere, and while the operation
// found is still the one made here its C++ body is called directly.
#pragma once

#include "kv.h"

#include <vector>

namespace kv {

// The operations 0 .. N-1 of one class; `ClassOps<N> ops` at namespace scope,
// bound at module init, then each operation made with `ops.make(...)`.
template <int N>
class ClassOps {
 public:
  using Unary = nb::object (*)(nb::handle);
  using Annotations = std::initializer_list<std::pair<const char *, const char *>>;

  // Bind the module `m` being initialised, whose global `cls` holds the class.
  void bind(nb::handle m, const char *cls) {
    globals_.bind(m);
    cls_name_ = cls;
    cls_ = intern(cls);
  }

  // `Cls.<op>` as it is bound now.
  nb::object get(int id) const {
    return ops_[id].attr.get(cls_global_.get(globals_.dict(), cls_), ops_[id].name);
  }

  // Whether `f`, the operation `id` looked up, is still the one made here.
  bool is_original(int id, nb::handle f) const { return f.ptr() == ops_[id].orig.ptr(); }

  // Whether `Cls.<op>` is still the operation made here.
  bool is_original(int id) const { return is_original(id, get(id)); }

  // Cls.<op>(arg), with the class operation looked up now.
  nb::object call(int id, nb::handle arg) const {
    nb::object f = get(id);
    if (is_original(id, f) && ops_[id].impl) return ops_[id].impl(arg);
    return kv::call(f, {arg});
  }

  // The static operation `id` of the class, made from `fn` with the
  // parameters `params` (see kv::static_operation) and remembered as its
  // original, with `impl` (if any) as its C++ body of one argument. Returns
  // what to put in the class namespace.
  nb::object make(nb::handle m, int id, const char *name, nb::handle fn,
                  const std::vector<Param> &params, Annotations annotations = {},
                  Unary impl = nullptr) {
    nb::object meth = static_operation(m, cls_name_, name, fn, params, annotations, impl);
    ops_[id].name = intern(name);
    ops_[id].orig = meth;
    ops_[id].impl = impl;
    return as_staticmethod(meth);
  }

  // The same for the C++ function `impl` of the one argument `param`.
  nb::object make(nb::handle m, int id, const char *name, const char *param, Unary impl,
                  Annotations annotations = {}) {
    return make(m, id, name, unary_fn(name, param, impl), {{param}}, annotations, impl);
  }

 private:
  struct Op {
    Ref name;
    Ref orig;
    Unary impl = nullptr;
    mutable ClassAttrSlot attr;
  };
  Globals globals_;
  const char *cls_name_ = nullptr;
  Ref cls_;
  mutable GlobalSlot cls_global_;
  Op ops_[N];
};

}  // namespace kv
