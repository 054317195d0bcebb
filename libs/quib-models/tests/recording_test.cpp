// What the gRPC and WebSocket clients and HTTP sends record while they work: connection records
// through their life, the sixteen gRPC call events, WebSocket events, response records with their
// timelines, and connections or responses deleted mid-way that must stay deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/recording.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::make;
using Map = std::map<std::string, std::string>;

// The recording functions take this label, while the changes they cause are compared with kMain as
// their update source, so the drains below also check how a label turns into a source.
constexpr std::string_view kLabel = "main_0";
using test_support::kMain;

// Every test starts from one workspace with one gRPC request and one WebSocket request in it.
// Because a test's calls share the same request, they also share its history, which is what the
// pruning tests count.
class Recording : public test_support::StoreTest {
 protected:
  // The base set-up has to run first, since workspace() and seed() write to the store it prepares.
  // The members are filled with the seeded records, so their ids are the stored ones that the
  // recorders must refer to.
  void SetUp() override {
    StoreTest::SetUp();
    ws_ = workspace();
    grpc_request_ = seed(make<GrpcRequest>([&](GrpcRequest& r) {
      r.workspace_id = ws_.id;
      r.url = "localhost:50051";
    }));
    ws_request_ = seed(make<WebsocketRequest>([&](WebsocketRequest& r) { r.workspace_id = ws_.id; }));
  }

  // Creates a gRPC connection through the client's own path and then drains the change queue, so a
  // later drain holds only what the test itself did. The journal is not cleared here: the creation
  // stays there as an upsert. A failed creation is reported but does not stop the test, and an
  // empty record comes back.
  GrpcConnection call() {
    auto created = create_grpc_connection(query_manager(), grpc_request_, kLabel);
    EXPECT_TRUE(created) << created.error().message();
    changes().drain();
    return created ? *created : GrpcConnection{};
  }
  // The WebSocket counterpart of call(), with the same draining. It passes ids, where the gRPC
  // side passes the whole request, and so the new record has an empty URL until the connection is
  // marked connected.
  WebsocketConnection socket() {
    auto created = create_websocket_connection(query_manager(), ws_.id, ws_request_.id, kLabel);
    EXPECT_TRUE(created) << created.error().message();
    changes().drain();
    return created ? *created : WebsocketConnection{};
  }
  // Reads through a fresh connection, so it sees what was committed and not what a recorder holds
  // in memory. The list comes newest first, and tests that compare it with the order of sending
  // reverse it.
  std::vector<WebsocketEvent> events_of(const WebsocketConnection& c) {
    auto db = query_manager().connect().value();
    auto events = list_websocket_events(db, c.id);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<WebsocketEvent>{};
  }

  Workspace ws_;
  GrpcRequest grpc_request_;
  WebsocketRequest ws_request_;
};

TEST_F(Recording, AGrpcConnectionIsCreatedThenClosedWithItsFinalStatus) {
  const auto start = RecordingClock::now();
  const GrpcConnection created = call();
  // A new call has status -1 because 0 is a real result in gRPC (OK). A call that fails before any
  // status arrives keeps the -1, as the failure further down shows.
  EXPECT_EQ(created.status, -1);
  EXPECT_EQ(created.state, GrpcConnectionState::Initialized);
  EXPECT_EQ(created.url, "localhost:50051");
  EXPECT_TRUE(created.id.starts_with("gc_"));

  auto finished = finish_grpc_connection(query_manager(), start, 0, created.id, kLabel);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->state, GrpcConnectionState::Closed);
  EXPECT_EQ(finished->status, 0);
  EXPECT_GE(finished->elapsed, 0);

  // A cancel keeps what the stored record had besides.
  const GrpcConnection other = call();
  // The columns are set straight in the table, so the `other` held here knows neither of them. The
  // cancel gets only an id and must start from the stored row; building on an older copy would
  // wipe the error and the trailers.
  exec("UPDATE grpc_connections SET error = 'kept', trailers = '{\"t\":\"1\"}' WHERE id = '" +
       other.id + "'");
  auto cancelled = cancel_grpc_connection(query_manager(), start, other.id, kLabel);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // 1 is the gRPC code for a cancelled call. The cancel sets it itself, as no server status exists
  // for a call ended from this side.
  EXPECT_EQ(cancelled->status, 1);
  EXPECT_EQ(cancelled->error, "kept");
  EXPECT_EQ(cancelled->trailers, (Map{{"t", "1"}}));

  auto failed = fail_grpc_connection(query_manager(), start, "GRPC error: Failed to get pool",
                                     call(), kLabel);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, -1);
  EXPECT_EQ(failed->state, GrpcConnectionState::Closed);
  EXPECT_EQ(failed->error, "GRPC error: Failed to get pool");

  // An id with no row is an error and not an insert. Closing writes rely on this, so that a record
  // deleted during the call is not created anew.
  auto gone = finish_grpc_connection(query_manager(), start, 0, "gc_missing", kLabel);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ModelErrorKind::ModelNotFound);
}

