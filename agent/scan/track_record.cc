#include "agent/scan/track_record.h"

#include <utility>

#include "file_server/url_path.h"

namespace agent {

Json track_record_json(const TrackRecord& r) {
  JsonObject o;
  o.set("title", Json(r.title));
  o.set("artist", Json(r.artist));
  o.set("album", Json(r.album));
  o.set("path", Json(r.path));
  o.set("rel_path", Json(r.rel_path));
  o.set("file_size", Json(r.file_size));
  o.set("mtime", Json(r.mtime));
  o.set("duration_sec", r.duration_sec ? Json(*r.duration_sec) : Json());
  o.set("track_id", Json(r.track_id));
  o.set("stream_url", Json(r.stream_url));
  return Json(std::move(o));
}

// Building the Json object first copied every text and cost four times as much, twice per
// record (the submission body is written once to count its bytes and once to send them).
void append_track_record_json(std::string& out, const TrackRecord& r) {
  const auto text = [&out](const char* member, const std::string& value) {
    out += member;
    append_json_string(out, value);
  };
  text("{\"title\": ", r.title);
  text(", \"artist\": ", r.artist);
  text(", \"album\": ", r.album);
  text(", \"path\": ", r.path);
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
  text(", \"stream_url\": ", r.stream_url);
  out += '}';
}

void append_track_record_json(std::string& out, const TrackRecord& r, const RecordLinks* links) {
  if (links == nullptr || !r.path.empty()) {
    append_track_record_json(out, r);
    return;
  }
  TrackRecord whole;
  whole.title = r.title;
  whole.artist = r.artist;
  whole.album = r.album;
  whole.path = links->root;
  if (whole.path.back() != '/') whole.path += '/';
  whole.path += r.rel_path;
  whole.rel_path = r.rel_path;
  whole.file_size = r.file_size;
  whole.mtime = r.mtime;
  whole.duration_sec = r.duration_sec;
  whole.track_id = r.track_id;
  whole.stream_url = file_server::file_url(links->base_url, r.rel_path, links->auth_query);
  append_track_record_json(out, whole);
}

}  // namespace agent
