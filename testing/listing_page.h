// The listing page a folder should get, written out here from the page's rules rather than
// with the server's own helpers, so that a fault shared by both cannot hide.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace file_server::testing_support {

struct ListedName {
  std::string name;
  bool is_folder = false;
};

inline std::string url_encoded_for_test(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("_.-~/").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

inline std::string html_escaped_for_test(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page of the folder shown as `shown` ("/" or "/a/b/") holding `entries` in any order,
// whose links carry `auth_query`: the names sorted by their lowered bytes, ties by the bytes.
inline std::string expected_listing_page(std::string_view shown, std::vector<ListedName> entries,
                                         std::string_view auth_query) {
  auto lowered = [](std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  std::vector<std::pair<std::string, ListedName>> keyed;
  for (ListedName& e : entries) keyed.emplace_back(lowered(e.name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  const std::string title = "Directory listing for " + html_escaped_for_test(shown);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
  const std::string query = "?" + html_escaped_for_test(auth_query);
  for (const auto& [key, e] : keyed) {
    const std::string slash = e.is_folder ? "/" : "";
    page += "<li><a href=\"" + url_encoded_for_test(e.name) + slash + query + "\">" +
            html_escaped_for_test(e.name) + slash + "</a></li>\n";
  }
  return page + "</ul>\n<hr>\n</body>\n</html>\n";
}

}  // namespace file_server::testing_support
