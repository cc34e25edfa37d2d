/*
 * Turns engine ids, enums, profiles and commands into text, and computes certificate thumbprints
 * and digests. Debug text for a command runs through one Out writer: a visit picks the
 * alternative, record writes the braces, command_fields lists the members, and the put overloads
 * render the values, recursing into nested records. Passwords and passphrases are replaced by a
 * mask on that path. Several name tables are indexed by enum value or variant index, so their
 * order has to follow the declarations they mirror.
 */
#include "opc_engine/model.hpp"

#include "opc_engine/sim/sim.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace opc_engine {

// Two spellings exist for an id: with value 7, display gives conn-7 and debug_text gives
// ConnId(7).
std::string display(ConnId id) { return fmt::format("conn-{}", id.value); }
std::string display(SubId id) { return fmt::format("sub-{}", id.value); }
std::string debug_text(ConnId id) { return fmt::format("ConnId({})", id.value); }
std::string debug_text(RequestId id) { return fmt::format("RequestId({})", id.value); }
std::string debug_text(SubId id) { return fmt::format("SubId({})", id.value); }
std::string debug_text(ItemHandle id) { return fmt::format("ItemHandle({})", id.value); }

// Attribute ids start at 1, so the table is read at id - 1: id 13 reads names[12], "Value". Zero
// and ids above 27 give "Unknown". Adding a name means raising the bound as well.
std::string_view attribute_name(AttributeId id) {
  static constexpr std::string_view names[] = {
      "NodeId", "NodeClass", "BrowseName", "DisplayName", "Description", "WriteMask", "UserWriteMask",
      "IsAbstract", "Symmetric", "InverseName", "ContainsNoLoops", "EventNotifier", "Value", "DataType",
      "ValueRank", "ArrayDimensions", "AccessLevel", "UserAccessLevel", "MinimumSamplingInterval",
      "Historizing", "Executable", "UserExecutable", "DataTypeDefinition", "RolePermissions",
      "UserRolePermissions", "AccessRestrictions", "AccessLevelEx"};
  auto i = static_cast<std::size_t>(id);
  return i >= 1 && i <= 27 ? names[i - 1] : std::string_view("Unknown");
}

