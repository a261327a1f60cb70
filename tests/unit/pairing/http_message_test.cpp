// The request text and the reading of responses: head split, status, chunked bodies, UTF-8.
#include <gtest/gtest.h>

#include "pairing/http_message.hpp"

namespace velmora::agent {
namespace {

TEST(HttpMessageTest, RequestTextIsExact) {
  auto url = parse_control_url("https://cp-host:8443/prefix/").value();
  // The body is 17 bytes: two braces, 11 for the quoted key, a colon and 3 for the quoted value.
  // The base path "/prefix/" joins the request path with a single slash.
  EXPECT_EQ(build_post_request(url, "/api/pairing/start", R"({"agentName":"x"})"),
            "POST /prefix/api/pairing/start HTTP/1.1\r\nHost: cp-host:8443\r\nContent-Type: application/json\r\n"
            "Content-Length: 17\r\nConnection: close\r\n\r\n{\"agentName\":\"x\"}");
  // The length is in bytes, not characters.
  auto plain = parse_control_url("http://cp").value();
  // Two quotes around a two-byte character make 4 bytes but only 3 characters.
  EXPECT_NE(build_post_request(plain, "/p", "\"\xC3\xA9\"").find("Content-Length: 4\r\n"), std::string::npos);
}

// Each raw answer is split at its first blank line; the head gives the status and decides whether
// the body goes through chunked decoding.
TEST(HttpMessageTest, Responses) {
  struct Case {
    const char* name;
    std::string raw;
    std::uint16_t status;
    std::string body;
  };
  // Chunks of 4 and 3 bytes followed by the closing zero chunk, which decode to "abcdefg".
  const std::string chunks = "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  // The Transfer-Encoding name must match as a whole but in any case, and "chunked" may stand in a
  // list; a gzip coding beside it is not undone. Chunks are joined before invalid UTF-8 is
  // replaced: checked one by one, the halves C3 and A9 would each be invalid, though together they
  // form one character.
  const Case cases[] = {
      {"empty body", "HTTP/1.1 410 Gone\r\n\r\n", 410, ""},
      {"body after the blank line, Content-Length ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
      {"status with plus", "HTTP/1.1 +201 Created\r\n\r\nx", 201, "x"},
      {"LF-only lines in the head", "HTTP/1.1 503 Busy\nX: y\r\n\r\nz", 503, "z"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 200, "abcdefg"},
      {"chunked among other codings", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n" + chunks, 200,
       "abcdefg"},
      {"header name in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + chunks, 200, "abcdefg"},
      {"not chunked without the header", "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", 200,
       "4\r\nabcd\r\n"},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\na\xFF" "b", 200, "a\xEF\xBF\xBD" "b"},
      {"chunk boundary inside a character",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n", 200, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_http_response(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(HttpMessageTest, ResponseErrors) {
  struct Case {
    std::string raw;
    const char* error;
  };
  // The blank line is looked for first, so text without one is malformed whatever its status line
  // says. With a blank line present, even an empty head gets as far as the status check. 65536
  // fails there because the status is a 16-bit number, whose largest value is 65535.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", "malformed HTTP response from control plane"},
      {"", "malformed HTTP response from control plane"},
      {"HTTP/1.1 OK\r\n\r\n{}", "missing HTTP status code"},
      {"HTTP/1.1\r\n\r\n", "missing HTTP status code"},
      {"HTTP/1.1 65536 Big\r\n\r\n", "missing HTTP status code"},
      {"\r\n\r\n", "missing HTTP status code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parse_http_response(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// decode_chunked returns a plain string and reports no error: at the first thing it cannot read it
// stops and keeps the chunks already decoded.
TEST(HttpMessageTest, ChunkedDecodingStopsQuietly) {
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  // Sizes are hexadecimal, so " A " means 10 bytes. A chunk that is cut short is dropped whole: 9
  // bytes are announced, fewer are left, and "efg" does not appear. The 17-digit size is 2^64 and
  // does not fit in 64 bits. Sixteen f digits do fit, but adding that size to a position would
  // wrap around, so the bounds check has to hold for it too.
  const Case cases[] = {
      {"second chunk longer than what is left", "4\r\nabcd\r\n9\r\nefg\r\n", "abcd"},
      {"no line end", "4", ""},
      {"chunk extension", "4;x=1\r\nabcd\r\n", ""},
      {"blanks and capitals around the size", " A \r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"plus sign", "+2\r\nab\r\n", "ab"},
      {"chunk not followed by CR LF", "2\r\nabX1\r\nc\r\n", "ab"},
      {"trailers ignored", "1\r\na\r\n0\r\nX-Trailer: y\r\n\r\n", "a"},
      {"size beyond 64 bits", "10000000000000000\r\nab\r\n", ""},
      {"huge size within 64 bits", "ffffffffffffffff\r\nab\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_chunked(c.raw), c.body);
  }
}

// Where the reading of an answer stops: at the limit of its head (no blank line yet) or of its
// body (counted as sent, chunk lines included), wherever the limit falls in a read.
TEST(HttpMessageTest, AnswersPastTheirLimitsAreRefused) {
  struct Case {
    const char* name;
    std::string received;
    const char* part;  // the part named in the error, or none when the answer is within its limits
  };
  // Ends with its own line break, so one more "\r\n" after it makes the blank line that closes the
  // head.
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string filler_line = "X-Filler: " + std::string(80, 'a') + "\r\n";
  // Grows by whole 92-byte lines until it is past the limit, by 92 bytes at most.
  std::string long_head = head;
  while (long_head.size() <= MAX_RESPONSE_HEAD) long_head += filler_line;
  // The blank line itself is not counted, so a head of exactly MAX_RESPONSE_HEAD bytes passes, and
  // the body is counted apart from the head. An unfinished head within the limit is no error here,
  // since more may still arrive; parse_http_response is what refuses it as malformed.
  const Case cases[] = {
      {"small answer", head + "\r\n{}", nullptr},
      {"head just at its limit", head + std::string(MAX_RESPONSE_HEAD - head.size(), 'h') + "\r\n\r\n", nullptr},
      {"head without its end, still short", head + filler_line, nullptr},
      {"head without its end past the limit", long_head, "head"},
      {"head past the limit with its end", long_head + "\r\n\r\n{}", "head"},
      {"body at its limit", head + "\r\n" + std::string(MAX_RESPONSE_BODY, 'b'), nullptr},
      {"body one byte past", head + "\r\n" + std::string(MAX_RESPONSE_BODY + 1, 'b'), "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_response_size(c.received);
    if (c.part == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      // Rows within the limits stop here, as they have neither an error to read nor a part name to
      // build the message from.
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(),
              std::string("the control plane's answer is too large: its ") + c.part +
                  " passed 64 KiB, far more than a pairing answer needs; check --control-url (VELMORA_CONTROL_URL)");
  }
}

}  // namespace
}  // namespace velmora::agent
