// Protobuf's JSON text of the messages of one generated module, made natively.
//
// kv::protojson::Schema is built from a generated `*_pb2` module (its file
// descriptor, read through the protobuf Python API) and writes, for a message
// of that module, exactly the text that
// `google.protobuf.json_format.MessageToJson(message, indent=None)` gives:
// camelCase field names in `ListFields` order, 64-bit integers as strings,
// doubles as `repr` gives them, floats in protobuf's shortest form that reads
// back as the same 32-bit value, NaN and the infinities as strings, bytes as
// base64, maps in their own iteration order, every text escaped as
// `json.dumps` does by default (ASCII only). The message is read through the
// Python API (`ListFields`, the containers' iteration), so what is written is
// what MessageToJson would see.
//
// Whatever is not covered throws kv::protojson::Unsupported, so that the
// caller falls back to MessageToJson: enum fields, map keys other than text,
// fields of messages from other files (extensions, well-known types), values
// of unexpected Python types, nesting deeper than kMaxDepth.
//
// The text can be written one string level down (`Writer` with level 1): the
// JSON of a message as the content of a JSON string in an enclosing document,
// which is what `json.dumps` makes of a message that an encoder's `default`
// turned into its JSON text. Large bytes fields are base64-encoded straight
// into the final string.
#pragma once

#include "kv.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_PROTOJSON_AVX2 1
#endif

namespace kv {
namespace protojson {

// The native text might differ from MessageToJson's: fall back to it.
struct Unsupported {};

// ------------------------------------------------------------------ base64

inline size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

inline char *base64_scalar(const unsigned char *s, size_t n, char *out) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    out[0] = kDigits[v >> 18];
    out[1] = kDigits[(v >> 12) & 63];
    out[2] = kDigits[(v >> 6) & 63];
    out[3] = kDigits[v & 63];
    out += 4;
  }
  if (i < n) {
    uint32_t v = uint32_t(s[i]) << 16;
    if (i + 1 < n) v |= uint32_t(s[i + 1]) << 8;
    out[0] = kDigits[v >> 18];
    out[1] = kDigits[(v >> 12) & 63];
    out[2] = i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

#ifdef KV_PROTOJSON_AVX2
// 24 input bytes to 32 digits per round: each 3 bytes spread over a 32-bit
// lane, the four 6-bit groups moved into the lane's bytes by two multiplies,
// then offset into the alphabet by a 16-entry table per lane.
__attribute__((target("avx2"))) inline char *base64_avx2(const unsigned char *s, size_t n,
                                                         char *out) {
  if (n >= 28) {
    const __m256i shuffle = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,
                                            14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6,
                                            4, 5);
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4,
                                             -19, -16, 0, 0, 65, 71, -4, -4, -4, -4, -4, -4, -4,
                                             -4, -4, -4, -19, -16, 0, 0);
    // The first load starts 4 bytes before the input; those 4 are masked off.
    __m256i in = _mm256_maskload_epi32(
        reinterpret_cast<const int *>(s - 4),
        _mm256_set_epi32(int(0x80000000), int(0x80000000), int(0x80000000), int(0x80000000),
                         int(0x80000000), int(0x80000000), int(0x80000000), 0));
    for (;;) {
      __m256i v = _mm256_shuffle_epi8(in, shuffle);
      __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
      __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
      __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
      __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
      __m256i idx = _mm256_or_si256(t1, t3);
      __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
      sel = _mm256_sub_epi8(sel, _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));
      __m256i digits = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, sel));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), digits);
      s += 24;
      n -= 24;
      out += 32;
      if (n < 28) break;
      in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s - 4));
    }
  }
  return base64_scalar(s, n, out);
}
#endif

// Standard base64 with padding, as `base64.b64encode` gives it; returns the
// end of what was written (base64_size(n) characters).
inline char *base64(const unsigned char *s, size_t n, char *out) {
#ifdef KV_PROTOJSON_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return base64_avx2(s, n, out);
#endif
  return base64_scalar(s, n, out);
}

// ------------------------------------------------------------------ writer

// Whether the JSON module writes this ASCII character as it is, by byte.
struct PlainBytes {
  bool is[256];
  constexpr PlainBytes() : is() {
    for (int c = 0; c < 256; ++c) is[c] = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  }
};
inline constexpr PlainBytes kPlainBytes{};

// A growing array of characters, its first kInline on the stack.
class Buffer {
 public:
  static constexpr size_t kInline = 1024;

  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() {
    if (data_ != inline_) std::free(data_);
  }

