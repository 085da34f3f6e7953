/*
 * Checks case by case, without a socket, how request heads are read and answer heads are written.
 * On the reading side, parseHead runs raw text through putHead and Beast's parser, hands the fold
 * flag on to requestFromHeader and returns what both produced. On the writing side, headersOf
 * builds the fields for answerHead and refusalAnswer, and their output is compared as one string,
 * so field order and line ends count too. The tests share only constant data, and each parse has
 * its own parser, so no case depends on one before it.
 */
#include "internal/httpserver/heads.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <utility>
#include <vector>

namespace stowage::http {
namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The expected strings of the answer tests spell these fields out in this order, so a change here
// must be made there too. Having two lets a case override one by name and still see the other
// added.
const Fields kEveryAnswer = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};

// Goes through add once for each pair, so a name given twice, such as Set-Cookie, is expected to
// stay two fields in the order listed.
Headers headersOf(const Fields& fields) {
  Headers h;
  for (const auto& [k, v] : fields) h.add(k, v);
  return h;
}

// Beast parses `head` the way the server does: the header alone, the body
// left for later. The bytes arrive in two pieces, the first `split` bytes
// long, and what the parser leaves waits for the next piece.
struct Parsed {
  // The tests unpack this by position with structured bindings, so req must stay before head.
  Request req;
  RequestHead head;
};
Parsed parseHead(const std::string& head, size_t split = 0) {
  RequestParser parser;
  // Beast holds a Content-Length against its body limit while still in the header. With the limit
  // lifted, the length a case declares cannot become a parse error before requestFromHeader is
  // reached.
  parser.body_limit(boost::none);
  std::string buffered;
  // Set to false once for the whole head, not once for each piece: putHead never clears it, so a
  // fold seen in the first piece is still known after the second.
  bool folded = false;
  for (std::string_view piece : {std::string_view(head).substr(0, split), std::string_view(head).substr(split)}) {
    buffered += piece;
    boost::beast::error_code ec;
    // Only the bytes the parser took are dropped; the rest is offered again with the next piece
    // joined on. If "X-A: a\r\n b" is cut just after its line end, the field stays in buffered
    // after the first call, and the second call sees the line end and the blank side by side,
    // which is how the fold is found.
    buffered.erase(0, putHead(parser, boost::asio::const_buffer(buffered.data(), buffered.size()), ec, folded));
    // need_more is the normal result for a head cut short, and for the empty first piece that a
    // split of 0 gives. Any other error fails the test, so the refusals in the tables must come
    // from requestFromHeader, not from Beast.
    if (ec != bhttp::error::need_more) {
      EXPECT_FALSE(ec) << ec.message() << " in " << head;
    }
  }
  // The loop alone would let an unfinished head pass, since need_more is accepted after the second
  // piece as well. These two checks require that the header's end was reached and that no bytes
  // were left over.
  EXPECT_EQ(buffered, "") << head;
  EXPECT_TRUE(parser.is_header_done()) << head;
  Parsed out;
  out.head = requestFromHeader(parser.get(), "192.0.2.7", folded, out.req);
  return out;
}

