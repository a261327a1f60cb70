// start_pairing and poll_pairing against a scripted control plane, with a short poll interval.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "fake_control_plane.hpp"
#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"
#include "support/log_capture.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::http_reply;
using test::run_on;

// The waits between polls add up to real test time, so this stays small. The deadline case
// multiplies it by ten to keep its number of polls countable.
constexpr auto INTERVAL = 20ms;

// The directory name joins the process id and the test name, so tests running at the same time in
// separate processes do not share files. Nothing here creates the directory: a successful pairing
// has to make it, and a failed one must leave no configuration in it.
class PairingFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-pairing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run with the same process id would make the check that no file was
    // written fail for the wrong reason.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Neither `dir_` nor `sub` exists when a test starts, so saving to this path also shows that
  // both missing levels get created.
  std::filesystem::path config_path() const { return dir_ / "sub" / "agent.json"; }

  std::filesystem::path dir_;
};

PendingPairing pending(std::uint64_t expires) { return {"dev-secret", "ABCD-1234", "https://cp.test/pair?c=1", expires}; }

// Three servers cover the three outcomes of a start: a decoded reply, a refusal by status, and an
// accepted status with an unreadable body.
TEST_F(PairingFlowTest, StartStatuses) {
  asio::io_context io;
  const std::string body = R"({"deviceCode":"d","userCode":"u","verifyUrl":"v","expiresInSec":9})";
  FakeControlPlane created(io, {http_reply(201, body)});
  FakeControlPlane conflict(io, {http_reply(409, R"({"error":"taken"})")});
  FakeControlPlane garbage(io, {http_reply(200, "not json")});

  auto ok = run_on(io, start_pairing(created.url(), "my host"));
  // An io_context whose run has ended stays stopped. Without the restart the next `run_on` would
  // return at once, before its coroutine got anywhere.
  io.restart();
  // The result has two layers: the outer one must hold a value before the inner success or error
  // may be looked at. The streamed text is evaluated on failure alone, when an error is there to
  // read.
  ASSERT_TRUE(ok && ok->has_value()) << (ok ? ok->error().message() : "");
  EXPECT_EQ(**ok, (PendingPairing{"d", "u", "v", 9}));
  // The recorded request is the raw HTTP text, so the body is its end and the request line can be
  // searched for as sent.
  EXPECT_TRUE(created.requests().at(0).ends_with(R"({"agentName":"my host"})"));
  EXPECT_NE(created.requests().at(0).find("POST /api/pairing/start HTTP/1.1\r\n"), std::string::npos);

  auto refused = run_on(io, start_pairing(conflict.url(), "x"));
  io.restart();
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().message(), R"(pairing start failed (HTTP 409): {"error":"taken"})");

  auto bad = run_on(io, start_pairing(garbage.url(), "x"));
  ASSERT_TRUE(bad && !bad->has_value());
  // Status 200 passes the status check, so the failure has to come from the decoder and not read
  // as an HTTP refusal.
  EXPECT_NE(bad->error().message().find("parse error"), std::string::npos);
}

// The first three replies must each lead to another poll: a server error, a pending answer, and
// `Approved` with a capital letter. The status is compared exactly, so the `no` credentials in the
// third reply must not be taken.
TEST_F(PairingFlowTest, PollsThroughErrorsAndPendingUntilApproved) {
  asio::io_context io;
  FakeControlPlane server(io, {http_reply(503, "later"), http_reply(200, R"({"status":"pending"})"),
                               http_reply(200, R"({"status":"Approved","agentId":"no","token":"no"})"),
                               http_reply(200, R"({"status":"approved","agentId":"a-7","token":"t-7",)"
                                               R"("edgeAddr":"edge.test:7443"})")});
  auto got = run_on(io, poll_pairing(INTERVAL, server.url(), pending(60), config_path()));
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().message() : "");
  // Two values are derived, not sent: the server name is the host of `edge.test:7443`, and the
  // console URL is the origin of the verify URL.
  const SavedAgentConfig expected{"a-7", "t-7", "edge.test:7443", "edge.test", {}, "https://cp.test"};
  EXPECT_EQ(**got, expected);
  // Four requests for four replies: no early end, and no further poll after the approval.
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(server.requests()[0].ends_with(R"({"deviceCode":"dev-secret"})"));
  EXPECT_NE(server.requests()[0].find("POST /api/pairing/poll HTTP/1.1\r\n"), std::string::npos);

  // The file is written by `poll_pairing` itself, so the credentials are on disk by the time the
  // caller gets them.
  auto saved = load_saved_config(config_path());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, expected);
