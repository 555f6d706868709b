/*
 * Checks how the recorder turns step reports into Kubernetes Events, using a fake API server and a
 * clock the tests control. An Event is named after the reported step, so the first report creates
 * it with a POST and a later one meets a 409, reads the stored Event and writes it back with a
 * higher count. The count therefore lives in the cluster and carries on across recorders. The
 * clock advances at each reading, which makes visible in the timestamps which reading went where.
 * EventMessage, which bounds the message length, is tested both directly and through stored
 * Events.
 */
#include "bootstrapper/eventhandler/events.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/kube/fake_kube_api_server.h"
#include "kube/rest_config.h"

namespace zorn::bootstrapper::eventhandler {
namespace {

using std::chrono::system_clock;
using testfakes::FakeKubeAPIServer;

// The empty group is Kubernetes' core API group, served under /api/v1.
const testfakes::GroupVersionResource kEvents{"", "v1", "events"};

// A clock that moves on by a fixed step at each reading.
struct SteppingClock {
  // What the next reading returns. A test may assign it to jump ahead in time between reports.
  system_clock::time_point next;
  std::chrono::microseconds step;
  // Returns the current value and then advances, so the first reading is exactly the starting
  // time.
  system_clock::time_point operator()() {
    auto t = next;
    next += step;
    return t;
  }
};

system_clock::time_point At(int64_t unix_seconds, int64_t micros = 0) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds)) + std::chrono::microseconds(micros);
}

class EventRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    ASSERT_TRUE(server_.Seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "zorn"}}}}).ok());
    config_ = std::make_shared<kube::RESTConfig>();
    config_->host = server_.URL();
    config_->ca_data = server_.CAData();
    config_->bearer_token = server_.options().token;
    // One round trip so the server is surely serving (and can be stopped cleanly) before the test.
    auto probe = kube::NewLazyClient(config_);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.value()->ServerVersion(ctx_).ok());
    // Drops the probe from the log, so that tests can count requests from zero.
    server_.ClearRequests();
  }

  // The recorder keeps a pointer to the clock, so the clock must outlive it; tests declare the
  // clock first. A failure is noted with EXPECT because ASSERT cannot be used in a function that
  // returns a value, hence callers have to check for null.
  std::shared_ptr<EventRecorder> Recorder(const std::string& pod, SteppingClock* clock) {
    EventRecorderOptions opts;
    opts.now = [clock] { return (*clock)(); };
    auto r = NewEventRecorder(config_, pod, "zorn", "zorn-bootstrapper", "main", opts);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : nullptr;
  }

  // Gives a null JSON value when no such Event is stored, which tests use to show that nothing was
  // written.
  nlohmann::json Stored(const std::string& name) {
    auto ev = server_.Get(kEvents, "zorn", name);
    return ev ? *ev : nlohmann::json();
  }

  FakeKubeAPIServer server_;
  std::shared_ptr<kube::RESTConfig> config_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(EventRecorderTest, CreationSendsNothing) {
  SteppingClock clock{At(1781596800), std::chrono::seconds(1)};
  ASSERT_TRUE(Recorder("bootstrapper-abc", &clock));
  EXPECT_TRUE(server_.Requests().empty());

  auto bad = std::make_shared<kube::RESTConfig>();
  // The scheme is refused when the recorder is made, before anything is sent.
  bad->host = "ftp://example";
  auto r = NewEventRecorder(bad, "p", "zorn", "zorn-bootstrapper", "main");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "host must be a URL or a host:port pair: \"ftp://example\"");
}