  size_t size() const { return size_; }
  const char *data() const { return data_; }
  char &operator[](size_t i) { return data_[i]; }

  // Makes the text `n` characters longer; returns where they go. Called for
  // every piece of the text, so kept inline with the growth out of line.
  __attribute__((always_inline)) char *extend(size_t n) {
    if (n > cap_ - size_) reserve(size_ + n);
    char *at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(const char *s, size_t n) { std::memcpy(extend(n), s, n); }
  void append(const char *s) { append(s, std::strlen(s)); }
  void append(const std::string &s) { append(s.data(), s.size()); }
  void push_back(char c) { *extend(1) = c; }
  void resize(size_t n) {
    if (n > size_) extend(n - size_);
    else size_ = n;
  }

 private:
  KV_NOINLINE void reserve(size_t need) {
    size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    char *p = static_cast<char *>(std::malloc(cap));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, data_, size_);
    if (data_ != inline_) std::free(data_);
    data_ = p;
    cap_ = cap;
  }

  char inline_[kInline];
  char *data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

// Collects one JSON text. At level 0 it is a document of its own; at level 1
// it is the content of a JSON string of an enclosing document (every quote
// and backslash of the level-0 text escaped once more). Bytes fields of at
// least kDeferBytes are kept aside and base64-encoded straight into the result.
class Writer {
 public:
  static constexpr size_t kDeferBytes = 512;

  explicit Writer(int level = 0) {
    set_level(level);
  }

  void set_level(int level) { nested_ = level != 0; }

  void put(char c) { buf_.push_back(c); }
  void put(const char *s, size_t n) { buf_.append(s, n); }
  void put(const char *s) { buf_.append(s); }
  void put(const std::string &s) { buf_.append(s); }
  void quote() {
    if (nested_) buf_.append("\\\"", 2);
    else buf_.push_back('"');
  }

