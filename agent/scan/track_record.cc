#include "agent/scan/track_record.h"

#include <string_view>
#include <utility>

#include "file_server/url_path.h"

namespace agent {

Json track_record_json(const TrackRecord& r) {
  JsonObject o;
  o.set("title", Json(r.title.view()));
  o.set("artist", Json(r.artist.view()));
  o.set("album", Json(r.album.view()));
  o.set("path", Json(r.path.view()));
  o.set("rel_path", Json(r.rel_path.view()));
  o.set("file_size", Json(r.file_size));
  o.set("mtime", Json(r.mtime));
  o.set("duration_sec", r.duration_sec ? Json(*r.duration_sec) : Json());
  o.set("track_id", Json(r.track_id.view()));
  o.set("stream_url", Json(r.stream_url.view()));
  return Json(std::move(o));
}

namespace {

// Building the Json object first copied every text and cost four times as much, twice per
// record (the submission body is written once to count its bytes and once to send them).
// `path` and `stream_url` stand for the record's own, which a lean record leaves empty.
void append_record(std::string& out, const TrackRecord& r, std::string_view path,
                   std::string_view stream_url) {
  const auto text = [&out](const char* member, std::string_view value) {
    out += member;
    append_json_string(out, value);
  };
  text("{\"title\": ", r.title);
  text(", \"artist\": ", r.artist);
  text(", \"album\": ", r.album);
  text(", \"path\": ", path);
  text(", \"rel_path\": ", r.rel_path);
  out += ", \"file_size\": ";
  out += std::to_string(r.file_size);
  out += ", \"mtime\": ";
  out += std::to_string(r.mtime);
  out += ", \"duration_sec\": ";
  if (r.duration_sec) {
    append_json_number(out, *r.duration_sec, false);
  } else {
    out += "null";
  }
  text(", \"track_id\": ", r.track_id);
  text(", \"stream_url\": ", stream_url);
  out += '}';
}

}  // namespace

void append_track_record_json(std::string& out, const TrackRecord& r) {
  append_record(out, r, r.path.view(), r.stream_url.view());
}

// Only the two made texts are built; the rest is written from the record as it stands, not
// from a copy of it.
void append_track_record_json(std::string& out, const TrackRecord& r, const RecordLinks* links) {
  if (links == nullptr || !r.path.empty()) {
    append_record(out, r, r.path.view(), r.stream_url.view());
    return;
  }
  std::string path;
  path.reserve(links->root.size() + 1 + r.rel_path.size());
  path += links->root;
  if (path.back() != '/') path += '/';
  path += r.rel_path.view();
  append_record(out, r, path,
                file_server::file_url(links->base_url, r.rel_path.view(), links->auth_query));
}

}  // namespace agent