TEST_F(EventRecorderTest, FirstReportCreatesTheEvent) {
  // 2026-06-16T08:00:00Z, then one second and 250 ms per reading.
  SteppingClock clock{At(1781596800, 0), std::chrono::microseconds(1250000)};
  auto rec = Recorder("bootstrapper-abc", &clock);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Warning(ctx_, "PreFlightRun", "PreFlightRunFailure", "failed to list nodes").ok());

  auto ev = Stored("PreFlightRun");
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["metadata"]["namespace"], "zorn");
  EXPECT_EQ(ev["involvedObject"],
            (nlohmann::json{{"kind", "job"}, {"namespace", "zorn"}, {"name", "bootstrapper-abc"}}));
  EXPECT_EQ(ev["reason"], "PreFlightRunFailure");
  EXPECT_EQ(ev["message"], "failed to list nodes");
  EXPECT_EQ(ev["type"], "Warning");
  EXPECT_EQ(ev["count"], 1);
  // Three readings are taken, 1.25 s apart: 08:00:00, 08:00:01.25 and 08:00:02.5. The first two
  // become firstTimestamp and lastTimestamp, which hold whole seconds, so .25 is cut off. The
  // third becomes eventTime, which keeps microseconds.
  EXPECT_EQ(ev["firstTimestamp"], "2026-06-16T08:00:00Z");
  EXPECT_EQ(ev["lastTimestamp"], "2026-06-16T08:00:01Z");
  EXPECT_EQ(ev["eventTime"], "2026-06-16T08:00:02.500000Z");
  EXPECT_EQ(ev["action"], "None");
  EXPECT_EQ(ev["reportingComponent"], "zorn-bootstrapper");
  EXPECT_EQ(ev["reportingInstance"], "main");
  // Unused fields are left out altogether rather than stored as null.
  EXPECT_FALSE(ev.contains("source"));
  EXPECT_FALSE(ev.contains("series"));
  EXPECT_FALSE(ev.contains("related"));
  auto reqs = server_.Requests();
  // A single request means the recorder tries to create straight away and does not look for an
  // existing Event first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/namespaces/zorn/events");
}

TEST_F(EventRecorderTest, LaterReportsOverwriteAndCountAcrossRuns) {
  SteppingClock clock{At(1781596800), std::chrono::seconds(1)};
  auto first = Recorder("bootstrapper-abc", &clock);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Warning(ctx_, "AttachCluster", "AttachClusterFailure", "boom").ok());
  auto before = Stored("AttachCluster");

  // The recorder reads through its pointer, so this takes effect at its next reading. The failed
  // create uses 09:00:00, 09:00:01 and 09:00:02.
  clock.next = At(1781600400);  // an hour later
  ASSERT_TRUE(first->Normal(ctx_, "AttachCluster", "Success", "attached").ok());
  auto ev = Stored("AttachCluster");
  EXPECT_EQ(ev["count"], 2);
  EXPECT_EQ(ev["type"], "Normal");
  EXPECT_EQ(ev["reason"], "Success");
  EXPECT_EQ(ev["message"], "attached");
  // Both times still describe the first report; an update moves only lastTimestamp.
  EXPECT_EQ(ev["firstTimestamp"], before["firstTimestamp"]);
  EXPECT_EQ(ev["eventTime"], before["eventTime"]);
  // The update takes its own clock reading for the last time: the first one after the failed
  // create's three.
  EXPECT_EQ(ev["lastTimestamp"], "2026-06-16T09:00:03Z");
  EXPECT_NE(ev["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
  auto reqs = server_.Requests();
  // The log also holds the POST of the first report, so the second one is checked from the end:
  // refused create, read, update.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 3].method, "POST");
  EXPECT_EQ(reqs[reqs.size() - 3].status, 409);
  EXPECT_EQ(reqs[reqs.size() - 2].method, "GET");
  EXPECT_EQ(reqs.back().method, "PUT");
  // The update sends back the resourceVersion it has just read. With it the API server can refuse
  // the write if someone else changed the Event in between.
  EXPECT_EQ(nlohmann::json::parse(reqs.back().body)["metadata"]["resourceVersion"],
            before["metadata"]["resourceVersion"]);

  // A later run from another Pod of the same namespace.
  auto second = Recorder("bootstrapper-def", &clock);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Normal(ctx_, "AttachCluster", "Success", "attached again").ok());
  ev = Stored("AttachCluster");
  // This recorder has reported nothing before, so 3 can only come from the stored count of 2 plus
  // one.
  EXPECT_EQ(ev["count"], 3);
  // An update leaves the involved object alone, so the Event keeps naming the Pod that created it.
  EXPECT_EQ(ev["involvedObject"]["name"], "bootstrapper-abc");
  EXPECT_EQ(ev["message"], "attached again");
}