namespace {
// The three policy tables share one order, that of SecurityPolicyChoice. This one spells the names
// without underscores, for debug text.
constexpr std::string_view kPolicyDebug[] = {"None", "Basic256Sha256", "Basic128Rsa15", "Basic256",
                                             "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss"};
// Same entries in the spelling that the policy URIs use, so the two AES names carry underscores
// here.
constexpr std::string_view kPolicyMessage[] = {"None", "Basic256Sha256", "Basic128Rsa15", "Basic256",
                                               "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
constexpr std::string_view kPolicyUri[] = {
    "http://opcfoundation.org/UA/SecurityPolicy#None",
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
    "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15",
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256",
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"};
constexpr std::string_view kModeNames[] = {"None", "Sign", "SignAndEncrypt"};
}  // namespace

// The remainder keeps a value past the end inside the table: 7 would read entry 1, Basic256Sha256.
// A new policy needs an entry in all three tables and a new divisor, or it would take the name of
// an existing one.
std::string_view choice_name(SecurityPolicyChoice p) { return kPolicyDebug[static_cast<int>(p) % 6]; }
std::string_view choice_name(SecurityModeChoice m) { return kModeNames[static_cast<int>(m) % 3]; }
std::string_view policy_message_name(SecurityPolicyChoice p) { return kPolicyMessage[static_cast<int>(p) % 6]; }
std::string_view policy_uri(SecurityPolicyChoice p) { return kPolicyUri[static_cast<int>(p) % 6]; }
// Inverse of policy_uri. The comparison is exact, including case, so a URI that differs in one
// character gives nullopt. The cast back from the index relies on the table following the enum
// order.
std::optional<SecurityPolicyChoice> policy_from_uri(std::string_view uri) {
  for (int i = 0; i < 6; ++i) {
    if (kPolicyUri[i] == uri) return static_cast<SecurityPolicyChoice>(i);
  }
  return std::nullopt;
}

namespace {

// Record-style debug text: "Name { a: 1, b: 2 }".
class Out {
 public:
  // Output accumulates here and is not cleared between calls, so each debug_text function starts
  // with a fresh Out.
  std::string text;

  void quoted(std::string_view s) {
    text += '"';
    // Unsigned on purpose of the range test below: as a signed char, UTF-8 bytes from 0x80 up
    // would be negative and be escaped as control characters. Here they pass through unchanged.
    for (unsigned char c : s) {
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\0': text += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) text += fmt::format("\\u{{{:x}}}", c);
          else text += static_cast<char>(c);
      }
    }
    text += '"';
  }

  void put(const std::string& s) { quoted(s); }
  // A string literal passed to put would land here and print true, because pointer to bool beats
  // the conversion to std::string. Ready-made text goes through field_raw instead.
  void put(bool b) { text += b ? "true" : "false"; }
  // Borrows the number format of EngineScalar's debug text and strips its wrapper: seven
  // characters in front and one at the end. A change to that wrapper in opc_core must be matched
  // here.
  void put(double d) { text += opc_core::debug_text(EngineScalar(d)).substr(7, std::string::npos); text.pop_back(); }
  void put(std::uint32_t v) { text += fmt::format("{}", v); }
  void put(std::uint16_t v) { text += fmt::format("{}", v); }
  void put(std::uint8_t v) { text += fmt::format("{}", v); }
  void put(ConnId v) { text += debug_text(v); }
  void put(RequestId v) { text += debug_text(v); }
  void put(SubId v) { text += debug_text(v); }
  void put(ItemHandle v) { text += debug_text(v); }
  void put(const NodeId& n) { text += opc_core::debug_text(n); }
  void put(const EngineValue& v) { text += opc_core::debug_text(v); }
  void put(DateTime d) { text += fmt::format("DateTime({})", d.ticks); }
  void put(AttributeId a) { text += attribute_name(a); }
  void put(SecurityPolicyChoice p) { text += choice_name(p); }
  void put(SecurityModeChoice m) { text += choice_name(m); }
  void put(Aggregate a) {
    static constexpr std::string_view n[] = {"Average", "Minimum", "Maximum", "Interpolative", "Count", "TimeAverage"};
    // Indexed by enum value, as are the two tables below; a new enumerator needs a name at its
    // position and a larger divisor.
    text += n[static_cast<int>(a) % 6];
  }
  void put(EventField f) {
    static constexpr std::string_view n[] = {
        "EventId", "EventType", "SourceNode", "SourceName", "Time", "ReceiveTime", "Message", "Severity",
        "ConditionId", "ConditionName", "Retain", "EnabledState", "ActiveState", "AckedState", "ConfirmedState",
        "Comment", "ClientUserId", "InputNode", "HighLimit"};
    text += n[static_cast<int>(f) % 19];
  }
  void put(SimFault f) {
    static constexpr std::string_view n[] = {"SensorFailure", "FrozenTimestamps", "ReviseSampling",
                                             "LosePublishResponse", "ShortTokenLifetime", "ExpiredCertificate",
                                             "RejectClientCertificates"};
    text += n[static_cast<int>(f) % 7];
  }
  void put(const std::filesystem::path& p) { quoted(p.string()); }
  void put(const opc_core::Bytes& b) {
    text += '[';
    // Bytes print as decimal numbers, so 1 and 255 give [1, 255]. The format string is chosen at
    // run time, which is why it needs fmt::runtime.
    for (std::size_t i = 0; i < b.size(); ++i) text += fmt::format(fmt::runtime(i ? ", {}" : "{}"), b[i]);
    text += ']';
  }
  void put(const Identity& id) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, identity::Anonymous>) {
            text += "Anonymous";
          } else if constexpr (std::is_same_v<T, identity::UserName>) {
            // The mask is the same whatever the password holds, so neither its length nor whether
            // it is empty shows in the text. The user name is printed as it is.
            record("UserName", [&] { field("user", v.user); field_raw("password", "\"*****\""); });
          } else {
            // This branch takes whatever is neither Anonymous nor UserName; a new identity kind
            // needs its own branch above.
            record("Certificate", [&] {
              field("cert_path", v.cert_path);
              field("key_path", v.key_path);
              // Shows whether a passphrase is set, but not its content.
              field_raw("passphrase", v.passphrase ? "Some(\"*****\")" : "None");
            });
          }
        },
        id);
  }
  void put(const AdvancedSettings& a) {
    record("AdvancedSettings", [&] {
      field("session_timeout_ms", a.session_timeout_ms);
      field("request_timeout_ms", a.request_timeout_ms);
      field("publishing_ms", a.publishing_ms);
      field("keep_alive_count", a.keep_alive_count);
      field("lifetime_count", a.lifetime_count);
      field("locale_ids", a.locale_ids);
      field("max_message_size", a.max_message_size);
      field("channel_lifetime_ms", a.channel_lifetime_ms);
      field("reconnect_initial_ms", a.reconnect_initial_ms);
      field("reconnect_max_ms", a.reconnect_max_ms);
    });
  }
  void put(const ConnectionProfile& p) {
    record("ConnectionProfile", [&] {
      field("name", p.name);
      field("endpoint_url", p.endpoint_url);
      field("policy", p.policy);
      field("mode", p.mode);
      // Goes through the Identity overload, so secrets are masked in the text of a whole profile
      // and of the commands that carry one.
      field("identity", p.identity);
      field("keep_typed_host", p.keep_typed_host);
      field("advanced", p.advanced);
    });
  }
  void put(const ItemRequest& r) {
    record("ItemRequest", [&] {
      field("handle", r.handle);
      field("node", r.node);
      field("display_name", r.display_name);
      field("sampling_ms", r.sampling_ms);
      field("queue_size", r.queue_size);
    });
  }
  void put(const ItemChange& r) {
    record("ItemChange", [&] {
      field("handle", r.handle);
      field("sampling_ms", r.sampling_ms);
      field("queue_size", r.queue_size);
    });
  }
  void put(const HistoryCursor& c) {
    record("HistoryCursor", [&] {
      field("node", c.node);
      // The details variant has no put overload of its own, so its separator and name are written
      // by hand. The comma is fixed because node precedes it, and the nested record leaves first_
      // false, so continuation_point gets its comma too.
      text += ", details: ";
      std::visit(
          [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, RawDetails>) {
              record("Raw", [&] {
                field("start", d.start);
                field("end", d.end);
                field("max_values", d.max_values);
                field("return_bounds", d.return_bounds);
              });
            } else {
              record("Processed", [&] {
                field("start", d.start);
                field("end", d.end);
                field("interval_ms", d.interval_ms);
                field("aggregate", d.aggregate);
              });
            }
          },
          c.details);
      field("continuation_point", c.continuation_point);
    });
  }
  void put(const EventFilter& f) {
    record("EventFilter", [&] {
      field("fields", f.fields);
      field("of_types", f.of_types);
    });
  }
  void put(const SimControl& s) {
    record("SimControl", [&] {
      field("url", s.url);
      // A control without state prints as FaultSet(0). The mask drops bits outside the known set
      // before printing.
      const unsigned bits = s.state ? (s.state->faults()->faults().bits & sim::FaultSet::kAll) : 0u;
      field_raw("faults", fmt::format("FaultSet({})", bits));
    });
  }
  // Pairs print as a bare tuple without member names, the node first and then the quoted string.
  void put(const std::pair<NodeId, std::string>& p) {
    text += '(';
    put(p.first);
    text += ", ";
    put(p.second);
    text += ')';
  }
  template <class T>
  void put(const std::optional<T>& o) {
    if (!o) {
      text += "None";
      return;
    }
    text += "Some(";
    put(*o);
    text += ')';
  }
  template <class T>
  void put(const std::vector<T>& list) {
    text += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += ", ";
      put(list[i]);
    }
    text += ']';
  }

  // Writes "Name { ... }" around whatever body adds through field or field_raw. Setting first_ on
  // entry suppresses the comma before the first field; clearing it on exit makes the next field of
  // an enclosing record start with one. An empty body would leave two spaces between the braces.
  template <class F>
  void record(std::string_view name, F&& body) {
    text += name;
    text += " { ";
    first_ = true;
    body();
    text += " }";
    first_ = false;
  }
  template <class T>
  void field(std::string_view name, const T& value) {
    sep(name);
    // sep has just cleared first_, so the saved value is false. Restoring it after put means a
    // nested record cannot cost the next sibling its comma.
    bool saved = first_;
    put(value);
    first_ = saved;
  }
  // Appends raw without quotes or escapes, so the caller must pass finished text, such as a mask
  // that already has its quotes.
  void field_raw(std::string_view name, std::string_view raw) {
    sep(name);
    text += raw;
  }

 private:
  // For fields a and b this yields "a: " and then ", b: ", as the first call clears first_.
  void sep(std::string_view name) {
    if (!first_) text += ", ";
    first_ = false;
    text += name;
    text += ": ";
  }
  // True while the record being written has no field yet.
  bool first_ = true;
};

