#pragma once
// The server's one configuration record with its defaults, the endpoint and
// account records it holds, and the check that every build runs first.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/crypto/x509.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_server {

using tarnwick_crypto::SecurityPolicy;
using tarnwick_types::MessageSecurityMode;

// The reserved user token id that admits anonymous logins.
inline constexpr std::string_view kAnonymousTokenId = "ANONYMOUS";
// What a request takes in memory once decoded, per byte of it, by default: values as objects
// take several times their bytes on the wire. Where decoding is not bounded (a ratio of 0), the
// account of a connection's running requests still reckons with this.
inline constexpr std::uint64_t kDecodedSizeRatio = 8;

struct SubscriptionLimits {
  std::uint64_t max_subscriptions_per_session = 10;
  std::uint64_t max_pending_publish_requests = 20;
  std::uint64_t max_publish_requests_per_subscription = 4;
  double min_sampling_interval_ms = 100.0;
  double min_publishing_interval_ms = 100.0;
  std::uint64_t max_monitored_items_per_sub = 1000;
  std::uint64_t max_monitored_item_queue_size = 10;
  // The queue an event item may ask for. Events come in bursts (a ConditionRefresh replays every
  // retained condition between its start and end) and none of them stands for the one before, as
  // a newer value does: a queue of data values' size cuts a burst short. What the queues hold is
  // weighed in the notification account below, which bounds them together.
  std::uint64_t max_event_queue_size = 1000;
  std::uint64_t max_notifications_per_publish = 0;
  std::uint64_t max_queued_notifications = 20;
  std::uint32_t max_keep_alive_count = 30000;
  std::uint32_t default_keep_alive_count = 10;
  std::uint32_t max_lifetime_count = 90000;
  // A subscription whose client has gone lives at most this long: the publishing interval and
  // the lifetime (interval x lifetime count) are revised down to these, milliseconds.
  double max_publishing_interval_ms = 600000.0;
  std::uint64_t max_subscription_lifetime_ms = 3600000;
  // Bounds across sessions, so sessions that come and go cannot pile up subscriptions and items.
  std::uint64_t max_monitored_items_per_session = 10000;
  std::uint64_t max_subscriptions = 200;
  // Every item costs the one server thread a share of each sampling and publishing pass, so the
  // total stays where a Read still gets its turn within a few milliseconds; anonymous sessions,
  // which anybody may open, together hold at most a part of it. One peer address, over all its
  // sessions, takes at most that part less one anonymous session's bound (never less than the
  // bound), so another host always finds its first items free; past the bounds items are refused
  // (BadTooManyMonitoredItems), and no session is closed and no item taken to make room. Once
  // another address is refused, no address grows past its own part of the share (the share over
  // the addresses that want items, never less than one anonymous session's bound), and what
  // holders free goes to the refused one first.
  std::uint64_t max_monitored_items = 10000;
  std::uint64_t max_anonymous_monitored_items = 5000;
  // One anonymous session's part of that share (0: no bound beyond the share).
  std::uint64_t max_monitored_items_per_anonymous_session = 1000;
  // Subscriptions whose session has ended and that wait for another session to take them: past
  // this many the ones left longest ago end, so abandoned sessions cannot hold the whole quota.
  std::uint64_t max_orphaned_subscriptions = 50;
  // Select clauses of one event filter (0: no limit). Every event an item passes carries one field
  // per clause, so the clauses, not the bytes they took in the request, set what it costs.
  std::uint64_t max_event_filter_select_clauses = 1000;
  // What the sent messages one session keeps for Republish may cost together, bytes (0: no bound
  // beyond their number). A message of wide events weighs many times its encoded size in memory,
  // so the number of messages alone bounds nothing; this keeps a few full messages of any kind,
  // and the newest whatever it weighs.
  std::uint64_t max_retransmission_bytes = 16 * 1024 * 1024;
  // What the notifications one session's subscriptions hold may weigh together, bytes (0: no
  // bound beyond the counts): what its items have queued and the messages that wait for Publish
  // requests. The counts alone multiply past any machine (items x queue size x clauses, cycles x
  // messages); past this the oldest waiting cycle goes, then what the item taking memory holds,
  // and the client is told with overflow notices. It holds a whole refresh of a thousand wide
  // event items.
  std::uint64_t max_session_notification_bytes = 128 * 1024 * 1024;
  // What the notifications of all sessions together may weigh, bytes (0: no bound beyond each
  // session's): what their items have queued, the messages that wait for Publish requests and
  // those kept for Republish. A session's own bound multiplies by the sessions a peer opens; this
  // one does not. Any peer address may fill all of it; when it is full, the address holding the
  // most sheds its oldest notifications (kept messages first, then the oldest waiting cycle, then
  // what its items hold, the client told) while it holds more than the address that needs room.
  // Only when none holds more does the session taking more give up its own, as past its own bound.
  std::uint64_t max_notification_bytes = 256 * 1024 * 1024;
};