TEST_F(Recording, TheFinalStatusIsTheFirstConnectionEndsOrUnavailable) {
  // Builds an event with only the two fields the final status depends on; the status is optional
  // because an event may end a connection without carrying one.
  auto event = [](GrpcEventType type, std::optional<std::int32_t> status) {
    GrpcEvent e;
    e.event_type = type;
    e.status = status;
    return e;
  };
  const auto end = GrpcEventType::ConnectionEnd;
  const auto info = GrpcEventType::Info;
  struct Case {
    std::vector<GrpcEvent> events;
    std::int32_t status;
  };
  // 14 is UNAVAILABLE, the answer when the deciding event gives no status. The first ConnectionEnd
  // decides alone: in the third case it has no status, so the result is 14 although a later end
  // says 0. In the fourth the Info's 9 is passed over, and the first end's 0 wins over the later
  // 5.
  const Case cases[] = {
      {{}, 14},
      {{event(info, 3)}, 14},
      {{event(end, std::nullopt), event(end, 0)}, 14},
      {{event(info, 9), event(end, 0), event(end, 5)}, 0},
      {{event(end, 5)}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(grpc_final_status(c.events), c.status);
}

TEST_F(Recording, TheSixteenGrpcEventsCarryTheirRows) {
  const GrpcConnection connection = call();
  GrpcEvent base;
  base.workspace_id = ws_.id;
  base.request_id = grpc_request_.id;
  base.connection_id = connection.id;
  // The base event carries the ids that every recorded event repeats, so the recording calls name
  // only what is particular to each event. Its creation time is left at the default, and the loop
  // checks that the stored event has a real one.
  GrpcEventRecorder recorder(query_manager(), base, std::string(kLabel));

  // 5 is NOT_FOUND in gRPC. The text and metadata differ from the failure's own text "own", so the
  // cases can tell which of the two sources an event was filled from.
  const GrpcStatusInfo not_found{5, "no such thing", {{"k", "v"}}};
  using T = GrpcEventType;
  struct Case {
    std::string row;
    // The call is kept as a function and runs inside the loop, not while the table is built. Each
    // event is then recorded just before its own drain, which must hold exactly one change.
    std::function<GrpcEventRecorder::Result()> record;
    T type;
    std::string content;
    std::optional<std::int32_t> status;
    std::optional<std::string> error;
    Map metadata;
  };
  // Seventeen cases cover sixteen events, since row 11 is tried with and without a server status.
  // With one, the event takes its code, message and metadata (5, "no such thing"); without one it
  // takes the failure's own text and code 2, UNKNOWN. An unreadable response ends with 13,
  // INTERNAL. A refused client message is an Error with no status and does not end the connection,
  // so it has no say in the final status.
  const Case cases[] = {
      {"1", [&] { return recorder.connection_start("localhost:1", {{"a", "b"}}); },
       T::ConnectionStart, "Connecting to localhost:1", {}, {}, {{"a", "b"}}},
      {"2", [&] { return recorder.request_message("{\"q\":1}"); }, T::ClientMessage, "{\"q\":1}",
       {}, {}, {}},
      {"3", [&] { return recorder.client_message("{}"); }, T::ClientMessage, "{}", {}, {}, {}},
      {"4", [&] { return recorder.client_message_refused("bad json"); }, T::Error,
       "Failed to send message: bad json", {}, {}, {}},
      {"5 empty", [&] { return recorder.response_received({}); }, T::Info, "Received response",
       {}, {}, {}},
      {"6 metadata", [&] { return recorder.response_received({{"h", "1"}}); }, T::Info,
       "Received response with metadata", {}, {}, {{"h", "1"}}},
      {"7", [&] { return recorder.server_message("{\"r\":2}"); }, T::ServerMessage, "{\"r\":2}",
       {}, {}, {}},
      {"8", [&] { return recorder.response_unreadable("no descriptor"); }, T::ConnectionEnd,
       "Failed to read response", 13, "no descriptor", {}},
      {"9", [&] { return recorder.call_complete(); }, T::ConnectionEnd, "Connection complete", 0,
       {}, {}},
      {"10", [&] { return recorder.stream_complete({{"tr", "x"}}); }, T::ConnectionEnd,
       "Connection complete", 0, {}, {{"tr", "x"}}},
      {"11 status", [&] { return recorder.request_failed(GrpcStreamFailure{"own", not_found}); },
       T::ConnectionEnd, "Request failed", 5, "no such thing", {{"k", "v"}}},
      {"11 bare", [&] { return recorder.request_failed(GrpcStreamFailure{"own", {}}); },
       T::ConnectionEnd, "Request failed", 2, "own", {}},
      {"12", [&] { return recorder.request_failed(std::string_view("transport")); },
       T::ConnectionEnd, "Request failed", 2, "transport", {}},
      {"13", [&] { return recorder.stream_failed(GrpcStreamFailure{"own", not_found}); },
       T::ConnectionEnd, "Stream failed", 5, "no such thing", {{"k", "v"}}},
      {"14", [&] { return recorder.stream_failed(std::string_view("tls")); }, T::ConnectionEnd,
       "Stream failed", 2, "tls", {}},
      {"15", [&] { return recorder.stream_broke(not_found); }, T::ConnectionEnd, "Stream failed",
       5, "no such thing", {{"k", "v"}}},
      {"16", [&] { return recorder.cancelled(); }, T::ConnectionEnd, "Cancelled", 1, {}, {}},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto recorded = c.record();
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_TRUE(recorded->id.starts_with("ge_"));
    ids.insert(recorded->id);
    EXPECT_EQ(recorded->event_type, c.type);
    EXPECT_EQ(recorded->content, c.content);
    EXPECT_EQ(recorded->status, c.status);
    EXPECT_EQ(recorded->error, c.error);
    EXPECT_EQ(recorded->metadata, c.metadata);
    EXPECT_EQ(recorded->connection_id, connection.id);
    EXPECT_EQ(recorded->workspace_id, ws_.id);
    EXPECT_NE(recorded->created_at, DateTime{});
    auto run = changes().drain();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].update_source, kMain);
  }
  EXPECT_EQ(ids.size(), std::size(cases));  // identical inputs never share a row
}