// Declared without a general body, so a command lacking its own specialization breaks the build
// instead of printing nothing.
template <class C>
void command_fields(Out& o, const C& c);

// Takes the printed name from the member itself, so renaming a member also changes the debug text.
// The order of the calls is the order of the output.
#define LUMVAR_FIELD(name) o.field(#name, c.name)
template <> void command_fields(Out& o, const cmd::Connect& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(profile); }
template <> void command_fields(Out& o, const cmd::TestConnect& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(profile); }
template <> void command_fields(Out& o, const cmd::PersistTestTrust& c) { LUMVAR_FIELD(thumbprint_sha1); }
template <> void command_fields(Out& o, const cmd::Disconnect& c) { LUMVAR_FIELD(conn); }
template <> void command_fields(Out& o, const cmd::Browse& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node); }
template <> void command_fields(Out& o, const cmd::Read& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(nodes); LUMVAR_FIELD(attributes);
}
template <> void command_fields(Out& o, const cmd::BrowseReferences& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node);
}
template <> void command_fields(Out& o, const cmd::CreateSubscription& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(publishing_ms); LUMVAR_FIELD(items);
  LUMVAR_FIELD(keep_alive_count); LUMVAR_FIELD(lifetime_count);
}
template <> void command_fields(Out& o, const cmd::AddItems& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(items); }
template <> void command_fields(Out& o, const cmd::RemoveItems& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(items); }
template <> void command_fields(Out& o, const cmd::ModifyItems& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(items); }
template <> void command_fields(Out& o, const cmd::ModifySubscription& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(publishing_ms);
}
template <> void command_fields(Out& o, const cmd::SetPublishing& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(enabled); }
template <> void command_fields(Out& o, const cmd::Write& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node); LUMVAR_FIELD(value); LUMVAR_FIELD(index_range);
  LUMVAR_FIELD(read_back);
}
template <> void command_fields(Out& o, const cmd::Call& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(object); LUMVAR_FIELD(method); LUMVAR_FIELD(inputs);
}
template <> void command_fields(Out& o, const cmd::ReadMethodArguments& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(method);
}
template <> void command_fields(Out& o, const cmd::HistoryReadRaw& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node); LUMVAR_FIELD(start); LUMVAR_FIELD(end);
  LUMVAR_FIELD(max_values); LUMVAR_FIELD(return_bounds);
}
template <> void command_fields(Out& o, const cmd::HistoryReadProcessed& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node); LUMVAR_FIELD(start); LUMVAR_FIELD(end);
  LUMVAR_FIELD(interval_ms); LUMVAR_FIELD(aggregate);
}
// The cursor already holds the node and the read details, so these print nested inside it and not
// beside conn and request.
template <> void command_fields(Out& o, const cmd::HistoryReadNext& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(cursor); }
template <> void command_fields(Out& o, const cmd::HistoryRelease& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(cursor); }
template <> void command_fields(Out& o, const cmd::GetEndpoints& c) { LUMVAR_FIELD(request); LUMVAR_FIELD(url); }
template <> void command_fields(Out& o, const cmd::TrustCertificate& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(permanent); }
template <> void command_fields(Out& o, const cmd::RejectCertificate& c) { LUMVAR_FIELD(conn); }
template <> void command_fields(Out& o, const cmd::ForgetRejected& c) { LUMVAR_FIELD(thumbprint_sha1); }
// debug_text returns before reaching this, but its visit still instantiates the call for each
// alternative, so the empty body has to exist.
template <> void command_fields(Out&, const cmd::RenewOwnCertificate&) {}
template <> void command_fields(Out& o, const cmd::CreateEventSubscription& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(sub); LUMVAR_FIELD(notifier); LUMVAR_FIELD(publishing_ms); LUMVAR_FIELD(filter);
}
template <> void command_fields(Out& o, const cmd::ConditionRefresh& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(sub); }
template <> void command_fields(Out& o, const cmd::Acknowledge& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(condition); LUMVAR_FIELD(event_id); LUMVAR_FIELD(comment);
}
template <> void command_fields(Out& o, const cmd::Confirm& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(condition); LUMVAR_FIELD(event_id); LUMVAR_FIELD(comment);
}
template <> void command_fields(Out& o, const cmd::SetSimFault& c) { LUMVAR_FIELD(fault); LUMVAR_FIELD(enabled); }
// Needed for the same reason: the visit must compile for this command, though debug_text prints it
// in its own tuple form.
template <> void command_fields(Out& o, const cmd::AttachSimulator& c) { LUMVAR_FIELD(control); }
template <> void command_fields(Out& o, const cmd::StartRecording& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(root); LUMVAR_FIELD(name); LUMVAR_FIELD(server); LUMVAR_FIELD(units);
}
template <> void command_fields(Out& o, const cmd::StopRecording& c) { LUMVAR_FIELD(conn); }
template <> void command_fields(Out& o, const cmd::FindBrowsePath& c) {
  LUMVAR_FIELD(conn); LUMVAR_FIELD(request); LUMVAR_FIELD(node);
}
template <> void command_fields(Out& o, const cmd::RecordingUnits& c) { LUMVAR_FIELD(conn); LUMVAR_FIELD(units); }
template <> void command_fields(Out& o, const cmd::ForgetConnection& c) { LUMVAR_FIELD(conn); }
#undef LUMVAR_FIELD

