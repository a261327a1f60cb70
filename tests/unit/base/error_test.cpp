/*
 * Checks the text forms of an error with causes and the typed payload an error can carry. The
 * tests build errors by stacking context calls, so the text added last is the outermost one and is
 * printed first. The same stack is then read back as a one-line chain, a multi-line report or a
 * payload.
 */
#include <gtest/gtest.h>

#include "velmora/base/error.hpp"

namespace velmora {
namespace {

// The text from message() becomes the message of the Error that holds this payload.
struct Tagged {
  std::string reason;
  std::string message() const { return "tagged: " + reason; }
};

TEST(ErrorTest, ChainJoinsMessageAndCausesOutermostFirst) {
  Error inner("connection refused");
  Error mid = inner.context("failed to connect to 127.0.0.1:1");
  Error outer = mid.context("attempt failed");
  EXPECT_EQ(format_error_chain(outer), "attempt failed: failed to connect to 127.0.0.1:1: connection refused");
  // Calling context on inner must leave inner itself unchanged, so its own chain still has one
  // part.
  EXPECT_EQ(format_error_chain(inner), "connection refused");
}

TEST(ErrorTest, ReportShapes) {
  struct Case {
    const char* name;
    Error error;
    const char* report;
  };
  // A single cause is printed without a number, while two are numbered from 0. Line breaks inside
  // a text are escaped, so they can't add lines to the report.
  const Case cases[] = {
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause", Error("io").context("failed to read CA cert PEM: /x"),
       "Error: failed to read CA cert PEM: /x\n\nCaused by:\n    io\n"},
      {"two causes", Error("c").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {"a server's answer in the message and a cause",
       Error("<html>\n\x1b[2J").context("pairing start failed (HTTP 502): bad\r\ngateway"),
       "Error: pairing start failed (HTTP 502): bad\\r\\ngateway\n\nCaused by:\n    <html>\\n\\u{1b}[2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report) << c.name;
}

TEST(ErrorTest, TypedPayloadIsRecognisedByType) {
  Error e = Error::of(Tagged{"bad token"});
  ASSERT_NE(e.as<Tagged>(), nullptr);
  EXPECT_EQ(e.as<Tagged>()->reason, "bad token");
  EXPECT_EQ(e.message(), "tagged: bad token");
  EXPECT_EQ(Error("x").as<Tagged>(), nullptr);
}

TEST(ErrorTest, ContextKeepsThePayload) {
  const Error wrapped = Error::of(Tagged{"bad token"}).context("attempt failed").context("session");
  ASSERT_NE(wrapped.as<Tagged>(), nullptr);
  EXPECT_EQ(wrapped.as<Tagged>()->reason, "bad token");
  EXPECT_EQ(format_error_chain(wrapped), "session: attempt failed: tagged: bad token");
}

}  // namespace
}  // namespace velmora