  // A JSON string of `text` (exact str), ASCII only: what the JSON module's
  // ASCII escaping gives.
  void string(PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    if (kind == PyUnicode_1BYTE_KIND) {
      const unsigned char *s = static_cast<const unsigned char *>(data);
      Py_ssize_t i = 0;
      while (i < n && kPlainBytes.is[s[i]]) ++i;
      if (i == n) {
        // Nothing to escape (the usual case): quotes and text written at once.
        size_t q = nested_ ? 2 : 1;
        const char *quote_text = "\\\"" + (2 - q);
        char *d = buf_.extend(size_t(n) + 2 * q);
        std::memcpy(d, quote_text, q);
        std::memcpy(d + q, s, size_t(n));
        std::memcpy(d + q + n, quote_text, q);
        return;
      }
      // Runs of characters written as they are, copied at once.
      quote();
      buf_.append(reinterpret_cast<const char *>(s), size_t(i));
      while (i < n) {
        escape(s[i++]);
        Py_ssize_t run = i;
        while (run < n && kPlainBytes.is[s[run]]) ++run;
        buf_.append(reinterpret_cast<const char *>(s + i), size_t(run - i));
        i = run;
      }
      quote();
      return;
    }
    quote();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c < 0x80 && kPlainBytes.is[c])
        buf_.push_back(char(c));
      else
        escape(c);
    }
    quote();
  }

  // One character that the JSON module escapes, escaped.
  void escape(Py_UCS4 c) {
    switch (c) {
      case '"': backslash(); quote(); break;
      case '\\': backslash(); backslash(); break;
      case '\b': backslash(); buf_.push_back('b'); break;
      case '\f': backslash(); buf_.push_back('f'); break;
      case '\n': backslash(); buf_.push_back('n'); break;
      case '\r': backslash(); buf_.push_back('r'); break;
      case '\t': backslash(); buf_.push_back('t'); break;
      default:
        if (c >= 0x10000) {
          Py_UCS4 v = c - 0x10000;
          unicode_escape(0xd800 | ((v >> 10) & 0x3ff));
          unicode_escape(0xdc00 | (v & 0x3ff));
        } else {
          unicode_escape(c);
        }
    }
  }

  // A JSON string of the base64 form of `bytes` (exact bytes).
  void base64_string(PyObject *bytes) {
    base64_string(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)), bytes);
  }

  // A JSON string of the base64 form of the `n` bytes at `s`, which `owner`
  // keeps alive.
  void base64_string(const char *s, size_t n, PyObject *owner) {
    quote();
    if (n >= kDeferBytes) {
      deferred_.push_back({buf_.size(), nb::borrow(owner), s, n});
      deferred_size_ += base64_size(n);
    } else {
      base64(reinterpret_cast<const unsigned char *>(s), n, buf_.extend(base64_size(n)));
    }
    quote();
  }

  // A JSON string of the text held as UTF-8 in `n` bytes at `s`; throws
  // Unsupported for what is not valid UTF-8.
  void utf8_string(const char *s, size_t n) {
    quote();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s), *end = p + n;
    while (p < end) {
      const unsigned char *run = p;
      while (run < end && kPlainBytes.is[*run]) ++run;
      buf_.append(reinterpret_cast<const char *>(p), size_t(run - p));
      p = run;
      if (p == end) break;
      Py_UCS4 c = *p;
      if (c < 0x80) {
        escape(c);
        ++p;
        continue;
      }
      int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
      if (more < 0 || c > 0xf4 || end - p <= more) throw Unsupported();
      c &= 0x3f >> more;
      for (int k = 1; k <= more; ++k) {
        if ((p[k] & 0xc0) != 0x80) throw Unsupported();
        c = (c << 6) | (p[k] & 0x3f);
      }
      static const Py_UCS4 kMin[] = {0, 0x80, 0x800, 0x10000};
      if (c < kMin[more] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) throw Unsupported();
      escape(c);
      p += more + 1;
    }
    quote();
  }

  // Where the text stands now; rewind() takes back what was written since.
  struct Mark {
    size_t size, deferred, deferred_size;
  };
  Mark mark() const { return {buf_.size(), deferred_.size(), deferred_size_}; }
  // The length of the text written so far.
  size_t size() const { return buf_.size() + deferred_size_; }
  void rewind(const Mark &m) {
    buf_.resize(m.size);
    deferred_.resize(m.deferred);
    deferred_size_ = m.deferred_size;
  }

  // The text written, as a str.
  nb::object finish() {
    size_t total = buf_.size() + deferred_size_;
    nb::object out = kv::steal_or_throw(PyUnicode_New(Py_ssize_t(total), 127));
    char *dst = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(out.ptr()));
    size_t from = 0;
    for (const Deferred &d : deferred_) {
      std::memcpy(dst, buf_.data() + from, d.at - from);
      dst += d.at - from;
      from = d.at;
      dst = base64(reinterpret_cast<const unsigned char *>(d.data), d.size, dst);
    }
    std::memcpy(dst, buf_.data() + from, buf_.size() - from);
    return out;
  }

 private:
  struct Deferred {
    size_t at;  // position in buf_ where the digits go
    nb::object owner;
    const char *data;
    size_t size;
  };

  // A backslash of the text, escaped once more one level down.
  void backslash() {
    if (nested_) buf_.append("\\\\", 2);
    else buf_.push_back('\\');
  }

  void unicode_escape(Py_UCS4 c) {
    static const char kHex[] = "0123456789abcdef";
    backslash();
    char u[5] = {'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                 kHex[c & 15]};
    buf_.append(u, 5);
  }

  Buffer buf_;
  bool nested_ = false;
  std::vector<Deferred> deferred_;
  size_t deferred_size_ = 0;
};

// ------------------------------------------------------------------ numbers