TEST_F(Recording, TheTwentyFirstCallPrunesTheOldestInTheSameCommit) {
  // The rows are seeded as closed because a running call is spared by the prune. The creation
  // times from at(n) make gc_1 the oldest without depending on how fast the test runs.
  for (int n = 1; n <= 20; ++n) {
    seed(make<GrpcConnection>([&](GrpcConnection& r) {
      r.id = "gc_" + std::to_string(n);
      r.workspace_id = ws_.id;
      r.request_id = grpc_request_.id;
      r.created_at = at(n);
      r.state = GrpcConnectionState::Closed;
    }));
  }
  // The new call counts towards the cap although it is still running: 20 closed rows and this one
  // make 21, so one must go, and it is gc_1.
  auto created = create_grpc_connection(query_manager(), grpc_request_, kLabel);
  ASSERT_TRUE(created);
  EXPECT_EQ(count("grpc_connections"), 20);
  EXPECT_EQ(count("grpc_connections WHERE id = 'gc_1'"), 0);
  auto run = changes().drain();  // one run: the deletion and the new record together
  ASSERT_EQ(run.size(), 2u);
  // The deletion comes before the new record in the run, so a listener that applies the changes in
  // order never holds more than 20.
  EXPECT_EQ(run[0].change, ModelChangeEvent(ModelChangeDelete{}));
  EXPECT_EQ(run[1].change, ModelChangeEvent(ModelChangeUpsert{true}));
}

TEST_F(Recording, AWebsocketConnectionGoesFromOpenToClosed) {
  const WebsocketConnection created = socket();
  EXPECT_EQ(created.state, WebsocketConnectionState::Initialized);
  EXPECT_EQ(created.url, "");
  EXPECT_EQ(created.status, 0);

  // The open event is recorded while the connection is still Initialized, and it counts as the
  // client's own event, not the server's. The record changes state only with the next call.
  auto opened = record_websocket_open_event(query_manager(), created, ws_request_.id, kLabel);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->message_type, WebsocketEventType::Open);
  EXPECT_FALSE(opened->is_server);
  // The connect fills in what the creation left blank: the state, the final URL and the handshake
  // status. 101 is HTTP's Switching Protocols, and it must survive until the connection is closed.
  auto connected = mark_websocket_connected(query_manager(), created, 101,
                                            {{"upgrade", "websocket"}}, "localhost:9/ws", kLabel);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->state, WebsocketConnectionState::Connected);
  EXPECT_EQ(connected->status, 101);
  EXPECT_EQ(connected->url, "localhost:9/ws");

  const std::vector<std::uint8_t> hello{'h', 'i'};
  auto sent = record_websocket_sent_message(query_manager(), *connected, ws_request_.id, hello,
                                            kLabel);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, hello);
  // A send error is stored as an event whose message holds the bytes of the error text, because
  // events have one payload field for text and binary alike.
  auto send_error = record_websocket_send_error(query_manager(), *connected, "broken pipe", kLabel);
  ASSERT_TRUE(send_error);
  EXPECT_EQ(send_error->message_type, WebsocketEventType::Error);
  EXPECT_EQ(send_error->message, (std::vector<std::uint8_t>{'b', 'r', 'o', 'k', 'e', 'n', ' ',
                                                            'p', 'i', 'p', 'e'}));

  // Only the id is passed, so the state to move on from is the stored one. This matters for the
  // second close at the end of the test, where the caller's copy still says Connected while the
  // row is already Closed.
  auto closing = mark_websocket_closing(query_manager(), connected->id, kLabel);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->state, WebsocketConnectionState::Closing);

  // The server sent a close message: the end of the stream adds no second one.
  WebsocketStreamRecorder stream(query_manager(), *connected, ws_.id, ws_request_.id,
                                 std::string(kLabel));
  ASSERT_TRUE(stream.received({WebsocketEventType::Text, {'x'}}));
  auto close = stream.received({WebsocketEventType::Close, {'b', 'y', 'e'}});
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is_server);
  auto ended = stream.stream_ended();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->state, WebsocketConnectionState::Closed);
  EXPECT_EQ(ended->status, 101);
  std::size_t closes = 0;
  for (const WebsocketEvent& e : events_of(created)) {
    // The comparison adds 1 for each close event and 0 for the others, so the total shows whether
    // the end of the stream added one of its own.
    closes += e.message_type == WebsocketEventType::Close;
  }
  EXPECT_EQ(closes, 1u);

  // Closing it again leaves it closed: no forwarder is left to write `closed` after a `closing`.
  auto again = mark_websocket_closing(query_manager(), connected->id, kLabel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, WebsocketConnectionState::Closed);
  // The whole record is compared, not just the state, so a second close that rewrote the row with
  // another value in some field would show here.
  EXPECT_EQ(*again, *ended);
}