TEST(RequestFromHeader, TakesTheRequestAndDecidesHowToAnswer) {
  struct Case {
    std::string head;
    std::string method, target, path, query;
    // A row that ends early keeps these defaults: an accepted HTTP/1.1 request on a connection
    // that stays open. A row that changes a flag must write out the refusal of 0 to reach it.
    int refusal = 0;
    bool keepAlive = true, http10 = false, expectContinue = false;
  } cases[] = {
      {"GET /a%20b?x=1&y= HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/a%20b?x=1&y=", "/a%20b", "x=1&y="},
      {"POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n", "POST", "/up", "/up", ""},
      {"GET /? HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/?", "/", ""},
      // absolute form: the path and query only
      {"GET http://files.test:8080/d/f?v=2 HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "http://files.test:8080/d/f?v=2",
       "/d/f", "v=2"},
      {"GET https://files.test HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "https://files.test", "/", ""},
      // what keeps the connection open
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET", "/", "/", "", 0, false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 0, false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "/", "", 0, true, true},
      // expectations: only 100-continue, and none in HTTP/1.0
      {"PUT /f HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n\r\n", "PUT", "/f", "/f", "", 0, true, false, true},
      {"PUT /f HTTP/1.1\r\nHost: t\r\nExpect: 100-Continue\r\n\r\n", "PUT", "/f", "/f", "", 0, true, false, true},
      {"PUT /f HTTP/1.1\r\nHost: t\r\nExpect: 200-ok\r\n\r\n", "PUT", "/f", "/f", "", 417},
      {"PUT /f HTTP/1.0\r\nExpect: 200-ok\r\n\r\n", "PUT", "/f", "/f", "", 0, false, true, false},
      // refused: no path, a path that does not decode, no or two Hosts
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", "OPTIONS", "*", "*", "", 400},
      {"GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "a/b", "a/b", "", 400},
      {"GET ?q HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "?q", "", "q", 400},
      {"GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/a%2", "/a%2", "", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/a%zz", "/a%zz", "", 400},
      {"GET / HTTP/1.1\r\n\r\n", "GET", "/", "/", "", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "GET", "/", "/", "", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "GET", "/", "/", "", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    auto [req, head] = parseHead(tc.head);
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    EXPECT_EQ(req.path, tc.path);
    EXPECT_EQ(req.rawQuery, tc.query);
    EXPECT_EQ(req.peerAddress, "192.0.2.7");
    EXPECT_EQ(head.refusal, tc.refusal);
    // A refusal can return before the flags are set: "OPTIONS *" leaves keepAlive false where its
    // row has the default true. Method, target, path and query are filled before the first
    // refusal, so they are checked for refused requests too.
    if (tc.refusal) continue;
    EXPECT_EQ(head.keepAlive, tc.keepAlive);
    EXPECT_EQ(head.http10, tc.http10);
    EXPECT_EQ(head.expectContinue, tc.expectContinue);
  }
}

TEST(RequestFromHeader, KeepsEveryFieldAsSentInOrder) {
  auto [req, head] = parseHead(
      "GET / HTTP/1.1\r\nHost: files.test\r\nX-Custom-Name:  padded value \r\ncookie: a=1\r\n"
      "Cookie: b=2\r\nX-Empty:\r\n\r\n");
  EXPECT_EQ(head.refusal, 0);
  EXPECT_EQ(req.headers.all(), (Fields{{"Host", "files.test"},
                                       {"X-Custom-Name", "padded value"},
                                       {"cookie", "a=1"},
                                       {"Cookie", "b=2"},
                                       {"X-Empty", ""}}));
  // The lookup ignores case: COOKIE is spelled like neither field, yet finds both.
  EXPECT_EQ(req.headers.values("COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

// A body's framing must leave no doubt: Transfer-Encoding, all its fields
// read as one list, is chunked alone, and no line is folded. Each head is
// also parsed in two pieces split at every byte, as it may arrive.
TEST(RequestFromHeader, TakesOnlyUnambiguousFraming) {
  // The 501 rows are well formed lists that end in their only chunked: "gzip ,\tdeflate, compress
  // , chunked" counts four codings and one chunked. "gzip, chunked, chunked" counts two chunked
  // and gets 400, because that test comes before the one for 501.
  struct Case {
    std::string fields;
    // A fold is refused before the codings are read, so "gzip,\r\n chunked" gives 400, although
    // the joined value alone would give 501.
    int refusal;
  } cases[] = {
      {"Transfer-Encoding: chunked", 0},
      {"Transfer-Encoding: Chunked", 0},
      {"Transfer-Encoding: CHUNKED", 0},
      {"Transfer-Encoding:\tchunked\t", 0},
      // chunked not last, twice, or a list that is no list of tokens
      {"Transfer-Encoding: xchunked", 400},
      {"Transfer-Encoding: chunked, identity", 400},
      {"Transfer-Encoding: identity", 400},
      {"Transfer-Encoding: gzip", 400},
      {"Transfer-Encoding: chunked, chunked", 400},
      {"Transfer-Encoding: gzip, chunked, chunked", 400},
      {"Transfer-Encoding: ,chunked", 400},
      {"Transfer-Encoding: chunked,", 400},
      {"Transfer-Encoding: gzip,,chunked", 400},
      {"Transfer-Encoding: ", 400},
      {"Transfer-Encoding: \"chunked\"", 400},
      {"Transfer-Encoding: chunked;x=1", 400},
      {"Transfer-Encoding: gzip chunked", 400},
      // codings the server does not decode before chunked
      {"Transfer-Encoding: gzip, chunked", 501},
      {"Transfer-Encoding: gzip ,\tdeflate, compress , chunked", 501},
      {"Transfer-Encoding: x-unknown, chunked", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
      {"Transfer-Encoding: gzip\r\ntransfer-encoding: Chunked", 501},
      // folded lines, of any field
      {"Transfer-Encoding:\r\n chunked", 400},
      {"Transfer-Encoding: gzip,\r\n chunked", 400},
      {"X-A: a\r\n\tb\r\nTransfer-Encoding: chunked", 400},
      {"X-A: a\r\n b", 400},
      {"X-A: a\r\n b\r\n c\r\nX-B: d", 400},
      // blanks within and around values are no folds
      {"X-A: a b\r\nX-B:\t b \t", 0},
      {"X-A: a\r\nX-B: \tb", 0},
  };
  for (const auto& tc : cases) {
    const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\n" + tc.fields + "\r\n\r\n";
    // Stops one short of the full size, so the last line feed is always in the second piece. A
    // split at the very end would finish the header in the first piece and then call the parser
    // again with nothing.
    for (size_t split = 0; split < head.size(); ++split) {
      SCOPED_TRACE(head + " split at " + std::to_string(split));
      auto [req, got] = parseHead(head, split);
      EXPECT_EQ(got.refusal, tc.refusal);
      EXPECT_EQ(req.path, "/up");
    }
  }
}

TEST(AnswerHead, WritesStatusFieldsAndFraming) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  const std::string dateLine = "Date: " + date + "\r\n";
  // The flags are keepAlive, then http10. Of the four, only keep writes no Connection line, since
  // HTTP/1.1 stays open by default; both closing ones write the same line.
  const AnswerFraming keep{true, false}, close{false, false}, keep10{true, true}, close10{false, true};
  struct Case {
    const char* name;
    int status;
    Fields fields;
    size_t bodySize;
    AnswerFraming framing;
    std::string want;
    // Last and empty by default, so that only the rows about shared fields name it.
    Fields everyAnswer = {};
  } cases[] = {
      {"plain answer", 200, {{"Content-Type", "text/plain"}}, 5, keep,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + dateLine + "Content-Length: 5\r\n\r\n"},
      {"empty body still has a length", 404, {}, 0, keep, "HTTP/1.1 404 Not Found\r\n" + dateLine + "Content-Length: 0\r\n\r\n"},
      {"closing", 500, {}, 2, close,
       "HTTP/1.1 500 Internal Server Error\r\n" + dateLine + "Content-Length: 2\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept alive says so", 200, {}, 1, keep10,
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing", 200, {}, 1, close10,
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 1\r\nConnection: close\r\n\r\n"},
      {"no body, no length", 204, {{"X-A", "1"}}, 0, keep, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n" + dateLine + "\r\n"},
      {"not modified", 304, {{"ETag", "\"e\""}}, 0, close,
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n" + dateLine + "Connection: close\r\n\r\n"},
      {"informational", 101, {}, 0, keep, "HTTP/1.1 101 Switching Protocols\r\n" + dateLine + "\r\n"},
      {"the handler's length and date stand", 200,
       {{"content-length", "1000"}, {"date", "Mon, 14 Dec 2026 09:00:00 GMT"}}, 0, keep,
       "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\ndate: Mon, 14 Dec 2026 09:00:00 GMT\r\n\r\n"},
      {"the handler's Connection gives way", 303, {{"Location", "/x"}, {"connection", "keep-alive"}}, 3, close,
       "HTTP/1.1 303 See Other\r\nLocation: /x\r\n" + dateLine + "Content-Length: 3\r\nConnection: close\r\n\r\n"},
      {"fields repeat in order", 200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, 0, keep,
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n" + dateLine + "Content-Length: 0\r\n\r\n"},
      {"fields of every answer", 200, {{"Content-Type", "text/plain"}}, 1, keep,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
       "Referrer-Policy: no-referrer\r\n" + dateLine + "Content-Length: 1\r\n\r\n",
       kEveryAnswer},
      {"the handler's field of the same name stands", 204, {{"referrer-policy", "origin"}}, 0, close,
       "HTTP/1.1 204 No Content\r\nreferrer-policy: origin\r\nX-Content-Type-Options: nosniff\r\n" + dateLine +
           "Connection: close\r\n\r\n",
       kEveryAnswer},
  };
  for (const auto& tc : cases) {
    // The override cases rest on names matching in any case: the handler's "content-length" of
    // 1000 stands although bodySize is 0, and its "referrer-policy" keeps out the shared
    // Referrer-Policy but not X-Content-Type-Options.
    EXPECT_EQ(answerHead(tc.status, headersOf(tc.fields), headersOf(tc.everyAnswer), tc.bodySize, tc.framing, date),
              tc.want)
        << tc.name;
  }
}

// The expected text includes the body after the blank line. There is no Content-Length, so the
// closing of the connection marks where the body ends, and the Connection line is needed in each
// row.
TEST(RefusalAnswer, IsTheStatusAsPlainText) {
  const std::string every = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  struct Case {
    int status;
    Fields everyAnswer;
    std::string want;
  } cases[] = {
      {400, {}, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                "400 Bad Request"},
      {400, kEveryAnswer, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" + every +
                              "Connection: close\r\n\r\n400 Bad Request"},
      {417, kEveryAnswer, "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\n" + every +
                              "Connection: close\r\n\r\n417 Expectation Failed"},
      {431, kEveryAnswer, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                              every + "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {501, kEveryAnswer, "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n" + every +
                              "Connection: close\r\n\r\n501 Not Implemented"},
  };
  for (const auto& tc : cases) EXPECT_EQ(refusalAnswer(tc.status, headersOf(tc.everyAnswer)), tc.want);
}

}  // namespace
}  // namespace stowage::http