// Indexed by the variant's index, so the order must be that of the alternatives in Command.
constexpr std::string_view kCommandNames[] = {
    "Connect", "TestConnect", "PersistTestTrust", "Disconnect", "Browse", "Read", "BrowseReferences",
    "CreateSubscription", "AddItems", "RemoveItems", "ModifyItems", "ModifySubscription", "SetPublishing",
    "Write", "Call", "ReadMethodArguments", "HistoryReadRaw", "HistoryReadProcessed", "HistoryReadNext",
    "HistoryRelease", "GetEndpoints", "TrustCertificate", "RejectCertificate", "ForgetRejected",
    "RenewOwnCertificate", "CreateEventSubscription", "ConditionRefresh", "Acknowledge", "Confirm",
    "SetSimFault", "AttachSimulator", "StartRecording", "StopRecording", "FindBrowsePath",
    "RecordingUnits", "ForgetConnection"};
// Catches a missing or extra name, but not two swapped ones; order has to be checked by hand when
// Command changes.
static_assert(std::size(kCommandNames) == std::variant_size_v<Command>);

}  // namespace

std::string_view command_name(const Command& c) { return kCommandNames[c.index()]; }

// Picks the connection by member name: an alternative with a member called conn yields it, others
// give nullopt. A new command is covered without a change here, as long as its member keeps that
// name.
std::optional<ConnId> command_conn(const Command& c) {
  return std::visit(
      [](const auto& v) -> std::optional<ConnId> {
        if constexpr (requires { v.conn; }) return v.conn;
        else return std::nullopt;
      },
      c);
}

