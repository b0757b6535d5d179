#include "server/invite_page.h"

#include "client/modules/protocol.h"

namespace orvane::server {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> invite_page(std::string_view code) {
  const std::string normal = protocol::normalize_code(code);
  // A code that normalizing would change is refused rather than rewritten, so only the normal
  // spelling gets a page. An empty normal form is refused as well.
  if (normal.empty() || normal != code) {
    return std::nullopt;
  }
  // The code is escaped even after passing normalization, because it lands both in element text
  // and inside the href attribute.
  const std::string safe = html_escape(normal);
  const std::string link = "orvane://join/" + safe;
  return "<!DOCTYPE html>\n"
         "<html lang=\"ru\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Orvane — приглашение " +
         safe +
         "</title></head>\n"
         "<body style=\"font-family:sans-serif;text-align:center;margin-top:15vh\">\n"
         "<h1>Приглашение в комнату Orvane</h1>\n"
         "<p style=\"font-size:2em;letter-spacing:0.2em\"><code>" +
         safe +
         "</code></p>\n"
         "<p><a href=\"" +
         link +
         "\">Открыть в Orvane</a></p>\n"
         "<p>Если программа не открылась, введите код в окне Orvane и нажмите кнопку входа.</p>\n"
         "</body></html>\n";
}

}  // namespace orvane::server
