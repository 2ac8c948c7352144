#include "agent/scan/audio_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace agent {
namespace {

using FilePtr = std::unique_ptr<TagLib::File>;

struct Format {
  const char* name;  // as it appears in error descriptions
  bool (*detect)(TagLib::IOStream*);
  FilePtr (*open)(TagLib::IOStream*);
  std::array<const char*, 4> extensions;  // lower case, with the dot; unused slots null
};

template <typename F>
FilePtr open_as(TagLib::IOStream* s) {
  return std::make_unique<F>(s, true);
}
template <typename F>
FilePtr open_with_frames(TagLib::IOStream* s) {
  return std::make_unique<F>(s, TagLib::ID3v2::FrameFactory::instance(), true);
}

// Content checks run in this order (after the one the name suggests): the containers with an
// unambiguous signature first, MPEG (which only has frame sync words) last, so that a FLAC
// file with an ID3v2 tag in front, or a Vorbis file named .mp3, is still read as what it is.
constexpr std::array<Format, 14> FORMATS{{
    {"FLAC", TagLib::FLAC::File::isSupported, open_with_frames<TagLib::FLAC::File>,
     {".flac"}},
    {"Ogg FLAC", TagLib::Ogg::FLAC::File::isSupported, open_as<TagLib::Ogg::FLAC::File>,
     {".oggflac"}},
    {"Ogg Vorbis", TagLib::Vorbis::File::isSupported, open_as<TagLib::Vorbis::File>,
     {".ogg", ".oga"}},
    {"Ogg Opus", TagLib::Ogg::Opus::File::isSupported, open_as<TagLib::Ogg::Opus::File>,
     {".opus"}},
    {"Ogg Speex", TagLib::Ogg::Speex::File::isSupported, open_as<TagLib::Ogg::Speex::File>,
     {".spx"}},
    {"MP4", TagLib::MP4::File::isSupported, open_as<TagLib::MP4::File>,
     {".m4a", ".m4b", ".m4p", ".mp4"}},
    {"ASF", TagLib::ASF::File::isSupported, open_as<TagLib::ASF::File>, {".wma", ".asf"}},
    {"WAV", TagLib::RIFF::WAV::File::isSupported, open_as<TagLib::RIFF::WAV::File>,
     {".wav", ".wave"}},
    {"AIFF", TagLib::RIFF::AIFF::File::isSupported, open_as<TagLib::RIFF::AIFF::File>,
     {".aif", ".aiff", ".aifc"}},
    {"APE", TagLib::APE::File::isSupported, open_as<TagLib::APE::File>, {".ape"}},
    {"WavPack", TagLib::WavPack::File::isSupported, open_as<TagLib::WavPack::File>, {".wv"}},
    {"Musepack", TagLib::MPC::File::isSupported, open_as<TagLib::MPC::File>, {".mpc"}},
    {"TrueAudio", TagLib::TrueAudio::File::isSupported, open_as<TagLib::TrueAudio::File>,
     {".tta"}},
    {"MPEG", TagLib::MPEG::File::isSupported, open_with_frames<TagLib::MPEG::File>,
     {".mp3", ".mp2", ".mp1", ".mpga"}},
}};

const Format* format_named(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (const Format& f : FORMATS) {
    for (const char* ext : f.extensions) {
      if (ext != nullptr && base::lowered_ends_with(name, ext)) return &f;
    }
  }
  return nullptr;
}

// The content decides; the name only says which check to try first (the one that almost always
// answers) and is the last resort, so that a damaged file.flac is a FLAC file that does not parse.
const Format* format_of(TagLib::IOStream* stream, std::string_view path) {
  const Format* by_name = format_named(path);
  if (by_name != nullptr && by_name->detect(stream)) return by_name;
  for (const Format& f : FORMATS) {
    if (&f != by_name && f.detect(stream)) return &f;
  }
  return by_name;
}

// TagLib's FileStream goes through stdio, where every seek is an lseek and every length query
// an fstat: dozens of system calls per file. This stream keeps the position itself, knows the
// size from the one fstat, and serves small reads from one buffer. It cannot write at all.
class ReadOnlyFdStream : public TagLib::IOStream {
 public:
  ReadOnlyFdStream(base::UniqueFd fd, long size) : fd_(std::move(fd)), size_(size) {}

  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (pos_ >= size_) return {};
    const long n = static_cast<long>(std::min<unsigned long>(length, size_ - pos_));
    if (pos_ < buf_start_ || pos_ + n > buf_start_ + buf_len_) {
      if (n > static_cast<long>(buf_.size())) return read_direct(n);
      buf_start_ = pos_;
      buf_len_ = read_at(buf_.data(), static_cast<long>(buf_.size()), pos_);
    }
    const long avail = std::min(n, buf_start_ + buf_len_ - pos_);
    TagLib::ByteVector out(buf_.data() + (pos_ - buf_start_), static_cast<unsigned>(avail));
    pos_ += avail;
    return out;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    const long base = p == Beginning ? 0 : p == Current ? pos_ : size_;
    if (base + offset >= 0) pos_ = base + offset;
  }
  long tell() const override { return pos_; }
  long length() override { return size_; }
  void truncate(long) override {}

