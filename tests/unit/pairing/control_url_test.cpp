// Taking control URLs apart, the Host header and the request target.
#include <gtest/gtest.h>

#include "pairing/control_url.hpp"

namespace velmora::agent {
namespace {

// Each row takes one URL through parse_control_url and checks the stored parts, then the Host
// header built back from them.
TEST(ControlUrlTest, Parts) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    // Trailing slashes are dropped: "/a/b//" becomes "/a/b" and a bare "//" becomes empty. A
    // request path that starts with a slash can then be appended directly.
    const char* base_path;
    // The port appears only when it differs from the scheme's default: 443 is left out for https,
    // while 80 on https stays as "cp-host:80".
    const char* host_header;
  };
  const Case cases[] = {
      {"  https://cp-host//  ", true, "cp-host", 443, "", "cp-host"},
      {"http://192.0.2.10:8080", false, "192.0.2.10", 8080, "", "192.0.2.10:8080"},
      {"https://cp-host:443", true, "cp-host", 443, "", "cp-host"},
      {"https://cp-host:80", true, "cp-host", 80, "", "cp-host:80"},
      {"http://cp-host:80/", false, "cp-host", 80, "", "cp-host"},
      {"https://cp-host:8443/base/", true, "cp-host", 8443, "/base", "cp-host:8443"},
      {"https://cp-host/a/b//", true, "cp-host", 443, "/a/b", "cp-host"},
      // A port that does not parse leaves the whole authority as the host, with the default port.
      {"https://cp-host:", true, "cp-host:", 443, "", "[cp-host:]"},
      {"https://cp-host:99999", true, "cp-host:99999", 443, "", "[cp-host:99999]"},
      {"http://cp-host:+81", false, "cp-host", 81, "", "cp-host:81"},
      // Bracketed IPv6 literals: the brackets go, and come back in the Host header.
      {"http://[::1]:8080/x", false, "::1", 8080, "/x", "[::1]:8080"},
      {"https://[2001:db8::1]", true, "2001:db8::1", 443, "", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_control_url(c.url);
    // The checks below dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->base_path, c.base_path);
    EXPECT_EQ(url->host_header(), c.host_header);
  }
}

TEST(ControlUrlTest, RefusedSchemes) {
  // The scheme is matched exactly, in lower case and with both slashes. A missing scheme gets no
  // default, and blanks alone count as an empty URL.
  for (const char* text : {"", "   ", "ftp://cp-host", "HTTPS://cp-host", "cp-host:443", "http:/cp-host"}) {
    SCOPED_TRACE(text);
    auto url = parse_control_url(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), "control URL must start with http:// or https://");
  }
}

TEST(ControlUrlTest, TargetJoinsBasePathAndRequestPath) {
  EXPECT_EQ(parse_control_url("https://cp-host/prefix")->target("/api/pairing/start"), "/prefix/api/pairing/start");
  // The base path is stored as "/base", so the join has one slash, not two.
  EXPECT_EQ(parse_control_url("https://cp-host/base/")->target("/api/pairing/poll"), "/base/api/pairing/poll");
  EXPECT_EQ(parse_control_url("https://cp-host")->target("/api/pairing/poll"), "/api/pairing/poll");
}

// Plain http:// only to this machine: a pairing answer carries the token, the Edge's address and
// the CA to trust.
TEST(ControlUrlTest, PlainHttpOnlyForALoopbackHost) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://cp-host", true},
      {"https://192.0.2.10", true},
      {"http://127.0.0.1:8787", true},
      {"http://127.1.2.3", true},
      {"http://[::1]:8787", true},
      {"http://[::ffff:127.0.0.1]:8787", true},
      {"http://localhost:8787", true},
      {"http://LocalHost.", true},
      {"http://cp-host", false},
      {"http://192.0.2.10:8080", false},
      {"http://0.0.0.0:8787", false},
      {"http://[::]:8787", false},
      {"http://[::ffff:192.0.2.10]", false},
      {"http://localhost.cp-host", false},
      {"http://127.0.0.1.cp-host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_control_url(c.url).value();
    // Parsing alone accepts plain http for any host, as the Parts rows show; the refusal comes
    // from this separate step.
    const auto checked = check_url_transport(url);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "plain http:// is only accepted for a control plane on this machine (a loopback address or "
                "localhost), not for " + url.host + ": use https:// in the control URL");
    }
  }
}

}  // namespace
}  // namespace velmora::agent