struct OperationalLimits {
  std::uint64_t max_nodes_per_translate_browse_paths_to_node_ids = 100;
  std::uint64_t max_nodes_per_read = 10000;
  std::uint64_t max_nodes_per_write = 10000;
  std::uint64_t max_nodes_per_method_call = 100;
  std::uint64_t max_nodes_per_browse = 1000;
  std::uint64_t max_nodes_per_register_nodes = 1000;
  std::uint64_t max_monitored_items_per_call = 1000;
  std::uint64_t max_nodes_per_history_read_data = 100;
  std::uint64_t max_nodes_per_history_read_events = 100;
  std::uint64_t max_nodes_per_history_update = 100;
  std::uint64_t max_references_per_browse_node = 1000;
  std::uint64_t max_node_descs_per_query = 100;
  std::uint64_t max_data_sets_query_return = 1000;
  std::uint64_t max_references_query_return = 100;
  std::uint64_t max_nodes_per_node_management = 1000;
  std::uint64_t max_references_per_references_management = 1000;
  std::uint64_t max_subscriptions_per_call = 10;
};

// What the Server object's HistoryServerCapabilities claim. Nothing is claimed by default: a
// server that answers history sets the flags it serves and the aggregates it computes.
struct HistoryCapabilities {
  bool access_history_data = false;
  bool insert_data = false;
  bool replace_data = false;
  bool update_data = false;
  bool delete_raw = false;
  bool delete_at_time = false;
  bool access_history_events = false;
  bool insert_annotation = false;
  bool insert_event = false;
  bool replace_event = false;
  bool update_event = false;
  bool delete_event = false;
  bool server_timestamp_supported = false;
  // Most values (events) one node answers in one history read; 0 means no stated limit.
  std::uint32_t max_return_data_values = 0;
  std::uint32_t max_return_event_values = 0;
  // The AggregateFunction objects of namespace 0 listed under AggregateFunctions.
  std::vector<tarnwick_types::NodeId> aggregate_functions;
};

struct ServerEndpoint {
  std::string path;
  std::string security_policy;
  std::string security_mode;
  std::uint8_t security_level = 0;
  std::optional<std::string> password_security_policy;
  std::set<std::string> user_token_ids;

  // The policy a user-name password is to be encrypted under: the configured
  // password policy, else the endpoint's own.
  SecurityPolicy password_policy() const;
  SecurityPolicy policy() const { return SecurityPolicy::from_text(security_policy); }
  MessageSecurityMode mode() const;
  bool admits_anonymous() const { return user_token_ids.contains(std::string(kAnonymousTokenId)); }
  std::string debug_text() const;
};

struct ServerUserToken {
  std::string user;
  std::optional<std::string> pass;
  std::optional<std::filesystem::path> x509;
  std::optional<tarnwick_crypto::Thumbprint> thumbprint;
  bool user_token_flag = false;
};

