#pragma once
// The two message sets in their variant order: X(Variant, Type, DefaultBinary id, snake-case name).

// 40 responses; ServiceFault is the last variant.
#define TARNWICK_RESPONSE_MESSAGES(X)                                        \
  X(OpenSecureChannel, OpenSecureChannelResponse, 449, open_secure_channel)                      \
  X(CloseSecureChannel, CloseSecureChannelResponse, 455, close_secure_channel)                    \
  X(GetEndpoints, GetEndpointsResponse, 431, get_endpoints)                                \
  X(FindServers, FindServersResponse, 425, find_servers)                                  \
  X(FindServersOnNetwork, FindServersOnNetworkResponse, 12209, find_servers_on_network)              \
  X(RegisterServer, RegisterServerResponse, 440, register_server)                            \
  X(RegisterServer2, RegisterServer2Response, 12212, register_server2)                        \
  X(CreateSession, CreateSessionResponse, 464, create_session)                              \
  X(CloseSession, CloseSessionResponse, 476, close_session)                                \
  X(Cancel, CancelResponse, 482, cancel)                                            \
  X(ActivateSession, ActivateSessionResponse, 470, activate_session)                          \
  X(AddNodes, AddNodesResponse, 491, add_nodes)                                        \
  X(AddReferences, AddReferencesResponse, 497, add_references)                              \
  X(DeleteNodes, DeleteNodesResponse, 503, delete_nodes)                                  \
  X(DeleteReferences, DeleteReferencesResponse, 509, delete_references)                        \
  X(CreateMonitoredItems, CreateMonitoredItemsResponse, 754, create_monitored_items)                \
  X(ModifyMonitoredItems, ModifyMonitoredItemsResponse, 766, modify_monitored_items)                \
  X(DeleteMonitoredItems, DeleteMonitoredItemsResponse, 784, delete_monitored_items)                \
  X(SetMonitoringMode, SetMonitoringModeResponse, 772, set_monitoring_mode)                      \
  X(SetTriggering, SetTriggeringResponse, 778, set_triggering)                              \
  X(CreateSubscription, CreateSubscriptionResponse, 790, create_subscription)                    \
  X(ModifySubscription, ModifySubscriptionResponse, 796, modify_subscription)                    \
  X(DeleteSubscriptions, DeleteSubscriptionsResponse, 850, delete_subscriptions)                  \
  X(TransferSubscriptions, TransferSubscriptionsResponse, 844, transfer_subscriptions)              \
  X(SetPublishingMode, SetPublishingModeResponse, 802, set_publishing_mode)                      \
  X(QueryFirst, QueryFirstResponse, 618, query_first)                                    \
  X(QueryNext, QueryNextResponse, 624, query_next)                                      \
  X(Browse, BrowseResponse, 530, browse)                                            \
  X(BrowseNext, BrowseNextResponse, 536, browse_next)                                    \
  X(Publish, PublishResponse, 829, publish)                                          \
  X(Republish, RepublishResponse, 835, republish)                                      \
  X(TranslateBrowsePathsToNodeIds, TranslateBrowsePathsToNodeIdsResponse, 557, translate_browse_paths) \
  X(RegisterNodes, RegisterNodesResponse, 563, register_nodes)                              \
  X(UnregisterNodes, UnregisterNodesResponse, 569, unregister_nodes)                          \
  X(Read, ReadResponse, 634, read)                                                \
  X(HistoryRead, HistoryReadResponse, 667, history_read)                                  \
  X(Write, WriteResponse, 676, write)                                              \
  X(HistoryUpdate, HistoryUpdateResponse, 703, history_update)                              \
  X(Call, CallResponse, 715, call)                                                \
  X(ServiceFault, ServiceFault, 397, service_fault)

// 39 requests.
#define TARNWICK_REQUEST_MESSAGES(X)                                         \
  X(OpenSecureChannel, OpenSecureChannelRequest, 446, open_secure_channel)                       \
  X(CloseSecureChannel, CloseSecureChannelRequest, 452, close_secure_channel)                     \
  X(GetEndpoints, GetEndpointsRequest, 428, get_endpoints)                                 \
  X(FindServers, FindServersRequest, 422, find_servers)                                   \
  X(FindServersOnNetwork, FindServersOnNetworkRequest, 12208, find_servers_on_network)               \
  X(RegisterServer, RegisterServerRequest, 437, register_server)                             \
  X(RegisterServer2, RegisterServer2Request, 12211, register_server2)                         \
  X(CreateSession, CreateSessionRequest, 461, create_session)                               \
  X(CloseSession, CloseSessionRequest, 473, close_session)                                 \
  X(Cancel, CancelRequest, 479, cancel)                                             \
  X(ActivateSession, ActivateSessionRequest, 467, activate_session)                           \
  X(AddNodes, AddNodesRequest, 488, add_nodes)                                         \
  X(AddReferences, AddReferencesRequest, 494, add_references)                               \
  X(DeleteNodes, DeleteNodesRequest, 500, delete_nodes)                                   \
  X(DeleteReferences, DeleteReferencesRequest, 506, delete_references)                         \
  X(CreateMonitoredItems, CreateMonitoredItemsRequest, 751, create_monitored_items)                 \
  X(ModifyMonitoredItems, ModifyMonitoredItemsRequest, 763, modify_monitored_items)                 \
  X(DeleteMonitoredItems, DeleteMonitoredItemsRequest, 781, delete_monitored_items)                 \
  X(SetMonitoringMode, SetMonitoringModeRequest, 769, set_monitoring_mode)                       \
  X(SetTriggering, SetTriggeringRequest, 775, set_triggering)                               \
  X(CreateSubscription, CreateSubscriptionRequest, 787, create_subscription)                     \
  X(ModifySubscription, ModifySubscriptionRequest, 793, modify_subscription)                     \
  X(DeleteSubscriptions, DeleteSubscriptionsRequest, 847, delete_subscriptions)                   \
  X(TransferSubscriptions, TransferSubscriptionsRequest, 841, transfer_subscriptions)               \
  X(SetPublishingMode, SetPublishingModeRequest, 799, set_publishing_mode)                       \
  X(QueryFirst, QueryFirstRequest, 615, query_first)                                     \
  X(QueryNext, QueryNextRequest, 621, query_next)                                       \
  X(Browse, BrowseRequest, 527, browse)                                             \
  X(BrowseNext, BrowseNextRequest, 533, browse_next)                                     \
  X(Publish, PublishRequest, 826, publish)                                           \
  X(Republish, RepublishRequest, 832, republish)                                       \
  X(TranslateBrowsePathsToNodeIds, TranslateBrowsePathsToNodeIdsRequest, 554, translate_browse_paths) \
  X(RegisterNodes, RegisterNodesRequest, 560, register_nodes)                               \
  X(UnregisterNodes, UnregisterNodesRequest, 566, unregister_nodes)                           \
  X(Read, ReadRequest, 631, read)                                                 \
  X(HistoryRead, HistoryReadRequest, 664, history_read)                                   \
  X(Write, WriteRequest, 673, write)                                               \
  X(HistoryUpdate, HistoryUpdateRequest, 700, history_update)                               \
  X(Call, CallRequest, 712, call)