TEST_F(Recording, AStreamEndingWithoutACloseMessageGetsOne) {
  const WebsocketConnection created = socket();
  WebsocketStreamRecorder stream(query_manager(), created, ws_.id, ws_request_.id,
                                 std::string(kLabel));
  // Nothing was received, so the recorder adds the close event itself. It is marked as the
  // server's and has an empty payload, which gives the timeline an end even when the peer just
  // went away.
  auto ended = stream.stream_ended();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->error, std::nullopt);
  const auto events = events_of(created);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message_type, WebsocketEventType::Close);
  EXPECT_TRUE(events[0].is_server);
  EXPECT_TRUE(events[0].message.empty());

  // A stream its forwarder ended because a write failed: the record keeps why.
  const WebsocketConnection cut = socket();
  WebsocketStreamRecorder cut_stream(query_manager(), cut, ws_.id, ws_request_.id,
                                     std::string(kLabel));
  // The reason goes into the connection's error, and the stream still gets its single close event.
  // Without a reason, as above, the error stays unset.
  auto failed = cut_stream.stream_ended("database is locked");
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->state, WebsocketConnectionState::Closed);
  EXPECT_EQ(failed->error, "database is locked");
  EXPECT_EQ(events_of(cut).size(), 1u);
}

TEST_F(Recording, AnUnparsableUrlClosesTheConnectionWithTheParserText) {
  const WebsocketConnection created = socket();
  // The recorder puts "Failed to parse URL " before the parser's words. No connection was
  // attempted, so the URL stays empty and the status stays 0 on the closed record.
  auto rejected = reject_websocket_url(query_manager(), created, "empty host", kLabel);
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(rejected->error, "Failed to parse URL empty host");
  EXPECT_EQ(rejected->state, WebsocketConnectionState::Closed);
  EXPECT_EQ(rejected->url, "");
  EXPECT_EQ(rejected->status, 0);

  // A failure to connect keeps its text as given, with no prefix, unlike a rejected URL.
  auto failed = fail_websocket_connection(query_manager(), socket(), "Connection refused", kLabel);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "Connection refused");
  EXPECT_EQ(failed->state, WebsocketConnectionState::Closed);
}