// "pki" inside the current working folder.
std::filesystem::path default_server_pki_dir();

struct ServerConfig {
  std::string application_name;
  std::string application_uri;
  std::string product_uri;
  std::filesystem::path pki_dir = default_server_pki_dir();
  std::string host = "127.0.0.1";
  std::uint32_t hello_timeout = 5;  // seconds
  std::uint16_t port = 4855;
  std::vector<std::string> locale_ids{"en"};
  std::vector<std::string> discovery_urls;
  std::optional<std::filesystem::path> certificate_path;
  std::optional<std::filesystem::path> private_key_path;
  std::optional<std::string> default_endpoint;
  // The MaxArrayLength the server publishes. Requests decode with decoding_array_limit().
  std::uint64_t max_array_length = 1000;
  std::uint64_t max_string_length = 65535;
  std::uint64_t max_byte_string_length = 65535;
  // The largest message, and its chunks, the server's Acknowledge says it takes: the bound of the
  // requests it accepts (and of their decoding), and of its answers too, since some clients hold
  // the server to its own announcement. What a large request costs once decoded is bounded by
  // max_decoded_size_ratio, so these may be generous: at their defaults every answer
  // max_send_message_size allows fits, in chunks as small as a client may ask for (8,192 bytes).
  std::uint64_t max_message_size = 4U << 20;
  std::uint64_t max_chunk_count = 1024;
  // What one request may take in memory once decoded, per byte of the request (a request counts as
  // at least receive_buffer_size bytes, one full chunk). Values whose wire form is a byte or two
  // take a hundred in memory, so a request past this is refused (BadEncodingLimitsExceeded) before
  // more of it is made; its own operation lists are bounded by request_list_limit() instead.
  // 0: no bound.
  std::uint64_t max_decoded_size_ratio = kDecodedSizeRatio;
  // The largest answer sent, whatever the client accepts (0: what the client accepts). The
  // operation limits admit answers far larger than a request may be: a Read of MaxNodesPerRead
  // (10,000) attributes of some 400 bytes each, or a Browse of MaxNodesPerBrowse (1,000) nodes
  // with 40 references each, is about 4 MB.
  std::uint64_t max_send_message_size = 4U << 20;
  std::uint64_t send_buffer_size = 65535;
  std::uint64_t receive_buffer_size = 65535;
  SubscriptionLimits subscription_limits;
  OperationalLimits operational_limits;
  std::uint64_t max_browse_continuation_points = 5000;
  // What the browse continuation points of all sessions together may hold (bytes, about). A
  // point keeps where its node's walk goes on, some 370 bytes whatever the node's width, so the
  // default holds some 45,000 points: ordinary pagers never come near it, only sessions holding
  // thousands each. A point that does not fit is made when the session holding the most gives
  // way, its oldest points first, while it holds more than its fair part (this over the sessions
  // holding points) and, once it has given way, no less than the one asking would; else the point
  // is not made (BadNoContinuationPoints) and nobody loses one. A session within its fair part
  // keeps every point it was handed.
  std::uint64_t max_browse_continuation_point_bytes = 16U << 20;
  std::uint64_t max_history_continuation_points = 500;
  std::uint64_t max_query_continuation_points = 500;
  // The session table's places, taken by activated sessions only. Any peer address may take any
  // free place; in a full table a newcomer's first ActivateSession takes the place of a session no
  // channel uses (idle longest), else of an anonymous session of the address that holds the most
  // places, while that address still holds as many as the newcomer's once it has given one (a
  // signed-in newcomer may also take any anonymous place of its own address); a session whose
  // client reads a subscription goes last. The session that gives way is closed as CloseSession
  // closes one, its subscriptions deleted; BadTooManySessions when no place can give way, at
  // CreateSession already when none could to any newcomer of that address.
  std::uint64_t max_sessions = 20;
  // A place a newcomer took from another session still counts to the newcomer's address for this
  // long (ms) after the newcomer's session ended, however it ended: as held, when its address asks
  // for a place again, and while it does, no session whose client reads a subscription gives way
  // to that address, nor, to its signed-in newcomers, an anonymous session of its own. Leaving and
  // coming back then takes no more than keeping the session would; no shorter than
  // max_session_timeout_ms, so a newcomer back within a session's timeout is one that kept its
  // session. The latest taken_place_history_length such ended takers are remembered; while that
  // many are, no anonymous session gives way to any newcomer.
  std::uint64_t taken_place_history_ms = 60000;
  std::uint64_t taken_place_history_length = 64;
  // Sessions created and not yet activated: at most this many per secure channel and over all
  // channels, each removed after its own short timeout (ms) or when its channel closes. A
  // CreateSession that finds the pool full ends the oldest unactivated
  // session of the peer address and channel that created the most sessions never activated,
  // rather than be refused: those they hold, and those that ended within the history (ms; at
  // most its length of them, the latest).
  std::uint64_t max_unactivated_sessions_per_channel = 4;
  std::uint64_t max_unactivated_sessions = 10;
  std::uint64_t unactivated_session_timeout_ms = 5000;
  std::uint64_t unactivated_session_history_ms = 10000;
  std::uint64_t unactivated_session_history_length = 4096;
  std::map<std::string, ServerUserToken> user_tokens;
  std::map<std::string, ServerEndpoint> endpoints;
  std::uint64_t subscription_tick_interval_ms = 100;
  std::uint64_t default_publish_timeout_ms = 30000;
  std::uint64_t max_session_timeout_ms = 60000;
  std::uint64_t session_nonce_length = 32;
  std::uint64_t reverse_connect_retry_ms = 30000;
  std::uint32_t request_timeout_ms = 300000;
  std::uint32_t max_secure_channel_token_lifetime_ms = 300000;
  bool trust_client_certs = false;
  bool check_time = true;
  bool create_sample_keypair = false;
  bool diagnostics_enabled = false;
  // The Server object's ServerArray; empty: this server alone (its application URI).
  std::vector<std::string> server_array;
  // ServerCapabilities.ServerProfileArray: the profile URIs the server claims.
  std::vector<std::string> server_profile_array;
  HistoryCapabilities history_capabilities;
  // Connections served at once; one more is refused with BadTcpServerTooBusy.
  std::uint64_t max_connections = 100;
  // Answers a connection may owe at once (spawned services, parked Publish requests).
  std::uint64_t max_tasks_per_connection = 256;
  // What a connection may owe its peer, bytes (0: no bound): the answers queued that the peer has
  // not taken yet, the largest answer each of its running tasks may give with the request it
  // holds, and what its parked Publish requests keep. Past it no further request of the
  // connection is read until it owes less. A connection holds at most this, one task's request
  // and answer the size of its send limit being built, and one more answer queued beyond it.
  std::uint64_t max_unsent_answer_bytes = 1U << 20;
  // A connection that owes more than that bound and whose queued answers do not drain for this
  // long is closed, milliseconds (0: never for this). Any answer bytes the peer receives start
  // the wait again: a slow reader keeps its connection.
  std::uint64_t unsent_answer_timeout_ms = 10000;
  // A session whose answers the peer is still taking is in use, however long ago its last
  // request came, for as long as the peer has taken some of what was sent it within this long,
  // milliseconds (0: only at the moment it is seen to take some). The server sees the peer take
  // bytes only as the peer's system acknowledges them, and for a slow reader behind a small
  // receive window that comes in steps: a whole segment its system accepted, read at its pace,
  // then the next one, sent again on the retransmission timer (up to two minutes apart). Through
  // a window of 4 kB, at 1 kB/s, steps came 7 to over 30 s apart, past many a session's
  // timeout. Past this with nothing taken the answers keep nothing in use: the sessions expire on
  // their own timeouts, and the channel then counts as silent.
  std::uint64_t answer_taking_timeout_ms = 180000;
  // Simulator opt-in: a password may travel readable where the channel does not encrypt it.
  bool allow_clear_text_passwords = false;
  // Anonymous sessions read and browse; writes and method calls need a signed-in user unless
  // these open them to anonymous users too.
  bool anonymous_may_write = false;
  bool anonymous_may_call = false;
  // Bound on writing the ERR message of a connection that must end, milliseconds.
  std::uint64_t error_linger_ms = 5000;
  // Connections over max_connections that are still being told BadTcpServerTooBusy;
  // past this many, a further one is closed without the ERR message.
  std::uint64_t max_refusals_in_flight = 32;
  // Connections of one peer address that carry no activated session (since they were accepted,
  // or since their session closed). Beyond this many, young ones counted too, any of them may
  // give its place to a newcomer who finds every connection slot taken; of those that have carried
  // none for hello_timeout seconds, one more is closed with BadTcpServerTooBusy (0: no limit).
  std::uint64_t max_idle_channels_per_address = 8;
  // A channel without an activated session that has sent no request for this long is closed,
  // milliseconds (0: never for this). Silent for hello_timeout seconds, it already gives its
  // place to a newcomer when every connection slot is taken.
  std::uint64_t idle_channel_timeout_ms = 10000;

