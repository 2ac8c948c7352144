// Owning handles for libcurl's easy handle and header list, for the submission's POST and the
// loopback receiver's fetches alike.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace agent {

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

}  // namespace agent