TEST_F(Recording, AConnectionDeletedWhileItRunsStaysDeleted) {
  const WebsocketConnection created = socket();
  auto connected = mark_websocket_connected(query_manager(), created, 101, {}, "h/ws", kLabel);
  ASSERT_TRUE(connected);
  WebsocketStreamRecorder stream(query_manager(), *connected, ws_.id, ws_request_.id,
                                 std::string(kLabel));
  // The delete goes through the store and not through the recorder, which still holds its copy of
  // the connection. Each write after this must therefore look at the stored row before it adds
  // anything.
  auto deleted =
      tx([&](ClientDb& db) { return delete_websocket_connection(db, *connected, kMain); });
  ASSERT_TRUE(deleted);
  changes().drain();
  // Empties the journal with plain SQL, so the creation, the connect and the delete above do not
  // appear in the final comparison. The change queue is a separate record and was drained on its
  // own.
  exec("DELETE FROM model_changes");

  auto message = stream.received({WebsocketEventType::Text, {'x'}});
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().kind(), ModelErrorKind::ModelNotFound);
  // Ending the stream would normally close the record and add a close event. With the row gone it
  // may do neither, and the counts at the end check both tables.
  auto ended = stream.stream_ended();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ModelErrorKind::ModelNotFound);
  auto closing = mark_websocket_closing(query_manager(), created.id, kLabel);
  EXPECT_FALSE(closing);

  // Nor does a late write of the connect work bring it back.
  EXPECT_FALSE(fail_websocket_connection(query_manager(), created, "late", kLabel));
  // call() drains the change queue but leaves its upsert in the journal, which is why the last
  // check expects two entries for this call: its upsert and its delete.
  const GrpcConnection call_record = call();
  ASSERT_TRUE(tx([&](ClientDb& db) { return delete_grpc_connection(db, call_record, kMain); }));
  EXPECT_FALSE(fail_grpc_connection(query_manager(), RecordingClock::now(), "late", call_record,
                                    kLabel));
  GrpcEvent base;
  base.workspace_id = ws_.id;
  base.request_id = grpc_request_.id;
  base.connection_id = call_record.id;
  // The recorder can be built for a deleted connection, as nothing is checked at that point; the
  // error comes when an event is written.
  GrpcEventRecorder recorder(query_manager(), base, std::string(kLabel));
  auto late_event = recorder.cancelled();
  ASSERT_FALSE(late_event);
  EXPECT_EQ(late_event.error().kind(), ModelErrorKind::ModelNotFound);

  EXPECT_EQ(count("websocket_connections"), 0);
  EXPECT_EQ(count("websocket_events"), 0);
  EXPECT_EQ(count("grpc_connections"), 0);
  EXPECT_EQ(count("grpc_events"), 0);
  // Only the gRPC call's own creation and deletion were journalled after the WebSocket delete.
  EXPECT_EQ(journal(),
            (std::vector<std::string>{call_record.id + " upsert", call_record.id + " delete"}));
}

// A run of events shares one transaction, yet leaves the rows, journal rows and changes that
// one transaction per event would: in order, each its own; a connection gone takes the whole run.
TEST_F(Recording, ARunOfEventsIsStoredAsTheEventsOneByOneWouldBe) {
  const WebsocketConnection socket_record = socket();
  WebsocketStreamRecorder stream(query_manager(), socket_record, ws_.id, ws_request_.id,
                                 std::string(kLabel));
  std::vector<WebsocketMessage> run;
  // Each payload is its own index, so an event out of place is visible: the eighth message must
  // read back as {7}. With the close below the run has 41 messages.
  for (std::uint8_t i = 0; i < 40; ++i) run.push_back({WebsocketEventType::Text, {i}});
  run.push_back({WebsocketEventType::Close, {}});
  // Removes the journal row of the connection's creation, so the journal must afterwards hold the
  // 41 upserts of the run and nothing else.
  exec("DELETE FROM model_changes");
  // received_all leaves the caller's messages in place, and the loop below compares against them.
  // received_run, used in the next test, takes them out of the vector.
  ASSERT_TRUE(stream.received_all(run));
  const auto changed = changes().drain();
  ASSERT_EQ(changed.size(), run.size());
  auto stored = events_of(socket_record);  // newest first
  std::ranges::reverse(stored);
  ASSERT_EQ(stored.size(), run.size());
  std::vector<std::string> expected_journal;
  for (std::size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].message, run[i].payload);
    EXPECT_EQ(stored[i].message_type, run[i].type);
    EXPECT_TRUE(stored[i].is_server);
    EXPECT_EQ(changed[i].update_source, kMain);
    EXPECT_EQ(std::get<WebsocketEvent>(changed[i].model), stored[i]);
    if (i > 0) {
      // Creation times must rise strictly even though the events share one transaction. Two equal
      // stamps would leave the order of the timeline open when it is sorted by time.
      EXPECT_LT(stored[i - 1].created_at, stored[i].created_at);
    }
    expected_journal.push_back(stored[i].id + " upsert");
  }
  EXPECT_EQ(journal(), expected_journal);
  // The close came with the run: the end adds none.
  ASSERT_TRUE(stream.stream_ended());
  EXPECT_EQ(events_of(socket_record).size(), run.size());

  const GrpcConnection call_record = call();
  GrpcEvent base;
  base.workspace_id = ws_.id;
  base.request_id = grpc_request_.id;
  base.connection_id = call_record.id;
  // holding() gives a recorder that queues its events in memory. The calls on it look the same and
  // succeed, but the table stays empty until write_held() stores the queue in one go.
  GrpcEventRecorder held = GrpcEventRecorder(query_manager(), base, std::string(kLabel)).holding();
  ASSERT_TRUE(held.request_message("{}"));
  ASSERT_TRUE(held.server_message("{\"r\":1}"));
  held.hold_server_message("{\"r\":2}");
  ASSERT_TRUE(held.call_complete());
  EXPECT_EQ(count("grpc_events"), 0);  // held, not written
  auto written = held.write_held();
  ASSERT_TRUE(written) << written.error().message();
  // Four events were held: the request, two server messages and the completion. The last one is a
  // ConnectionEnd with status 0, so the result also reports that the call has ended, and the
  // caller need not read the events back to learn its final status.
  EXPECT_EQ(written->stored, 4u);
  EXPECT_TRUE(written->ended);
  EXPECT_EQ(written->end_status, 0);
  EXPECT_EQ(held.held(), 0u);
  auto reader = query_manager().connect().value();
  auto calls = list_grpc_events(reader, call_record.id);
  ASSERT_TRUE(calls);
  std::ranges::reverse(*calls);
  ASSERT_EQ(calls->size(), 4u);
  // Index 2 is the message added through hold_server_message, after the request and the first
  // server message. This shows that both ways of holding an event feed the same queue in order.
  EXPECT_EQ(calls->at(2).content, "{\"r\":2}");
  EXPECT_EQ(grpc_final_status(*calls), 0);
  // The windows are told of each event as it is stored, moved there whole.
  const auto told = changes().drain();
  ASSERT_EQ(told.size(), 4u);
  for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(std::get<GrpcEvent>(told[i].model), calls->at(i));

  // Gone: nothing of the run is stored, and the error says why.
  ASSERT_TRUE(tx([&](ClientDb& db) { return delete_grpc_connection(db, call_record, kMain); }));
  ASSERT_TRUE(tx([&](ClientDb& db) { return delete_websocket_connection(db, socket_record, kMain); }));
  // Holding an event succeeds although the connection is gone, because the row is looked up only
  // when the queue is written. The error therefore comes from write_held().
  ASSERT_TRUE(held.server_message("{}"));
  auto late = held.write_held();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ModelErrorKind::ModelNotFound);
  auto late_run = stream.received_all(run);
  ASSERT_FALSE(late_run);
  EXPECT_EQ(late_run.error().kind(), ModelErrorKind::ModelNotFound);
  EXPECT_EQ(count("grpc_events"), 0);
  EXPECT_EQ(count("websocket_events"), 0);
}

