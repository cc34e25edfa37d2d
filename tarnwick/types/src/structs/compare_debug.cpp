// Equality and debug text of any structure record, driven by its field table.

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "structs/field_kinds.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

using namespace structs_detail;

namespace {

std::int32_t load_enum(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool field_equal(const FieldDesc& f, const void* a, const void* b) {
  bool eq = false;
  bool builtin = with_builtin(f.kind, [&]<class T>(Tag<T>) {
    if (f.is_array()) {
      eq = at<Vec<T>>(a, f) == at<Vec<T>>(b, f);
    } else {
      eq = at<T>(a, f) == at<T>(b, f);
    }
  });
  if (builtin) return eq;
  switch (f.kind) {
    case FieldKind::Enum: return load_enum(field_ptr(a, f)) == load_enum(field_ptr(b, f));
    case FieldKind::OptionSet:
      return load_bits(field_ptr(a, f), f.flags->width) == load_bits(field_ptr(b, f), f.flags->width);
    case FieldKind::Struct: {
      const StructDesc& d = *f.record;
      if (!f.is_array()) return record_equal(d, field_ptr(a, f), field_ptr(b, f));
      const void* va = field_ptr(a, f);
      const void* vb = field_ptr(b, f);
      if (d.vec->present(va) != d.vec->present(vb)) return false;
      std::size_t n = d.vec->size(va);
      if (n != d.vec->size(vb)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!record_equal(d, d.vec->at(va, i), d.vec->at(vb, i))) return false;
      }
      return true;
    }
    default: break;
  }
  return false;
}

const EncodingContext& plain_context() {
  static const EncodingContext ctx;
  return ctx;
}

void debug_secret(const FieldDesc& f, const void* rec, DebugWriter& w) {
  if (f.kind == FieldKind::ByteString && !f.is_array()) {
    at<ByteString>(rec, f).fmt_debug_redacted(w);
  } else if (f.kind == FieldKind::NodeId && !f.is_array()) {
    debug_redacted(w, at<NodeId>(rec, f).byte_len(plain_context()));
  } else {
    debug_redacted(w, 0);
  }
}

void debug_field(const FieldDesc& f, const void* rec, DebugWriter& w) {
  if (f.is_secret()) {
    debug_secret(f, rec, w);
    return;
  }
  bool builtin = with_builtin(f.kind, [&]<class T>(Tag<T>) {
    if (f.is_array()) {
      debug(w, at<Vec<T>>(rec, f));
    } else {
      debug(w, at<T>(rec, f));
    }
  });
  if (builtin) return;
  switch (f.kind) {
    case FieldKind::Enum: enum_fmt_debug(*f.enumeration, load_enum(field_ptr(rec, f)), w); return;
    case FieldKind::OptionSet:
      flags_fmt_debug(*f.flags, load_bits(field_ptr(rec, f), f.flags->width), w);
      return;
    case FieldKind::Struct: {
      const StructDesc& d = *f.record;
      if (!f.is_array()) {
        record_fmt_debug(d, field_ptr(rec, f), w);
        return;
      }
      const void* vec = field_ptr(rec, f);
      if (!d.vec->present(vec)) {
        w.write("None");
        return;
      }
      DebugScope some(w, DebugScope::Kind::Tuple, "Some");
      some.begin_entry();
      {
        DebugScope list(w, DebugScope::Kind::List, {});
        std::size_t n = d.vec->size(vec);
        for (std::size_t i = 0; i < n; ++i) {
          list.begin_entry();
          record_fmt_debug(d, d.vec->at(vec, i), w);
          list.end_entry();
        }
      }
      some.end_entry();
      return;
    }
    default: break;
  }
}

}  // namespace

bool record_equal(const StructDesc& desc, const void* a, const void* b) {
  for (const FieldDesc& f : desc.fields) {
    if (!field_equal(f, a, b)) return false;
  }
  return true;
}

void record_fmt_debug(const StructDesc& desc, const void* record, DebugWriter& w) {
  DebugScope s(w, DebugScope::Kind::Record, desc.name);
  for (const FieldDesc& f : desc.fields) {
    s.begin_entry(f.name);
    debug_field(f, record, w);
    s.end_entry();
  }
}

void enum_fmt_debug(const EnumDesc& desc, std::int32_t value, DebugWriter& w) {
  for (const EnumValueDesc& v : desc.values) {
    if (v.value == value) {
      w.write(v.name);
      return;
    }
  }
  w.write(std::to_string(value));
}

std::string flags_text(const OptionSetDesc& desc, std::uint64_t bits) {
  if (bits == 0) return "0x0";
  std::string out;
  std::uint64_t rest = bits;
  for (const FlagDesc& f : desc.flags) {
    if (rest == 0) break;
    if ((rest & f.mask) == f.mask) {
      if (!out.empty()) out += " | ";
      out += f.name;
      rest &= ~f.mask;
    }
  }
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

void flags_fmt_debug(const OptionSetDesc& desc, std::uint64_t bits, DebugWriter& w) {
  DebugScope s(w, DebugScope::Kind::Tuple, desc.name);
  s.begin_entry();
  w.write(flags_text(desc, bits));
  s.end_entry();
}

}  // namespace tarnwick_types
