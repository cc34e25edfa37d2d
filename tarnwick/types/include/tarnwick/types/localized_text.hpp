/*
 * Defines two string-based values, a name qualified by a namespace index and a text paired with a
 * locale, with their binary coding and text output. Both build on UAString, which carries the null
 * state that their own null tests consult. Decoding can return a new value or fill one the caller
 * supplies.
 */
#pragma once

#include <cstdint>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types {

struct QualifiedName {
  std::uint16_t namespace_index = 0;
  UAString name;

  QualifiedName() = default;
  QualifiedName(std::uint16_t ns, UAString n) : namespace_index(ns), name(std::move(n)) {}
  // Namespace 0.
  QualifiedName(std::string_view n) : name(n) {}
  // A literal needs this overload to convert implicitly, since going through string_view would
  // take two user-defined conversions.
  QualifiedName(const char* n) : name(n) {}
  static QualifiedName null() { return QualifiedName(0, UAString()); }
  // Both parts must be unset: a null name in namespace 2 is not a null QualifiedName.
  bool is_null() const { return namespace_index == 0 && name.is_null(); }

  void fmt_debug(DebugWriter& w) const;
  // "ns:name" for namespaces other than 0, else the name.
  std::string fmt_text() const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<QualifiedName> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, QualifiedName& out);
  // The 2 is the 16-bit namespace index; the rest is the encoded name.
  std::size_t byte_len(const EncodingContext& ctx) const { return 2 + name.byte_len(ctx); }
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
  UAString locale;
  UAString text;

  LocalizedText() = default;
  LocalizedText(UAString loc, UAString t) : locale(std::move(loc)), text(std::move(t)) {}
  // Empty locale and the text.
  LocalizedText(std::string_view t) : locale(""), text(t) {}
  LocalizedText(const char* t) : locale(""), text(t) {}
  static LocalizedText null() { return LocalizedText(UAString(), UAString()); }
  // A set locale with a null text is not null here, although fmt_text still prints "[null]".
  bool is_null() const { return locale.is_null() && text.is_null(); }

  // The text alone ("[null]" when null).
  std::string fmt_text() const { return text.fmt_text(); }
  void fmt_debug(DebugWriter& w) const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<LocalizedText> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, LocalizedText& out);
  std::size_t byte_len(const EncodingContext& ctx) const;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

}  // namespace tarnwick_types