// A run that finds no write connection within the pool's wait begins nothing and keeps its
// messages whole, so its forwarder can try again: a wait on the store never drops a message.
TEST_F(Recording, ARunThatWaitedOutThePoolKeepsItsMessagesForTheNextTry) {
  // A second pool on the same database file, with a single connection and a wait of 20 ms. Whoever
  // takes that connection exhausts the pool, so the timeout can be brought about at will and
  // without a long test.
  database::PoolOptions options;
  options.path = (dir_ / "db.sqlite").string();
  options.max_size = 1;
  options.connection_wait = std::chrono::milliseconds(20);
  options.setup = init_main_connection;
  auto short_wait = database::DbPool::open(options);
  ASSERT_TRUE(short_wait) << short_wait.error().text;
  // Only the write pool is replaced; reads go through the usual one. The fixture's own manager
  // keeps its write pool, so socket() below still works.
  QueryManager impatient(DbPools{query_manager().read_pool(), *short_wait},
                         std::make_shared<ChangeSender>(databases_->change_rx));
  const WebsocketConnection socket_record = socket();
  WebsocketStreamRecorder stream(impatient, socket_record, ws_.id, ws_request_.id, std::string(kLabel));
  const std::vector<WebsocketMessage> sent{{WebsocketEventType::Text, {'a', 'b'}},
                                           {WebsocketEventType::Binary, {0, 255}},
                                           {WebsocketEventType::Close, {}}};
  // A copy, because a successful received_run empties the vector it is given, and `sent` is needed
  // for the comparisons afterwards.
  std::vector<WebsocketMessage> run = sent;
  {
    auto held = short_wait->get();  // another writer's long transaction
    ASSERT_TRUE(held);
    // The wait ends before any transaction begins, so no message has been stored and all three are
    // still in `run`. Trying again with the same vector can then neither lose a message nor store
    // one twice.
    auto waited = stream.received_run(run);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(is_pool_wait_over(waited.error())) << waited.error().message();
    EXPECT_EQ(run, sent);
  }
  EXPECT_TRUE(events_of(socket_record).empty());
  // The connection went back to the pool when the inner block closed, so the same recorder now
  // succeeds. An empty `run` is the sign that its messages were taken over.
  ASSERT_TRUE(stream.received_run(run));
  EXPECT_TRUE(run.empty());
  auto stored = events_of(socket_record);
  std::ranges::reverse(stored);
  ASSERT_EQ(stored.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(stored[i].message, sent[i].payload) << i;
  // Other failures are not waits: a record gone is ModelNotFound, and takes the run.
  EXPECT_FALSE(is_pool_wait_over(ModelError::sql_pool_error("Failed to get a new DB connection")));
  ASSERT_TRUE(tx([&](ClientDb& db) { return delete_websocket_connection(db, socket_record, kMain); }));
  run = sent;
  // Here the run is emptied although the call fails. The row will not come back, so keeping the
  // messages would have the forwarder retry them for nothing; a caller must tell the two failures
  // apart with is_pool_wait_over.
  auto gone = stream.received_run(run);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(is_pool_wait_over(gone.error()));
  EXPECT_TRUE(run.empty());
}

TEST_F(Recording, ElapsedTimeIsNeverNegativeAndSaturates) {
  // A start in the future gives 0, not a negative duration.
  EXPECT_EQ(elapsed_since(RecordingClock::now() + std::chrono::hours(1)), 0);
  EXPECT_GE(elapsed_since(RecordingClock::now() - std::chrono::milliseconds(1500)), 1500);
  // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 a 32-bit signed integer holds,
  // so the result stops at that maximum and does not wrap to a negative number.
  EXPECT_EQ(elapsed_since(RecordingClock::now() - std::chrono::hours(24 * 30)),
            std::numeric_limits<std::int32_t>::max());
}

// A call or connection still running past the 20 newest of its request is never pruned from
// under itself: later ones keep their 20 around it, its own writes still find it, and its last
// write prunes it, so 20 are left once all have ended.
TEST_F(Recording, ARunningConnectionIsPrunedOnlyOnceItHasEnded) {
  const auto start = RecordingClock::now();
  const GrpcConnection held_call = call();
  const WebsocketConnection held_socket = socket();
  // The two held records are the oldest of their requests and never end in this loop, while each
  // of the 25 later ones is closed at once and so may be pruned.
  for (int n = 0; n < 25; ++n) {
    ASSERT_TRUE(finish_grpc_connection(query_manager(), start, 0, call().id, kLabel));
    ASSERT_TRUE(fail_websocket_connection(query_manager(), socket(), "refused", kLabel));
  }
  // 26 of each kind were created. The 20 newest stay, five ended ones are pruned, and the held one
  // is kept on top because it is still running: 21.
  EXPECT_EQ(count("grpc_connections"), 21);
  EXPECT_EQ(count("websocket_connections"), 21);

  auto connected = mark_websocket_connected(query_manager(), held_socket, 101, {}, "ws://localhost", kLabel);
  ASSERT_TRUE(connected) << connected.error().message();
  WebsocketStreamRecorder stream(query_manager(), *connected, ws_.id, ws_request_.id, std::string(kLabel));
  // Closing the held connection makes it prunable, and being the oldest it goes with that same
  // write. The call still succeeds and returns the closed record, so a returned record does not
  // prove that its row exists.
  auto ended = stream.stream_ended();
  ASSERT_TRUE(ended) << ended.error().message();
  auto finished = finish_grpc_connection(query_manager(), start, 0, held_call.id, kLabel);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(count("grpc_connections"), 20);
  EXPECT_EQ(count("websocket_connections"), 20);
  EXPECT_EQ(count("grpc_connections WHERE id = '" + held_call.id + "'"), 0);
  EXPECT_EQ(count("websocket_connections WHERE id = '" + held_socket.id + "'"), 0);
}

class ResponseRecording : public Recording {
 protected:
  // Each call makes a new recorder, so nothing is remembered from one step of a send to the next:
  // what a step knows comes from the response passed in or from the store.
  HttpResponseRecorder recorder() {
    return HttpResponseRecorder(query_manager(), kMain, blobs(), responses());
  }
  // Creates a new request for every response, so repeated calls in one test never push each other
  // past a request's cap. The queue is drained as in call().
  HttpResponse created() {
    HttpResponse response;
    response.workspace_id = ws_.id;
    response.request_id = http_request(ws_.id).id;
    auto stored = recorder().create(response);
    EXPECT_TRUE(stored) << stored.error().message();
    changes().drain();
    return stored ? *stored : HttpResponse{};
  }
  // Entries come oldest first here, unlike the WebSocket events, so tests can compare them by
  // index without reversing.
  std::vector<HttpResponseEvent> timeline(const std::string& id) {
    auto db = query_manager().connect().value();
    auto events = list_http_response_events(db, id);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<HttpResponseEvent>{};
  }
};

// The same for a send: the one held while 25 later ones end keeps its row for its writes, and
// its close (here a failure) prunes it.
TEST_F(ResponseRecording, ARunningResponseIsPrunedOnlyOnceItHasEnded) {
  const HttpRequest request = http_request(ws_.id);
  const auto start_send = [&](int n) {
    HttpResponse response;
    response.workspace_id = ws_.id;
    response.request_id = request.id;
    // Creation times are set by hand, which makes the response started with 0 the oldest whatever
    // the clock does.
    response.created_at = response.updated_at = at(n);
    auto stored = recorder().create(response);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored.value_or(HttpResponse{});
  };
  HttpResponse held = start_send(0);
  for (int n = 1; n <= 25; ++n) {
    HttpResponse later = start_send(n);
    ASSERT_TRUE(recorder().fail(later, "refused", 1));
  }
  const std::string of_request = "http_responses WHERE request_id = '" + request.id + "'";
  // Of the 25 ended responses, 6 to 25 are the 20 newest and stay, 1 to 5 are pruned, and the held
  // one makes 21.
  EXPECT_EQ(count(of_request), 21);

  held.state = HttpResponseState::Connected;
  // The held response is older than the 20 kept ones, yet this write still finds its row. It
  // leaves the response running, so it does not prune it; the failure below does.
  auto head = recorder().update(held);
  ASSERT_TRUE(head) << head.error().message();
  auto closed = recorder().fail(held, "reset", 2);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(count(of_request), 20);
  EXPECT_EQ(count("http_responses WHERE id = '" + held.id + "'"), 0);
}

TEST_F(ResponseRecording, UpdatesCarryTheirTimelineAndFailuresCloseTheStoredRow) {
  HttpResponse response = created();
  EXPECT_EQ(response.state, HttpResponseState::Initialized);
  EXPECT_TRUE(response.id.starts_with("rs_"));

  response.state = HttpResponseState::Connected;
  response.status = 200;
  response.elapsed_headers = 7;
  // The timeline entries are passed along with the record, and they take their workspace from it.
  // A reader never sees the new state without the entries that led to it.
  auto head = recorder().update(response, {HttpResponseEventInfo{"one"}, HttpResponseEventInfo{"two"}});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  const auto events = timeline(response.id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, HttpResponseEventData(HttpResponseEventInfo{"one"}));
  EXPECT_EQ(events[1].workspace_id, ws_.id);
  // One transaction: the record and its entries reach the windows as one run.
  EXPECT_EQ(changes().drain().size(), 3u);

  // One call appends to several responses. An id with no row does not fail the call: it is
  // returned in the list, while the entries of the others are stored, here a third one after "one"
  // and "two".
  auto runs = recorder().append_timelines(
      {{response.id, ws_.id, {HttpResponseEventInfo{"three"}}}, {"rs_gone", ws_.id, {HttpResponseEventInfo{"x"}}}});
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(*runs, (std::vector<std::string>{"rs_gone"}));
  EXPECT_EQ(timeline(response.id).size(), 3u);

  // The failure re-reads the row: the stale copy (initialized, no status) is not written back.
  struct Case {
    std::string name;
    std::int32_t status;
    std::int32_t elapsed_headers;
    std::int32_t elapsed;
    std::int32_t expected_headers;
  };
  // fail() always sets the total time to 12, but the header time depends on whether a status had
  // arrived. With 200 stored the 7 is kept; with status 0 it becomes 12. The last case shows that
  // a header time of 5 does not count as a head while the status is 0.
  const Case cases[] = {
      {"head kept", 200, 7, 7, 7},
      {"no head yet", 0, 0, 0, 12},
      {"no head, copy of an earlier close", 0, 5, 5, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse stale = created();
    // The row moves on through `current`, while `stale` keeps the values from the creation.
    // Passing `stale` to fail() shows which of the two it builds on: the status expected is the
    // stored one.
    HttpResponse current = stale;
    current.status = c.status;
    current.elapsed_headers = c.elapsed_headers;
    current.elapsed = c.elapsed;
    ASSERT_TRUE(recorder().update(current));
    auto failed = recorder().fail(stale, "Connection refused", 12);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(failed->state, HttpResponseState::Closed);
    EXPECT_EQ(failed->error, "Connection refused");
    EXPECT_EQ(failed->status, c.status);
    EXPECT_EQ(failed->elapsed, 12);
    EXPECT_EQ(failed->elapsed_headers, c.expected_headers);
  }

  // Never stored: the copy alone changes.
  auto unsaved = recorder().fail(HttpResponse{}, "boom", 3);
  // A response without an id was never in the store, so failing it succeeds, whereas one whose row
  // was deleted gives ModelNotFound.
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->error, "boom");
  EXPECT_EQ(unsaved->state, HttpResponseState::Closed);
}

TEST_F(ResponseRecording, AResponseDeletedDuringTheSendStaysDeleted) {
  const HttpResponse response = created();
  ASSERT_TRUE(tx([&](ClientDb& db) { return delete_http_response(db, response, kMain); }));
  changes().drain();
  // The update carries a timeline entry, and neither part may be stored: the count of events at
  // the end shows that the entry did not outlive the refused record.
  auto updated = recorder().update(response, {HttpResponseEventInfo{"late"}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), ModelErrorKind::ModelNotFound);
  EXPECT_EQ(updated.error().message(),
            "Model not found: table \"http_responses\" id == \"" + response.id + "\"");
  auto failed = recorder().fail(response, "Connection refused", 12);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelErrorKind::ModelNotFound);
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_EQ(count("http_response_events"), 0);
  // A refused write announces nothing either, so no listener is told of a response that no longer
  // exists.
  EXPECT_TRUE(changes().drain().empty());
}

}  // namespace
}  // namespace quib::models
