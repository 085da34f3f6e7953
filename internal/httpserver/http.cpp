/*
 * Keeps header fields in one vector that is scanned from the front, so arrival order and repeated
 * names survive. Cookies are parsed afresh from those fields on each call. The writer holds its
 * body in one of two forms, a borrowed view or an owned string, and turns the first into the
 * second when more data follows. The first nonzero status sticks, so a status has to be chosen
 * before any body is written.
 */
#include "internal/httpserver/http.h"

#include <algorithm>

#include "internal/base/text.h"

namespace stowage::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // With repeated names the first field wins; the view points into fields_ and lasts only until
  // that field is changed or removed.
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCaseASCII(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCaseASCII(k, name)) out.emplace_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removes every field of that name, so the new one lands at the end of the list; value must not
  // view a field removed here.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCaseASCII(f.first, name); });
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues)
    if (k == name) return v;
  return {};
}

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : headers.values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpaces(line.substr(0, semi));
      // Steps past this part before the checks below, so that `continue` still moves forward.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // Parts without a name or "=" are skipped: `a=1; b; =x; c="2"` gives a=1 and c=2.
      if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(value));
    }
  }
  return out;
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  // Copies the borrowed bytes first, so that data follows them in order.
  if (static_) {
    body_.assign(staticBody_);
    static_ = false;
  }
  body_.append(data);
}

void ResponseWriter::writeStatic(std::string_view data) {
  if (static_ || !body_.empty()) return write(data);
  writeHeader(200);
  staticBody_ = data;
  static_ = true;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // Must come before write, which would otherwise fix the status at 200.
    w.writeHeader(status);
    const char* text = status == 301 ? "Moved Permanently" : status == 302 ? "Found"
                     : status == 307 ? "Temporary Redirect" : "Redirect";
    w.write("<a href=\"" + escapeMarkup(location) + "\">" + text + "</a>.\n\n");
    return;
  }
  w.writeHeader(status);
}

}  // namespace stowage::http
