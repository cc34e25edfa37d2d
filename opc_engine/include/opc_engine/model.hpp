/*
 * Gives the vocabulary a caller uses to drive the engine thread. A request is filled in as one of
 * the structs in cmd, wrapped in the Command variant and handed over with EngineHandle::send. The
 * ids inside tie it to a connection, a subscription, an item or a single request, and command_conn
 * and command_request get two of them back without the caller having to know the kind. The types
 * are plain data with defaults and check nothing themselves, so a profile or command can hold
 * values a server will refuse.
 */
#pragma once
// What the GUI sends the engine: identifiers, connection profiles and the
// Command variants. Values travel in the formats library's value model.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"

namespace opc_engine::sim {
// Declared only, since a shared_ptr can be held and copied without the full type. It is a
// different type from opc_engine::SimControl below, which wraps it.
class SimControl;
}  // namespace opc_engine::sim

namespace opc_engine {

using opc_core::DataValue;
using opc_core::DateTime;
using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::NodeId;
using opc_core::StatusCode;

// Identifiers are chosen by the GUI; the engine never allocates them.
template <class Tag, class T>
struct Id {
  // Tag appears in no field; it only makes the types distinct, so a SubId cannot be passed where a
  // ConnId is due although both hold 32 bits. Zero is merely the default here and is not marked as
  // "no id".
  T value = 0;
  friend bool operator==(const Id&, const Id&) = default;
  // The ordering lets ids be keys of std::map, as in the per-subscription counts of ConditionList.
  friend auto operator<=>(const Id&, const Id&) = default;
};
struct ConnTag {};
struct RequestTag {};
struct SubTag {};
struct ItemTag {};
using ConnId = Id<ConnTag, std::uint32_t>;
using RequestId = Id<RequestTag, std::uint64_t>;
using SubId = Id<SubTag, std::uint32_t>;
using ItemHandle = Id<ItemTag, std::uint32_t>;

std::string display(ConnId id);  // "conn-3"
std::string display(SubId id);   // "sub-2"
std::string debug_text(ConnId id);
std::string debug_text(RequestId id);
std::string debug_text(SubId id);
std::string debug_text(ItemHandle id);

// Only the first value is written out and the rest count up from it, so Value is 13 and
// AccessLevelEx 27, the attribute numbers of OPC UA. An entry inserted or moved would shift those
// after it.
enum class AttributeId : std::uint8_t {
  NodeId = 1, NodeClass, BrowseName, DisplayName, Description, WriteMask, UserWriteMask, IsAbstract,
  Symmetric, InverseName, ContainsNoLoops, EventNotifier, Value, DataType, ValueRank, ArrayDimensions,
  AccessLevel, UserAccessLevel, MinimumSamplingInterval, Historizing, Executable, UserExecutable,
  DataTypeDefinition, RolePermissions, UserRolePermissions, AccessRestrictions, AccessLevelEx
};
std::string_view attribute_name(AttributeId id);

// The numbers do not rank the policies by strength, so they must not be compared with less or
// greater.
enum class SecurityPolicyChoice : std::uint8_t {
  None = 0, Basic256Sha256 = 1, Basic128Rsa15 = 2, Basic256 = 3, Aes128Sha256RsaOaep = 4, Aes256Sha256RsaPss = 5
};
// Each number is one below that of the OPC UA MessageSecurityMode, where 0 is Invalid and None is
// 1; a plain cast to the protocol's value would be wrong.
enum class SecurityModeChoice : std::uint8_t { None = 0, Sign = 1, SignAndEncrypt = 2 };
std::string_view choice_name(SecurityPolicyChoice p);  // debug name, e.g. "Aes128Sha256RsaOaep"
std::string_view choice_name(SecurityModeChoice m);
// The name in messages ("Aes128_Sha256_RsaOaep") and the policy URI.
std::string_view policy_message_name(SecurityPolicyChoice p);
std::string_view policy_uri(SecurityPolicyChoice p);
// The choice of a policy URI; nullopt for a URI this engine does not speak.
std::optional<SecurityPolicyChoice> policy_from_uri(std::string_view uri);

namespace identity {
// First alternative of Identity, so a profile that sets no identity is anonymous.
struct Anonymous {
  friend bool operator==(const Anonymous&, const Anonymous&) = default;
};
struct UserName {
  std::string user;
  std::string password;
  friend bool operator==(const UserName&, const UserName&) = default;
};
// Holds paths, not contents: two equal values name the same files, whatever is in them by now.
struct Certificate {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  // nullopt means no passphrase was given, which is distinct from one given as empty text.
  std::optional<std::string> passphrase;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};
}  // namespace identity
using Identity = std::variant<identity::Anonymous, identity::UserName, identity::Certificate>;

struct AdvancedSettings {
  std::uint32_t session_timeout_ms = 60000;
  std::uint32_t request_timeout_ms = 60000;
  std::uint32_t publishing_ms = 1000;
  // Counted in publishing intervals: with 1000 ms and 10, a quiet subscription sends a keep-alive
  // about every 10 s, if the server grants both values.
  std::uint32_t keep_alive_count = 10;
  // Also in publishing intervals, here about 100 s. OPC UA wants at least three times the
  // keep-alive count, so raising that one past 33 calls for a higher value here.
  std::uint32_t lifetime_count = 100;
  std::vector<std::string> locale_ids;
  // 16 MiB, in bytes.
  std::uint32_t max_message_size = 16777216;
  std::uint32_t channel_lifetime_ms = 60000;
  std::uint32_t reconnect_initial_ms = 1000;
  std::uint32_t reconnect_max_ms = 30000;
  friend bool operator==(const AdvancedSettings&, const AdvancedSettings&) = default;
};

// Has no equality operator, unlike its identity and advanced settings, so profiles have to be
// compared field by field.
struct ConnectionProfile {
  std::string name;
  std::string endpoint_url;
  SecurityPolicyChoice policy = SecurityPolicyChoice::None;
  SecurityModeChoice mode = SecurityModeChoice::None;
  Identity identity;
  bool keep_typed_host = false;
  AdvancedSettings advanced;
};

struct ItemRequest {
  // Must be unique within the subscription: SubscriptionRecord indexes its items by handle, and of
  // two items with the same one find_item would reach only the later.
  ItemHandle handle;
  NodeId node;
  std::optional<std::string> display_name;
  // In OPC UA 0 asks for the fastest sampling the server can do, not for none.
  double sampling_ms = 0;
  std::uint32_t queue_size = 1;
};
// An empty field asks for no change of that setting, so one can be sent without restating the
// other.
struct ItemChange {
  ItemHandle handle;
  std::optional<double> sampling_ms;
  std::optional<std::uint32_t> queue_size;
};
enum class Aggregate : std::uint8_t { Average, Minimum, Maximum, Interpolative, Count, TimeAverage };
struct RawDetails {
  DateTime start, end;
  std::uint32_t max_values = 0;
  bool return_bounds = false;
};
struct ProcessedDetails {
  DateTime start, end;
  double interval_ms = 0;
  Aggregate aggregate = Aggregate::Average;
};
using HistoryDetails = std::variant<RawDetails, ProcessedDetails>;
// Carries the details along with the point because OPC UA has the client repeat the request's
// details when it continues a read.
struct HistoryCursor {
  NodeId node;
  HistoryDetails details;
  // Stands for state the server holds, which is why a cursor is either read on with
  // HistoryReadNext or given up with HistoryRelease.
  opc_core::Bytes continuation_point;
};
enum class EventField : std::uint8_t {
  EventId, EventType, SourceNode, SourceName, Time, ReceiveTime, Message, Severity, ConditionId, ConditionName,
  Retain, EnabledState, ActiveState, AckedState, ConfirmedState, Comment, ClientUserId, InputNode, HighLimit
};
// A server returns an event's values in the order of the fields asked for, without names, so that
// order is needed to read them.
struct EventFilter {
  std::vector<EventField> fields;
  std::vector<NodeId> of_types;
};
enum class SimFault : std::uint8_t {
  SensorFailure, FrozenTimestamps, ReviseSampling, LosePublishResponse, ShortTokenLifetime, ExpiredCertificate,
  RejectClientCertificates
};
// Sixteen bits have room for the seven faults of SimFault at one bit each.
struct FaultSet {
  std::uint16_t bits = 0;
};
// The bench simulator's handle; the simulator owns its inner workings.
struct SimControl {
  std::string url;
  // Copies share the one simulator state, and a copy travelling in a command keeps it alive.
  std::shared_ptr<sim::SimControl> state;
};

namespace cmd {
struct Connect { ConnId conn; ConnectionProfile profile; };
struct TestConnect { ConnId conn; ConnectionProfile profile; };
struct PersistTestTrust { std::string thumbprint_sha1; };
struct Disconnect { ConnId conn; };
struct Browse { ConnId conn; RequestId request; NodeId node; };
struct Read { ConnId conn; RequestId request; std::vector<NodeId> nodes; std::vector<AttributeId> attributes; };
struct BrowseReferences { ConnId conn; RequestId request; NodeId node; };
struct CreateSubscription {
  ConnId conn; SubId sub; std::optional<double> publishing_ms; std::vector<ItemRequest> items;
  std::optional<std::uint32_t> keep_alive_count; std::optional<std::uint32_t> lifetime_count;
};
struct AddItems { ConnId conn; SubId sub; std::vector<ItemRequest> items; };
struct RemoveItems { ConnId conn; SubId sub; std::vector<ItemHandle> items; };
struct ModifyItems { ConnId conn; SubId sub; std::vector<ItemChange> items; };
struct ModifySubscription { ConnId conn; SubId sub; double publishing_ms = 0; };
struct SetPublishing { ConnId conn; SubId sub; bool enabled = true; };
// An index_range is OPC UA range text counted from 0 with both ends included: "1:3" covers three
// elements. Without one the write is for the whole value.
struct Write {
  ConnId conn; RequestId request; NodeId node; EngineValue value; std::optional<std::string> index_range;
  bool read_back = false;
};
// The protocol matches inputs to the method's arguments by position, so their order counts.
struct Call { ConnId conn; RequestId request; NodeId object; NodeId method; std::vector<EngineValue> inputs; };
struct ReadMethodArguments { ConnId conn; RequestId request; NodeId method; };
struct HistoryReadRaw {
  ConnId conn; RequestId request; NodeId node; DateTime start; DateTime end; std::uint32_t max_values = 0;
  bool return_bounds = false;
};
struct HistoryReadProcessed {
  ConnId conn; RequestId request; NodeId node; DateTime start; DateTime end; double interval_ms = 0;
  Aggregate aggregate = Aggregate::Average;
};
struct HistoryReadNext { ConnId conn; RequestId request; HistoryCursor cursor; };
struct HistoryRelease { ConnId conn; RequestId request; HistoryCursor cursor; };
// Names a URL and no connection, so it can be asked before any connection exists.
struct GetEndpoints { RequestId request; std::string url; };
struct TrustCertificate { ConnId conn; bool permanent = false; };
struct RejectCertificate { ConnId conn; };
struct ForgetRejected { std::string thumbprint_sha1; };
struct RenewOwnCertificate {};
struct CreateEventSubscription { ConnId conn; SubId sub; NodeId notifier; double publishing_ms = 0; EventFilter filter; };
struct ConditionRefresh { ConnId conn; RequestId request; SubId sub; };
// The event_id picks out one reported state of the condition, so it should come from the
// condition's latest event; a server may refuse one it no longer knows.
struct Acknowledge { ConnId conn; RequestId request; NodeId condition; opc_core::Bytes event_id; std::string comment; };
struct Confirm { ConnId conn; RequestId request; NodeId condition; opc_core::Bytes event_id; std::string comment; };
struct SetSimFault { SimFault fault = SimFault::SensorFailure; bool enabled = false; };
struct AttachSimulator { SimControl control; };
struct StartRecording {
  ConnId conn; std::filesystem::path root; std::string name; std::string server;
  std::vector<std::pair<NodeId, std::string>> units;
};
struct StopRecording { ConnId conn; };
// Units learnt while the connection's recording runs, for its items that have none yet.
struct RecordingUnits { ConnId conn; std::vector<std::pair<NodeId, std::string>> units; };
// The node's browse path from the Objects folder, learnt by following its parents up.
struct FindBrowsePath { ConnId conn; RequestId request; NodeId node; };
// The window shows the connection no more: its record goes, closed first if it is still open.
struct ForgetConnection { ConnId conn; };
}  // namespace cmd

// The discriminant is the position in this list.
using Command = std::variant<
    cmd::Connect, cmd::TestConnect, cmd::PersistTestTrust, cmd::Disconnect, cmd::Browse, cmd::Read,
    cmd::BrowseReferences, cmd::CreateSubscription, cmd::AddItems, cmd::RemoveItems, cmd::ModifyItems,
    cmd::ModifySubscription, cmd::SetPublishing, cmd::Write, cmd::Call, cmd::ReadMethodArguments,
    cmd::HistoryReadRaw, cmd::HistoryReadProcessed, cmd::HistoryReadNext, cmd::HistoryRelease, cmd::GetEndpoints,
    cmd::TrustCertificate, cmd::RejectCertificate, cmd::ForgetRejected, cmd::RenewOwnCertificate,
    cmd::CreateEventSubscription, cmd::ConditionRefresh, cmd::Acknowledge, cmd::Confirm, cmd::SetSimFault,
    cmd::AttachSimulator, cmd::StartRecording, cmd::StopRecording, cmd::FindBrowsePath, cmd::RecordingUnits,
    cmd::ForgetConnection>;

// A table of names by variant index must follow the list in Command, not the order of the structs,
// where RecordingUnits and FindBrowsePath stand the other way round.
std::string_view command_name(const Command& c);
// The connection a command names, if any.
std::optional<ConnId> command_conn(const Command& c);
// The request id of the fourteen kinds that carry one.
std::optional<RequestId> command_request(const Command& c);

// One-line debug text; secrets print as "*****".
std::string debug_text(const Command& c);
std::string debug_text(const Identity& id);
std::string debug_text(const ConnectionProfile& p);
std::string debug_text(FaultSet f);

// SHA-1 of the DER bytes as 40 upper-case hexadecimal digits.
std::string sha1_thumbprint(std::span<const std::uint8_t> der);
// SHA-256 of the bytes, 32 bytes.
std::vector<std::uint8_t> sha256_digest(std::span<const std::uint8_t> bytes);
// Colons removed and a-z upper-cased.
std::string normalize_thumbprint(std::string_view text);

}  // namespace opc_engine

// Lets ids be keys of unordered containers, such as the ItemHandle index of SubscriptionRecord;
// one partial specialization serves every tag.
template <class Tag, class T>
struct std::hash<opc_engine::Id<Tag, T>> {
  // Hashes the value alone, which agrees with equality. ConnId 3 and SubId 3 get the same hash,
  // but as different types they cannot meet in one container keyed by id.
  std::size_t operator()(const opc_engine::Id<Tag, T>& id) const noexcept { return std::hash<T>{}(id.value); }
};