 private:
  // Fewer bytes than asked only at the end of the file or on a read error, as with stdio.
  long read_at(char* to, long n, long at) {
    long got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_.get(), to + got, static_cast<std::size_t>(n - got), at + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    return got;
  }
  TagLib::ByteVector read_direct(long n) {
    TagLib::ByteVector out(static_cast<unsigned>(n), '\0');
    const long got = read_at(out.data(), n, pos_);
    out.resize(static_cast<unsigned>(got));
    pos_ += got;
    return out;
  }

  base::UniqueFd fd_;
  long size_;
  long pos_ = 0;
  std::array<char, 16384> buf_{};
  long buf_start_ = 0;
  long buf_len_ = 0;
};

// TagLib reports parse trouble through a global debug listener that writes to standard error;
// the agent's output is its own, and a bad file is reported once, as a tag error.
class SilentListener : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silence_taglib() {
  static SilentListener listener;
  static const bool installed = [] {
    TagLib::setDebugListener(&listener);
    return true;
  }();
  (void)installed;
}

std::string first_value(const TagLib::PropertyMap& props, const char* key) {
  const auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty()) return {};
  return it->second.front().to8Bit(true);
}

// strerror may share one buffer between threads; the category's message does not.
std::string system_error_text() { return std::generic_category().message(errno); }

AudioFileInfo error_info(std::string text) {
  AudioFileInfo info;
  info.outcome = AudioFileInfo::Outcome::Error;
  info.error = std::move(text);
  return info;
}

}  // namespace

AudioFileInfo read_audio_file(const std::string& path) {
  silence_taglib();
  // Read-only and non-blocking: TagLib's own open asks for write access, which as root always
  // succeeds and wakes every sync tool watching the folder; and a fifo must not hang the run.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return error_info(system_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error_info(system_error_text());
  if (!S_ISREG(st.st_mode)) return {};

  ReadOnlyFdStream stream(std::move(fd), static_cast<long>(st.st_size));
  const Format* format = format_of(&stream, path);
  if (format == nullptr) return {};
  const FilePtr file = format->open(&stream);
  const std::string name = format->name;
  if (!file->isValid()) return error_info("not a valid " + name + " file");
  const TagLib::AudioProperties* props = file->audioProperties();
  const bool has_stream = props != nullptr && props->sampleRate() > 0;
  const TagLib::PropertyMap tags = file->properties();
  // Random bytes named .mp3 parse as an MPEG file without frames or tags: as broken as one that
  // does not parse. A tag without audio after it (a tag editor's leftover, a download cut short)
  // still says what the file is; only its playing time is unknown.
  if (!has_stream && tags.isEmpty()) {
    return error_info("no audio stream found in " + name + " file");
  }

  AudioFileInfo info;
  info.outcome = has_stream ? AudioFileInfo::Outcome::Read : AudioFileInfo::Outcome::TagsOnly;
  info.tags.title = first_value(tags, "TITLE");
  info.tags.artist = first_value(tags, "ARTIST");
  info.tags.album = first_value(tags, "ALBUM");
  if (has_stream) {
    const int ms = props->lengthInMilliseconds();
    info.tags.duration_sec = ms > 0 ? ms / 1000.0 : 0.0;
  }
  return info;
}

void write_audio_tags(const std::string& path, const std::optional<std::string>& title,
                      const std::optional<std::string>& artist,
                      const std::optional<std::string>& album) {
  silence_taglib();
  TagLib::FileRef ref(path.c_str(), false);
  if (ref.isNull()) throw std::runtime_error("cannot open audio file " + path);
  TagLib::PropertyMap props = ref.file()->properties();
  const auto put = [&props](const char* key, const std::optional<std::string>& value) {
    if (value) props.replace(key, TagLib::StringList(TagLib::String(*value, TagLib::String::UTF8)));
  };
  put("TITLE", title);
  put("ARTIST", artist);
  put("ALBUM", album);
  ref.file()->setProperties(props);
  if (!ref.save()) throw std::runtime_error("cannot save tags to " + path);
}

}  // namespace agent