// The decimal digits of `v`, written to end at `end`; returns where they start.
inline char *decimal(uint64_t v, char *end) {
  do {
    *--end = char('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

// `v` in decimal, a minus sign first when `negative` (v is then the magnitude).
inline void put_decimal(Writer &w, uint64_t v, bool negative) {
  char digits[24];
  char *end = digits + sizeof digits, *start = decimal(v, end);
  if (negative) *--start = '-';
  w.put(start, size_t(end - start));
}

inline void put_signed(Writer &w, int64_t v) {
  put_decimal(w, v < 0 ? 0 - uint64_t(v) : uint64_t(v), v < 0);
}

// repr(value) of a float, as the JSON module writes a finite float.
inline void put_repr(Writer &w, double value) {
  // A whole number below 1e16 is written in positional form with ".0".
  if (value == std::trunc(value) && std::fabs(value) < 1e16) {
    put_decimal(w, uint64_t(std::fabs(value)), std::signbit(value));
    w.put(".0", 2);
    return;
  }
  char *s = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!s) throw nb::python_error();
  w.put(s);
  PyMem_Free(s);
}

// The shortest decimal with at least 6 significant digits that reads back as
// the same 32-bit float (protobuf's ToShortestFloat), as a Python float.
inline double shortest_float(double value) {
  for (int precision = 6; precision <= 17; ++precision) {
    char *s = PyOS_double_to_string(value, 'g', precision, 0, nullptr);
    if (!s) throw nb::python_error();
    double rounded = PyOS_string_to_double(s, nullptr, nullptr);
    PyMem_Free(s);
    if (rounded == -1.0 && PyErr_Occurred()) throw nb::python_error();
    float f = float(rounded);
    if (std::isinf(f) && !std::isinf(rounded)) throw Unsupported();  // struct.pack refuses it
    if (double(f) == value) return rounded;
  }
  throw Unsupported();
}

inline void put_integer(Writer &w, PyObject *value, bool quoted) {
  if (!PyLong_CheckExact(value)) throw Unsupported();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (quoted) w.quote();
  if (overflow) {
    nb::object text = kv::steal_or_throw(PyObject_Str(value));
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    w.put(s, size_t(n));
  } else {
    put_signed(w, v);
  }
  if (quoted) w.quote();
}

// ------------------------------------------------------------------ schema

class Schema {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kListedBytes = size_t(1) << 16;

  // Reads the messages of the generated module `pb2` (its DESCRIPTOR file).
  explicit Schema(nb::handle pb2) {
    list_fields_ = kv::intern("ListFields");
    serialize_ = kv::intern("SerializeToString");
    nb::object file = kv::getattr(pb2, kv::intern("DESCRIPTOR"));
    nb::object by_name = kv::getattr(file, kv::intern("message_types_by_name"));
    nb::object names = kv::steal_or_throw(PySequence_List(by_name.ptr()));
    std::vector<nb::object> descriptors;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
      nb::handle name = PyList_GET_ITEM(names.ptr(), i);
      nb::object md = kv::getitem(by_name, name);
      nb::object cls = kv::getattr(pb2, name);
      if (!PyType_Check(cls.ptr())) continue;
      keep_.push_back(cls);
      add_type(md, descriptors);
      types_[reinterpret_cast<PyTypeObject *>(cls.ptr())] = &messages_[md.ptr()];
    }
    for (const nb::object &md : descriptors) add_fields(md);
  }

  // Whether messages of this exact type are covered.
  bool covers(PyObject *message) const { return types_.count(Py_TYPE(message)) != 0; }

  // Writes the JSON object of `message`, a covered message. It is read from
  // its serialized form where that is sure to give MessageToJson's text (maps
  // of more than one entry are not: their order is the map's own), else
  // through ListFields.
  //
  // A type whose last message serialized to kListedBytes or more is read
  // through ListFields: that copies a large bytes field once, where the
  // serialized form copies it twice or more (the library's buffer, then the
  // bytes object). Observations keep their size from step to step.
  void message(Writer &w, PyObject *message) const {
    auto found = types_.find(Py_TYPE(message));
    if (found == types_.end()) throw Unsupported();
    const MessageType &type = *found->second;
    if (wire_ok_ && type.last_size < kListedBytes) {
      Writer::Mark mark = w.mark();
      try {
        nb::object bytes = kv::call_method(message, serialize_);
        if (!PyBytes_CheckExact(bytes.ptr())) throw Unsupported();
        const char *data = PyBytes_AS_STRING(bytes.ptr());
        type.last_size = size_t(PyBytes_GET_SIZE(bytes.ptr()));
        wire(w, type, data, data + PyBytes_GET_SIZE(bytes.ptr()), bytes.ptr(), 0);
        return;
      } catch (Unsupported &) {
        w.rewind(mark);
      }
    }
    size_t before = w.size();
    listed(w, message, 0);
    // Small again: back to the serialized form (the text is about as long).
    if (w.size() - before < kListedBytes) type.last_size = 0;
  }

 private:
  enum class Kind : uint8_t {
    Bool, Int, Int64, Float, Double, String, Bytes, Message, Unsupported
  };
  struct MessageType;
  struct Field {
    std::string name;  // json_name
    Kind kind = Kind::Unsupported;
    uint32_t number = 0;
    long type = 0;          // FieldDescriptor.TYPE_*
    bool repeated = false;
    bool presence = true;   // has_presence: listed even when it holds its default
    int oneof = -1;         // index of its oneof in its message, or -1
    const MessageType *message = nullptr;  // a message field: its type
    const Field *map_value = nullptr;      // a map field: its entry's value field
  };
  struct MessageType {
    std::vector<const Field *> by_number;  // indexed by field number (small numbers)
    std::unordered_map<uint32_t, const Field *> big_numbers;
    mutable size_t last_size = 0;  // of the last message read from its serialized form
    const Field *find(uint64_t number) const {
      if (number < by_number.size()) return by_number[size_t(number)];
      auto f = big_numbers.find(uint32_t(number));
      return f == big_numbers.end() || number > 0x1fffffff ? nullptr : f->second;
    }
  };

  // FieldDescriptor constants (descriptor.FieldDescriptor).
  enum { kCppInt32 = 1, kCppInt64, kCppUint32, kCppUint64, kCppDouble, kCppFloat, kCppBool,
         kCppEnum, kCppString, kCppMessage };
  enum { kTypeDouble = 1, kTypeFloat, kTypeInt64, kTypeUint64, kTypeInt32, kTypeFixed64,
         kTypeFixed32, kTypeBool, kTypeString, kTypeGroup, kTypeMessage, kTypeBytes, kTypeUint32,
         kTypeEnum, kTypeSfixed32, kTypeSfixed64, kTypeSint32, kTypeSint64 };
  static constexpr long kLabelRepeated = 3;

  static long int_attr(nb::handle o, const char *name) {
    long v = PyLong_AsLong(kv::getattr(o, kv::intern(name)).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
  }

  // field.is_repeated where the library has it, else its label.
  static bool repeated(nb::handle fd) {
    PyObject *v = PyObject_GetAttr(fd.ptr(), kv::intern("is_repeated").ptr());
    if (v) return kv::truth(nb::steal(v));
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return int_attr(fd, "label") == kLabelRepeated;
  }

  void add_type(nb::handle descriptor, std::vector<nb::object> &all) {
    if (messages_.count(descriptor.ptr())) return;
    keep_.push_back(nb::borrow(descriptor));  // descriptor objects stay the same while referenced
    messages_[descriptor.ptr()];
    all.push_back(nb::borrow(descriptor));
    nb::object nested = kv::getattr(descriptor, kv::intern("nested_types"));
    nb::object it = kv::iter(nested);
    while (nb::object md = kv::next(it)) add_type(md, all);
  }

  void add_fields(nb::handle descriptor) {
    MessageType &t = messages_[descriptor.ptr()];
    nb::object oneofs = kv::getattr(descriptor, kv::intern("oneofs"));
    nb::object fields = kv::getattr(descriptor, kv::intern("fields"));
    nb::object it = kv::iter(fields);
    while (nb::object fd = kv::next(it)) {
      Field &f = add_field(fd);
      nb::object oneof = kv::getattr(fd, kv::intern("containing_oneof"));
      if (!oneof.is_none()) {
        Py_ssize_t n = PySequence_Size(oneofs.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
          if (kv::steal_or_throw(PySequence_GetItem(oneofs.ptr(), i)).ptr() == oneof.ptr())
            f.oneof = int(i);
      }
      if (f.number < 256) {
        if (t.by_number.size() <= f.number) t.by_number.resize(f.number + 1, nullptr);
        t.by_number[f.number] = &f;
      } else {
        t.big_numbers[f.number] = &f;
      }
    }
  }

  Field &add_field(nb::handle fd) {
    auto found = fields_.find(fd.ptr());
    if (found != fields_.end()) return found->second;
    keep_.push_back(nb::borrow(fd));
    Field &f = fields_[fd.ptr()];  // elements of the map keep their address
    f.name = nb::cast<std::string>(kv::getattr(fd, kv::intern("json_name")));
    f.number = uint32_t(int_attr(fd, "number"));
    f.repeated = repeated(fd);
    f.type = int_attr(fd, "type");
    PyObject *presence = PyObject_GetAttr(fd.ptr(), kv::intern("has_presence").ptr());
    if (presence) {
      f.presence = kv::truth(nb::steal(presence));
    } else {
      PyErr_Clear();
      wire_ok_ = false;  // without it, what ListFields leaves out is not known here
    }
    switch (int_attr(fd, "cpp_type")) {
      case kCppBool: f.kind = Kind::Bool; break;
      case kCppInt32: case kCppUint32: f.kind = Kind::Int; break;
      case kCppInt64: case kCppUint64: f.kind = Kind::Int64; break;
      case kCppFloat: f.kind = Kind::Float; break;
      case kCppDouble: f.kind = Kind::Double; break;
      case kCppString: f.kind = f.type == kTypeBytes ? Kind::Bytes : Kind::String; break;
      case kCppMessage: {
        nb::object mt = kv::getattr(fd, kv::intern("message_type"));
        auto type = messages_.find(mt.ptr());
        if (type == messages_.end() || f.type != kTypeMessage) break;  // not covered
        f.kind = Kind::Message;
        f.message = &type->second;
        if (kv::truth(kv::getattr(mt, kv::intern("has_options"))) &&
            kv::truth(kv::getattr(kv::call_method(mt, kv::intern("GetOptions")),
                                  kv::intern("map_entry")))) {
          nb::object by_name = kv::getattr(mt, kv::intern("fields_by_name"));
          nb::object key = kv::getitem(by_name, nb::str("key"));
          if (int_attr(key, "cpp_type") != kCppString) {
            f.kind = Kind::Unsupported;  // only text keys are covered
            break;
          }
          f.map_value = &add_field(kv::getitem(by_name, nb::str("value")));
        }
        break;
      }
      default: break;  // enums: not covered
    }
    return f;
  }

  // ---------------------------------------------------------------- through ListFields

  void listed(Writer &w, PyObject *message, int depth) const {
    if (depth > kMaxDepth) throw Unsupported();
    nb::object fields = kv::call_method(message, list_fields_);
    if (!PyList_CheckExact(fields.ptr())) throw Unsupported();
    w.put('{');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
      PyObject *pair = PyList_GET_ITEM(fields.ptr(), i);
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) throw Unsupported();
      auto found = fields_.find(PyTuple_GET_ITEM(pair, 0));
      if (found == fields_.end()) throw Unsupported();
      const Field &f = found->second;
      if (f.kind == Kind::Unsupported) throw Unsupported();
      nb::object value = nb::borrow(PyTuple_GET_ITEM(pair, 1));
      if (i) w.put(", ", 2);
      key(w, f);
      if (f.map_value) {
        listed_map(w, *f.map_value, value, depth);
      } else if (f.repeated) {
        // By index: iterating the library's containers costs far more.
        Py_ssize_t n = PySequence_Size(value.ptr());
        if (n < 0) throw nb::python_error();
        w.put('[');
        for (Py_ssize_t j = 0; j < n; ++j) {
          nb::object item = kv::steal_or_throw(PySequence_GetItem(value.ptr(), j));
          if (j) w.put(", ", 2);
          listed_value(w, f, item.ptr(), depth);
        }
        w.put(']');
      } else {
        listed_value(w, f, value.ptr(), depth);
      }
    }
    w.put('}');
  }

  static void key(Writer &w, const Field &f) {
    w.quote();
    w.put(f.name);
    w.quote();
    w.put(": ", 2);
  }

  void listed_map(Writer &w, const Field &value_field, nb::handle container, int depth) const {
    nb::object it = kv::iter(container);
    w.put('{');
    bool first = true;
    while (nb::object k = kv::next(it)) {
      if (!PyUnicode_CheckExact(k.ptr())) throw Unsupported();
      nb::object value = kv::getitem(container, k);
      if (!first) w.put(", ", 2);
      first = false;
      w.string(k.ptr());
      w.put(": ", 2);
      listed_value(w, value_field, value.ptr(), depth);
    }
    w.put('}');
  }

  void listed_value(Writer &w, const Field &f, PyObject *value, int depth) const {
    switch (f.kind) {
      case Kind::Bool:
        if (value == Py_True) w.put("true", 4);
        else if (value == Py_False) w.put("false", 5);
        else throw Unsupported();
        return;
      case Kind::Int: put_integer(w, value, false); return;
      case Kind::Int64: put_integer(w, value, true); return;
      case Kind::Float:
      case Kind::Double:
        if (!PyFloat_CheckExact(value)) throw Unsupported();
        put_float(w, f, PyFloat_AS_DOUBLE(value));
        return;
      case Kind::String:
        if (!PyUnicode_CheckExact(value)) throw Unsupported();
        w.string(value);
        return;
      case Kind::Bytes:
        if (!PyBytes_CheckExact(value)) throw Unsupported();
        w.base64_string(value);
        return;
      case Kind::Message:
        listed(w, value, depth + 1);
        return;
      case Kind::Unsupported:
        break;
    }
    throw Unsupported();
  }

  static void put_float(Writer &w, const Field &f, double v) {
    if (std::isinf(v) || std::isnan(v)) {
      w.quote();
      w.put(std::isnan(v) ? "NaN" : v < 0 ? "-Infinity" : "Infinity");
      w.quote();
      return;
    }
    put_repr(w, f.kind == Kind::Float ? shortest_float(v) : v);
  }

  // ---------------------------------------------------------------- from the wire

  // One occurrence of a field in the serialized form.
  struct Occurrence {
    const Field *field;
    int wire_type;
    uint64_t value;     // varint or fixed value
    const char *data;   // length-delimited: its bytes
    size_t size;
  };

  static uint64_t varint(const char *&p, const char *end) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) throw Unsupported();
      uint8_t b = uint8_t(*p++);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw Unsupported();
  }

  static uint64_t fixed(const char *&p, const char *end, int bytes) {
    if (end - p < bytes) throw Unsupported();
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
    p += bytes;
    return v;
  }

  // The wire type a single value of `f` travels with.
  static int value_wire_type(const Field &f) {
    switch (f.type) {
      case kTypeDouble: case kTypeFixed64: case kTypeSfixed64: return 1;
      case kTypeFloat: case kTypeFixed32: case kTypeSfixed32: return 5;
      case kTypeString: case kTypeBytes: case kTypeMessage: return 2;
      default: return 0;
    }
  }

  void wire(Writer &w, const MessageType &t, const char *p, const char *end, PyObject *owner,
            int depth) const {
    if (depth > kMaxDepth) throw Unsupported();
    Occurrence small[16];
    std::vector<Occurrence> more;
    size_t count = 0;
    auto push = [&](const Occurrence &o) {
      if (count < 16) small[count] = o;
      else more.push_back(o);
      ++count;
    };
    auto at = [&](size_t i) -> const Occurrence & { return i < 16 ? small[i] : more[i - 16]; };
    uint32_t last = 0;
    while (p < end) {
      uint64_t tag = varint(p, end);
      uint64_t number = tag >> 3;
      int wt = int(tag & 7);
      Occurrence o{t.find(number), wt, 0, nullptr, 0};
      switch (wt) {
        case 0: o.value = varint(p, end); break;
        case 1: o.value = fixed(p, end, 8); break;
        case 5: o.value = fixed(p, end, 4); break;
        case 2: {
          uint64_t n = varint(p, end);
          if (n > uint64_t(end - p)) throw Unsupported();
          o.data = p;
          o.size = size_t(n);
          p += n;
          break;
        }
        default: throw Unsupported();  // groups
      }
      if (!o.field) continue;  // unknown to this schema: ListFields leaves it out too
      const Field &f = *o.field;
      if (f.kind == Kind::Unsupported) throw Unsupported();
      bool packed = wt == 2 && f.repeated && value_wire_type(f) != 2;
      if (wt != value_wire_type(f) && !packed) throw Unsupported();
      if (f.number < last) throw Unsupported();  // not in field order
      if (f.number == last && !f.repeated) throw Unsupported();  // merged occurrences
      last = f.number;
      push(o);
    }
    w.put('{');
    int oneof_seen[8] = {};
    for (size_t i = 0; i < count;) {
      const Field &f = *at(i).field;
      if (f.oneof >= 0) {
        if (f.oneof >= 8 || oneof_seen[f.oneof]++) throw Unsupported();  // last one wins
      }
      size_t j = i;
      while (j < count && at(j).field == &f) ++j;
      if (!f.repeated && !f.presence && is_default(f, at(i))) throw Unsupported();
      if (i) w.put(", ", 2);
      key(w, f);
      if (f.map_value) {
        if (j - i > 1) throw Unsupported();  // the order of several is the map's own
        wire_map_entry(w, *f.map_value, at(i), owner, depth);
      } else if (f.repeated) {
        w.put('[');
        bool first = true;
        for (size_t k = i; k < j; ++k) {
          const Occurrence &o = at(k);
          if (o.wire_type == 2 && value_wire_type(f) != 2) {
            const char *q = o.data, *qend = o.data + o.size;
            while (q < qend) {
              Occurrence item{&f, value_wire_type(f), 0, nullptr, 0};
              item.value = item.wire_type == 0   ? varint(q, qend)
                           : item.wire_type == 1 ? fixed(q, qend, 8)
                                                 : fixed(q, qend, 4);
              if (!first) w.put(", ", 2);
              first = false;
              wire_value(w, f, item, owner, depth);
            }
          } else {
            if (!first) w.put(", ", 2);
            first = false;
            wire_value(w, f, o, owner, depth);
          }
        }
        w.put(']');
      } else {
        wire_value(w, f, at(i), owner, depth);
      }
      i = j;
    }
    w.put('}');
  }

  static bool is_default(const Field &f, const Occurrence &o) {
    return o.wire_type == 2 ? o.size == 0 : o.value == 0;
  }

  void wire_map_entry(Writer &w, const Field &value_field, const Occurrence &entry,
                      PyObject *owner, int depth) const {
    const char *p = entry.data, *end = entry.data + entry.size;
    const char *key_data = "";
    size_t key_size = 0;
    Occurrence value{&value_field, -1, 0, nullptr, 0};
    bool has_key = false;
    while (p < end) {
      uint64_t tag = varint(p, end);
      if (tag == ((1 << 3) | 2) && !has_key) {
        uint64_t n = varint(p, end);
        if (n > uint64_t(end - p)) throw Unsupported();
        key_data = p;
        key_size = size_t(n);
        p += n;
        has_key = true;
      } else if ((tag >> 3) == 2 && int(tag & 7) == value_wire_type(value_field) &&
                 value.wire_type < 0) {
        value.wire_type = int(tag & 7);
        switch (value.wire_type) {
          case 0: value.value = varint(p, end); break;
          case 1: value.value = fixed(p, end, 8); break;
          case 5: value.value = fixed(p, end, 4); break;
          default: {
            uint64_t n = varint(p, end);
            if (n > uint64_t(end - p)) throw Unsupported();
            value.data = p;
            value.size = size_t(n);
            p += n;
          }
        }
      } else {
        throw Unsupported();
      }
    }
    if (value.wire_type < 0) {  // absent: the value type's default
      value.wire_type = value_wire_type(value_field);
      value.data = "";
    }
    w.put('{');
    w.utf8_string(key_data, key_size);
    w.put(": ", 2);
    wire_value(w, value_field, value, owner, depth);
    w.put('}');
  }

  void wire_value(Writer &w, const Field &f, const Occurrence &o, PyObject *owner,
                  int depth) const {
    uint64_t v = o.value;
    switch (f.kind) {
      case Kind::Bool:
        if (v) w.put("true", 4);
        else w.put("false", 5);
        return;
      case Kind::Int:
      case Kind::Int64: {
        if (f.kind == Kind::Int64) w.quote();
        switch (f.type) {
          case kTypeInt32: case kTypeSfixed32: put_signed(w, int32_t(uint32_t(v))); break;
          case kTypeSint32:
            put_signed(w, int32_t((uint32_t(v) >> 1) ^ (0u - (uint32_t(v) & 1))));
            break;
          case kTypeUint32: case kTypeFixed32: put_decimal(w, uint32_t(v), false); break;
          case kTypeInt64: case kTypeSfixed64: put_signed(w, int64_t(v)); break;
          case kTypeSint64: put_signed(w, int64_t((v >> 1) ^ (0 - (v & 1)))); break;
          case kTypeUint64: case kTypeFixed64: put_decimal(w, v, false); break;
          default: throw Unsupported();
        }
        if (f.kind == Kind::Int64) w.quote();
        return;
      }
      case Kind::Float: {
        uint32_t bits = uint32_t(v);
        float x;
        std::memcpy(&x, &bits, 4);
        put_float(w, f, double(x));
        return;
      }
      case Kind::Double: {
        double x;
        std::memcpy(&x, &v, 8);
        put_float(w, f, x);
        return;
      }
      case Kind::String:
        w.utf8_string(o.data, o.size);
        return;
      case Kind::Bytes:
        w.base64_string(o.data, o.size, owner);
        return;
      case Kind::Message:
        wire(w, *f.message, o.data, o.data + o.size, owner, depth + 1);
        return;
      case Kind::Unsupported:
        break;
    }
    throw Unsupported();
  }

  Ref list_fields_, serialize_;
  bool wire_ok_ = true;
  std::unordered_map<PyObject *, MessageType> messages_;  // by Descriptor object
  std::unordered_map<PyObject *, Field> fields_;          // by FieldDescriptor object
  std::unordered_map<PyTypeObject *, const MessageType *> types_;  // the module's classes
  std::vector<nb::object> keep_;  // what the tables point at
};

}  // namespace protojson
}  // namespace kv
