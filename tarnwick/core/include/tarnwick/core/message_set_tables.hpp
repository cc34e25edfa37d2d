#pragma once
// The two message sets in their variant order: X(Variant, Type, DefaultBinary id).

// 40 responses; ServiceFault is the last variant.
#define TARNWICK_RESPONSE_MESSAGES(X)                                        \
  X(OpenSecureChannel, OpenSecureChannelResponse, 449)                      \
  X(CloseSecureChannel, CloseSecureChannelResponse, 455)                    \
  X(GetEndpoints, GetEndpointsResponse, 431)                                \
  X(FindServers, FindServersResponse, 425)                                  \
  X(FindServersOnNetwork, FindServersOnNetworkResponse, 12209)              \
  X(RegisterServer, RegisterServerResponse, 440)                            \
  X(RegisterServer2, RegisterServer2Response, 12212)                        \
  X(CreateSession, CreateSessionResponse, 464)                              \
  X(CloseSession, CloseSessionResponse, 476)                                \
  X(Cancel, CancelResponse, 482)                                            \
  X(ActivateSession, ActivateSessionResponse, 470)                          \
  X(AddNodes, AddNodesResponse, 491)                                        \
  X(AddReferences, AddReferencesResponse, 497)                              \
  X(DeleteNodes, DeleteNodesResponse, 503)                                  \
  X(DeleteReferences, DeleteReferencesResponse, 509)                        \
  X(CreateMonitoredItems, CreateMonitoredItemsResponse, 754)                \
  X(ModifyMonitoredItems, ModifyMonitoredItemsResponse, 766)                \
  X(DeleteMonitoredItems, DeleteMonitoredItemsResponse, 784)                \
  X(SetMonitoringMode, SetMonitoringModeResponse, 772)                      \
  X(SetTriggering, SetTriggeringResponse, 778)                              \
  X(CreateSubscription, CreateSubscriptionResponse, 790)                    \
  X(ModifySubscription, ModifySubscriptionResponse, 796)                    \
  X(DeleteSubscriptions, DeleteSubscriptionsResponse, 850)                  \
  X(TransferSubscriptions, TransferSubscriptionsResponse, 844)              \
  X(SetPublishingMode, SetPublishingModeResponse, 802)                      \
  X(QueryFirst, QueryFirstResponse, 618)                                    \
  X(QueryNext, QueryNextResponse, 624)                                      \
  X(Browse, BrowseResponse, 530)                                            \
  X(BrowseNext, BrowseNextResponse, 536)                                    \
  X(Publish, PublishResponse, 829)                                          \
  X(Republish, RepublishResponse, 835)                                      \
  X(TranslateBrowsePathsToNodeIds, TranslateBrowsePathsToNodeIdsResponse, 557) \
  X(RegisterNodes, RegisterNodesResponse, 563)                              \
  X(UnregisterNodes, UnregisterNodesResponse, 569)                          \
  X(Read, ReadResponse, 634)                                                \
  X(HistoryRead, HistoryReadResponse, 667)                                  \
  X(Write, WriteResponse, 676)                                              \
  X(HistoryUpdate, HistoryUpdateResponse, 703)                              \
  X(Call, CallResponse, 715)                                                \
  X(ServiceFault, ServiceFault, 397)

// 39 requests.
#define TARNWICK_REQUEST_MESSAGES(X)                                         \
  X(OpenSecureChannel, OpenSecureChannelRequest, 446)                       \
  X(CloseSecureChannel, CloseSecureChannelRequest, 452)                     \
  X(GetEndpoints, GetEndpointsRequest, 428)                                 \
  X(FindServers, FindServersRequest, 422)                                   \
  X(FindServersOnNetwork, FindServersOnNetworkRequest, 12208)               \
  X(RegisterServer, RegisterServerRequest, 437)                             \
  X(RegisterServer2, RegisterServer2Request, 12211)                         \
  X(CreateSession, CreateSessionRequest, 461)                               \
  X(CloseSession, CloseSessionRequest, 473)                                 \
  X(Cancel, CancelRequest, 479)                                             \
  X(ActivateSession, ActivateSessionRequest, 467)                           \
  X(AddNodes, AddNodesRequest, 488)                                         \
  X(AddReferences, AddReferencesRequest, 494)                               \
  X(DeleteNodes, DeleteNodesRequest, 500)                                   \
  X(DeleteReferences, DeleteReferencesRequest, 506)                         \
  X(CreateMonitoredItems, CreateMonitoredItemsRequest, 751)                 \
  X(ModifyMonitoredItems, ModifyMonitoredItemsRequest, 763)                 \
  X(DeleteMonitoredItems, DeleteMonitoredItemsRequest, 781)                 \
  X(SetMonitoringMode, SetMonitoringModeRequest, 769)                       \
  X(SetTriggering, SetTriggeringRequest, 775)                               \
  X(CreateSubscription, CreateSubscriptionRequest, 787)                     \
  X(ModifySubscription, ModifySubscriptionRequest, 793)                     \
  X(DeleteSubscriptions, DeleteSubscriptionsRequest, 847)                   \
  X(TransferSubscriptions, TransferSubscriptionsRequest, 841)               \
  X(SetPublishingMode, SetPublishingModeRequest, 799)                       \
  X(QueryFirst, QueryFirstRequest, 615)                                     \
  X(QueryNext, QueryNextRequest, 621)                                       \
  X(Browse, BrowseRequest, 527)                                             \
  X(BrowseNext, BrowseNextRequest, 533)                                     \
  X(Publish, PublishRequest, 826)                                           \
  X(Republish, RepublishRequest, 832)                                       \
  X(TranslateBrowsePathsToNodeIds, TranslateBrowsePathsToNodeIdsRequest, 554) \
  X(RegisterNodes, RegisterNodesRequest, 560)                               \
  X(UnregisterNodes, UnregisterNodesRequest, 566)                           \
  X(Read, ReadRequest, 631)                                                 \
  X(HistoryRead, HistoryReadRequest, 664)                                   \
  X(Write, WriteRequest, 673)                                               \
  X(HistoryUpdate, HistoryUpdateRequest, 700)                               \
  X(Call, CallRequest, 712)
