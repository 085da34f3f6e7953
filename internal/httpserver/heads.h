#pragma once
// The heads of requests and answers, apart from any socket: our Request from
// the header Beast parsed, and the bytes of an answer's status line and
// header fields. Plain functions of their arguments, so that what the server
// reads and writes can be checked case by case. Private to the server.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace stowage::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Gives the parser bytes of a request head as they arrive, like
// parser.put, and sets `folded` when the bytes it took hold a folded field
// line (one that starts with a blank, continuing the field before it). Beast
// joins such a line into the field's value, so only the bytes show the fold.
// Beast takes a field only together with the byte after its line end, so a
// field and its continuation lines are always taken by the same call.
[[nodiscard]] size_t putHead(RequestParser& parser, boost::asio::const_buffer bytes, boost::beast::error_code& ec,
                             bool& folded);

// What reading a request's head decided beyond the Request itself.
struct RequestHead {
  // 0 when the request goes to the handler; otherwise the status the server
  // answers with itself before closing: 400 for a target that is no path,
  // for a missing or repeated Host, for a folded field line or for a
  // Transfer-Encoding other than chunked alone; 501 for transfer codings
  // before chunked (the server decodes none); 417 for an expectation it
  // cannot meet.
  int refusal = 0;
  bool keepAlive = false;
  bool http10 = false;          // the answer must say keep-alive to keep it
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
};

// Fills req's method, target, path, query, header fields and peer address
// from a request whose head Beast parsed (its body is read later, through
// the buffer body); `folded` is what putHead saw in its bytes. A target in
// absolute form ("http://host/p") gives its path; the path stays
// percent-encoded but must decode. The body's framing must be one that every
// reader of the request agrees on: a Transfer-Encoding, all its fields read
// as one list, is chunked alone (Beast itself refuses it beside a
// Content-Length), and no field line is folded.
[[nodiscard]] RequestHead requestFromHeader(const boost::beast::http::request<boost::beast::http::buffer_body>& msg,
                                            std::string_view peerAddress, bool folded, Request& req);

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
[[nodiscard]] bool bodyAllowed(int status);

// How an answer leaves its connection.
struct AnswerFraming {
  bool keepAlive = false;
  bool http10 = false;  // the request was HTTP/1.0
};

// The status line and header of an answer, through the blank line. The
// handler's own Connection fields give way to the server's; the fields of
// `everyAnswer`, Date (given as `date`) and Content-Length (the body's size,
// where a body is allowed) are added unless the handler set fields of those
// names.
[[nodiscard]] std::string answerHead(int status, const Headers& headers, const Headers& everyAnswer, size_t bodySize,
                                     AnswerFraming framing, std::string_view date);

// The whole answer the server sends by itself to a request it cannot take,
// closing the connection: the status and its reason as plain text, with the
// fields of `everyAnswer`.
[[nodiscard]] std::string refusalAnswer(int status, const Headers& everyAnswer);

}  // namespace stowage::http