  // ---- Pages ----
  // What one answer of a service that hands out continuation points (Browse, BrowseNext,
  // HistoryRead, QueryFirst, QueryNext) may carry, bytes, however large a message the client and
  // the server take (0: as large as the message). What does not fit waits behind continuation
  // points, so each page costs the server's one thread, its heap and the connection's account
  // this much and no more; a client reading everything just asks more often. Answers that cannot
  // be paged (a Read, a Call) keep the message's bound.
  std::uint64_t max_page_bytes = 327675;

  // ---- Browse paths ----
  // TranslateBrowsePathsToNodeIds: what one request may cost the node managers together, in steps
  // (0: no bound). A node handed to a manager with an element to follow is a step, and so is every
  // stored reference the walk passes over. A path costs at most its elements times what one element
  // can reach: an element from a type that thousands of nodes reference costs a few thousand, and
  // a path of a few dozen of them stays within the default. Past it the paths still being walked
  // are answered BadQueryTooComplex; those already walked keep their targets. A step takes well
  // under a microsecond, so at the default a request holds the server's thread a few tens of
  // milliseconds at most.
  std::uint64_t max_translate_browse_path_steps = 50000;

  // The endpoint whose URL (host ignored), policy and mode match; base_url is
  // "opc.tcp://host:port".
  const ServerEndpoint* find_endpoint(std::string_view url, std::string_view base_url, SecurityPolicy policy,
                                      MessageSecurityMode mode) const;
  // Whether some endpoint offers this policy and mode.
  bool offers(SecurityPolicy policy, MessageSecurityMode mode) const;
  // The longest array a request may carry: max_array_length, raised to max_message_size (no array
  // of an accepted message holds more elements than the message has bytes; what they take in
  // memory is bounded by max_decoded_size_ratio). Without a message size, the largest operation
  // limit.
  std::uint64_t decoding_array_limit() const;
  // The longest list of its own a request may carry (its operations): one past the largest
  // operation limit, so that a list past its own limit still decodes and is answered
  // BadTooManyOperations by its service; a longer one is refused so before it is read. With an
  // operation limit of 0 (none), decoding_array_limit().
  std::uint64_t request_list_limit() const;
};

// "None", "Sign" or "SignAndEncrypt"; anything else logs and gives Invalid.
MessageSecurityMode security_mode_from_text(std::string_view text);

// Warnings are logged; the errors are returned in the order they were found.
std::vector<std::string> validate_server_config(const ServerConfig& config);

}  // namespace tarnwick_server