#ifndef _WIN32  // the Windows access list is looked at by the saved configuration's own tests
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A control plane in trouble is heard once per kind of trouble, with its status and the start of
// its body, and once more when it answers again; pending answers in between say nothing.
TEST_F(PairingFlowTest, RefusedPollsAreLoggedOncePerChangeAndTheRecoveryToo) {
  velmora::test::LogCapture capture;
  asio::io_context io;
  // Traced through: the first 503 warns, the second is the same trouble and stays silent, the 502
  // is a change and warns, pending brings the recovery line, and the approval adds nothing. The
  // 300-byte body is cut to 200 bytes plus three dots.
  FakeControlPlane server(io, {http_reply(503, "busy"), http_reply(503, "busy"), http_reply(502, std::string(300, 'x')),
                               http_reply(200, R"({"status":"pending"})"),
                               http_reply(200, R"({"status":"approved","agentId":"a","token":"t"})")});
  auto got = run_on(io, poll_pairing(INTERVAL, server.url(), pending(60), config_path()));
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().message() : "");
  std::vector<std::pair<log::Level, std::string>> heard;
  // The whole list is compared, so an extra line under the agent target fails the test just as a
  // missing one does.
  for (const auto& e : capture.events_for(log::targets::agent)) heard.emplace_back(e.level, e.rendered);
  const std::vector<std::pair<log::Level, std::string>> expected{
      {log::Level::warn, "The control plane answered a poll with HTTP 503, polling again: busy"},
      {log::Level::warn, "The control plane answered a poll with HTTP 502, polling again: " + std::string(200, 'x') + "..."},
      {log::Level::info, "The control plane answers polls again"},
  };
  EXPECT_EQ(heard, expected);
}

TEST_F(PairingFlowTest, PollFailuresWriteNothing) {
  asio::io_context io;
  // A 410 ends the pairing at once, unlike the 503 below, which is polled again until the
  // deadline.
  FakeControlPlane gone(io, {http_reply(200, R"({"status":"pending"})"), http_reply(410, "")});
  FakeControlPlane no_token(io, {http_reply(200, R"({"status":"approved","agentId":"a"})")});
  // Both values are the same, yet the repeated key alone refuses the reply.
  FakeControlPlane garbage(io, {http_reply(200, R"({"status":"approved","status":"approved"})")});
  FakeControlPlane busy(io, {http_reply(503, "")});
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t expires;
    const char* error;
    std::size_t requests_at_least;
  };
  const Case cases[] = {
      {"410", gone.url(), 60, "pairing code expired before approval", 2},
      {"approval without token", no_token.url(), 60, "missing token in approval", 1},
      {"bad JSON", garbage.url(), 60, "duplicate field `status`", 1},
      {"503 until the deadline", busy.url(), 1, "pairing timed out waiting for approval", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 503 case lives for one second and polls every 200ms, giving about five requests; at 20ms
    // the count would be near fifty and harder to bound.
    auto got = run_on(io, poll_pairing(INTERVAL * (c.expires == 1 ? 10 : 1), c.url, pending(c.expires), config_path()));
    io.restart();
    ASSERT_TRUE(got && !got->has_value());
    EXPECT_EQ(got->error().message(), c.error);
    // The cases share one path, so a file written by an earlier case would be noticed here too.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
  }
  // The bounds leave room around five for timer delays on a busy machine.
  EXPECT_GE(busy.requests().size(), 3u);
  EXPECT_LE(busy.requests().size(), 6u);  // one poll per 200ms over one second
}

// The server would approve the first poll, so a timeout here proves that the deadline is checked
// before anything is sent.
TEST_F(PairingFlowTest, ZeroLifetimeSendsNothing) {
  asio::io_context io;
  FakeControlPlane server(io, {http_reply(200, R"({"status":"approved","agentId":"a","token":"t"})")});
  auto got = run_on(io, poll_pairing(INTERVAL, server.url(), pending(0), config_path()));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error().message(), "pairing timed out waiting for approval");
  EXPECT_TRUE(server.requests().empty());
}

// Added to a clock reading without care, UINT64_MAX seconds would wrap into the past and the
// pairing would look expired at once. The immediate approval shows that the deadline still lies
// ahead.
TEST_F(PairingFlowTest, HugeLifetimeDoesNotOverflow) {
  asio::io_context io;
  FakeControlPlane server(io, {http_reply(200, R"({"status":"approved","agentId":"a","token":"t"})")});
  auto got = run_on(io, poll_pairing(INTERVAL, server.url(), pending(UINT64_MAX), config_path()));
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().message() : "");
  EXPECT_EQ((*got)->agent_id, "a");
}

}  // namespace
}  // namespace velmora::agent