// Works like command_conn, on the member called request; nullopt means the command has no request
// id to answer under.
std::optional<RequestId> command_request(const Command& c) {
  return std::visit(
      [](const auto& v) -> std::optional<RequestId> {
        if constexpr (requires { v.request; }) return v.request;
        else return std::nullopt;
      },
      c);
}

// Disconnect on connection 3 gives "Disconnect { conn: ConnId(3) }". Two commands leave that
// pattern: one prints as a bare name, the other as a tuple around its control.
std::string debug_text(const Command& c) {
  Out o;
  if (std::holds_alternative<cmd::RenewOwnCertificate>(c)) return "RenewOwnCertificate";
  if (const auto* a = std::get_if<cmd::AttachSimulator>(&c)) {
    o.text = "AttachSimulator(";
    o.put(a->control);
    o.text += ')';
    return o.text;
  }
  std::visit([&](const auto& v) { o.record(command_name(c), [&] { command_fields(o, v); }); }, c);
  return o.text;
}

std::string debug_text(const Identity& id) {
  Out o;
  o.put(id);
  return o.text;
}

std::string debug_text(const ConnectionProfile& p) {
  Out o;
  o.put(p);
  return o.text;
}

// Prints the bits as given, whereas the SimControl text masks them with kAll first.
std::string debug_text(FaultSet f) { return fmt::format("FaultSet({})", f.bits); }

// Hashes the certificate's DER bytes into 40 uppercase hex digits without separators, the form
// normalize_thumbprint gives for a colon-separated or lowercase thumbprint.
std::string sha1_thumbprint(std::span<const std::uint8_t> der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  std::string out;
  out.reserve(40);
  // The width of two keeps leading zeros, so byte 0x0a becomes "0A" and the length stays at 40.
  for (unsigned char b : digest) out += fmt::format("{:02X}", b);
  return out;
}

// Returns the 32 raw digest bytes, not hex text as sha1_thumbprint does.
std::vector<std::uint8_t> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

// Brings a thumbprint to the spelling of sha1_thumbprint so the two can be compared: "ab:0c"
// becomes "AB0C". It does not validate; spaces and non-hex characters stay in the result, and
// empty input gives an empty string.
std::string normalize_thumbprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace opc_engine