TEST_F(EventRecorderTest, UnknownPodNameIsADash) {
  SteppingClock clock{At(1781596800), std::chrono::seconds(1)};
  // The dash is an ordinary name to the recorder, which stores it unchanged.
  auto rec = Recorder("-", &clock);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Normal(ctx_, "ReadyToAttach", "Success", "ready").ok());
  EXPECT_EQ(Stored("ReadyToAttach")["involvedObject"]["name"], "-");
}

TEST_F(EventRecorderTest, RefusedWritesAreReturned) {
  SteppingClock clock{At(1781596800), std::chrono::seconds(1)};
  auto rec = Recorder("p", &clock);
  ASSERT_TRUE(rec);

  // The failure applies to one request only, so the same report succeeds further down. A refusal
  // other than a conflict is handed to the caller with the server's message unaltered.
  server_.InjectFailure("POST", "/api/v1/namespaces/zorn/events", 1, 403, "Forbidden",
                        "events is forbidden: User \"system:serviceaccount:zorn:default\" cannot create resource "
                        "\"events\" in API group \"\" in the namespace \"zorn\"");
  auto st = rec->Normal(ctx_, "PreFlightRun", "Success", "ok");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(kube::IsForbidden(st.error()));
  EXPECT_EQ(st.error().Text(),
            "events is forbidden: User \"system:serviceaccount:zorn:default\" cannot create resource \"events\" in "
            "API group \"\" in the namespace \"zorn\"");
  EXPECT_TRUE(Stored("PreFlightRun").is_null());

  // A conflicting writer between read and update: the update's error comes back, no retry.
  ASSERT_TRUE(rec->Normal(ctx_, "PreFlightRun", "Success", "ok").ok());
  // The Event exists now, so the POST is refused by the server itself and the read succeeds before
  // this failure hits the PUT. As it strikes only once, a retry would have gone through and left a
  // count of 2 instead of 1.
  server_.InjectFailure("PUT", "/api/v1/namespaces/zorn/events/PreFlightRun", 1, 409, "Conflict",
                        "Operation cannot be fulfilled on events \"PreFlightRun\": the object has been modified; "
                        "please apply your changes to the latest version and try again");
  st = rec->Normal(ctx_, "PreFlightRun", "Success", "again");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(kube::IsConflict(st.error()));
  EXPECT_EQ(Stored("PreFlightRun")["count"], 1);

  // An Event that vanished between the failed create and the read.
  server_.InjectFailure("POST", "/api/v1/namespaces/zorn/events", 1, 409, "AlreadyExists",
                        "events \"Gone\" already exists");
  st = rec->Normal(ctx_, "Gone", "Success", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(kube::IsNotFound(st.error()));
  EXPECT_EQ(st.error().Text(), "events \"Gone\" not found");
}

TEST(EventMessageTest, LongMessagesAreCutOnACharacterBoundaryWithAMarker) {
  const std::string marker(kTruncatedMarker);
  // The marker counts towards the limit. It is 15 bytes long, so a message that is one byte over
  // loses its last 16 bytes to make room for it.
  const size_t room = kMaxEventMessageLength - marker.size();  // bytes kept before the marker
  const std::string euro = "\xe2\x82\xac";                     // three bytes, one character
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // In the straddling cases the euro sign starts one or two bytes before the cut, so its remaining
  // bytes would fall beyond it. In the last case the text is one byte under the limit before
  // repair, but the single bad byte grows to three, which takes it two bytes over and forces a
  // cut.
  const std::vector<Case> cases = {
      {"short", "failed to list nodes", "failed to list nodes"},
      {"empty", "", ""},
      {"exactly the limit", std::string(kMaxEventMessageLength, 'a'), std::string(kMaxEventMessageLength, 'a')},
      {"one over", std::string(kMaxEventMessageLength + 1, 'a'), std::string(room, 'a') + marker},
      {"very long", std::string(70000, 'x'), std::string(room, 'x') + marker},
      // A three-byte character straddling the cut is dropped whole, not split.
      {"straddling 1", std::string(room - 1, 'a') + euro + std::string(100, 'b'), std::string(room - 1, 'a') + marker},
      {"straddling 2", std::string(room - 2, 'a') + euro + std::string(100, 'b'), std::string(room - 2, 'a') + marker},
      // One that ends right at the cut stays.
      {"ending at the cut", std::string(room - 3, 'a') + euro + std::string(100, 'b'),
       std::string(room - 3, 'a') + euro + marker},
      // Multi-byte text within the limit in bytes is kept whole.
      {"all multi-byte",
       [&] {
         std::string s;
         // 341 characters of three bytes each make 1023 bytes.
         for (int i = 0; i < 341; ++i) s += euro;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 341; ++i) s += euro;
         return s;
       }()},
      // Bytes that are not UTF-8 become U+FFFD, and count as its three bytes.
      {"latin-1", "caf\xe9", "caf\xef\xbf\xbd"},
      {"latin-1 grows past the limit", std::string(kMaxEventMessageLength - 1, 'a') + "\xe9",
       std::string(room, 'a') + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = EventMessage(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxEventMessageLength);
  }
  // The cases above build their expectations from the constant, so its actual wording is pinned
  // here.
  EXPECT_EQ(marker, "... (truncated)");
  EXPECT_EQ(EventMessage("abcdefghij", 5), "");  // no room even for the marker
  // The limit is 17 bytes here, which leaves two for the text and 15 for the marker.
  EXPECT_EQ(EventMessage(std::string(40, 'z'), marker.size() + 2), "zz" + marker);
}

TEST_F(EventRecorderTest, LongMessagesArriveCutOnCreateAndUpdate) {
  SteppingClock clock{At(1781596800), std::chrono::seconds(1)};
  auto rec = Recorder("p", &clock);
  ASSERT_TRUE(rec);
  const std::string text = "failed to create object: " + std::string(3000, 'y');
  const std::string want = EventMessage(text);
  // Since the expectation comes from EventMessage itself, these two checks make sure that the text
  // really was cut.
  ASSERT_EQ(want.size(), kMaxEventMessageLength);
  ASSERT_EQ(want.substr(want.size() - kTruncatedMarker.size()), kTruncatedMarker);

  ASSERT_TRUE(rec->Warning(ctx_, "AttachCluster", "ApplyAttachManifestFailure", text).ok());
  EXPECT_EQ(Stored("AttachCluster")["message"], want);
  // The added word lies beyond the cut, so the update has to store the same message as the create.
  // An update that skipped the shortening would store a longer one.
  ASSERT_TRUE(rec->Warning(ctx_, "AttachCluster", "ApplyAttachManifestFailure", text + " again").ok());
  auto ev = Stored("AttachCluster");
  EXPECT_EQ(ev["message"], want);
  EXPECT_EQ(ev["count"], 2);
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "PUT");
  EXPECT_EQ(reqs.back().status, 200);
}

TEST_F(EventRecorderTest, UnreachableServerIsAnError) {
  // Making the recorder still succeeds because it does not connect; the first report is what
  // fails.
  config_->host = "https://127.0.0.1:1";
  auto unreachable = NewEventRecorder(config_, "p", "zorn", "zorn-bootstrapper", "main");
  ASSERT_TRUE(unreachable.ok());
  auto st = unreachable.value()->Normal(ctx_, "PreFlightRun", "Success", "ok");
  ASSERT_FALSE(st.ok());
  // Only the start is compared, as the rest is the cause given by the transport.
  EXPECT_EQ(st.error().Text().rfind("Post \"https://127.0.0.1:1/api/v1/namespaces/zorn/events\": ", 0), 0u)
      << st.error().Text();
}

}  // namespace
}  // namespace zorn::bootstrapper::eventhandler
