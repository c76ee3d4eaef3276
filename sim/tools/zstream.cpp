/*
 * Turns snapshot directory trees into a byte stream and reads such a stream back. The writer
 * compares two trees, sends the differences as records and closes the section with a SHA-256; the
 * reader walks the same layout and hands each record to the caller's sink as it arrives. Both
 * sides keep a running digest that must cover the same bytes: from the header's type byte through
 * the closing 'Z', but not the magic, the stored digest or the final 'E'. A writer is used as
 * Begin, one Section per snapshot, then End.
 */
#include "sim/tools/zstream.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include "internal/core/text.h"

namespace varnel::sim {
namespace {

using nlohmann::json;

// No extent with data can start at this offset, since its end would not fit in 64 bits, so the
// value is free to act as the end mark.
constexpr uint64_t kExtentsEnd = ~0ULL;
constexpr size_t kMaxRecord = 1 << 20;  // a record's JSON; anything longer is a damaged stream

// One OpenSSL context reused from section to section. Final() finishes it, so Reset() has to come
// before the next Add(). Copying is disabled because the destructor frees the context.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Most significant byte first, as Input::U64 reads it back; in the 32-bit form 258 becomes 00 00
// 01 02.
void PutU64(std::string& s, uint64_t v) {
  for (int i = 7; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The entry's type is not in the JSON: it travels as the record's type byte, and ToEntry takes it
// from there. Fields left out here get defaults on reading.
json EntryJson(const TreeEntry& e) {
  json j = {{"path", e.path}, {"mode", e.mode}, {"mtime_ns", e.mtime_ns}};
  if (e.type == 'f') j["size"] = e.size;
  if (e.type == 'l') j["target"] = e.link;
  return j;
}

// Compares metadata only; size and mtime_ns stand for a file's contents. The path is left out
// because the caller has already matched on it.
bool Same(const TreeEntry& a, const TreeEntry& b) {
  return a.type == b.type && a.mode == b.mode && a.size == b.size && a.mtime_ns == b.mtime_ns && a.link == b.link;
}

}  // namespace

class StreamWriter::Impl {
 public:
  explicit Impl(std::ostream& out) : out_(out) {}

  // All output passes through here. Pass digest as false for bytes outside a section's digest: the
  // magic, the digest itself and the final 'E'.
  core::Error Raw(const std::string& bytes, bool digest = true) {
    if (digest) digest_.Add(bytes.data(), bytes.size());
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return core::Error::New("Broken pipe");
    return {};
  }
  core::Error Record(char type, const json& j) {
    // With the replace handler, bytes that are not valid UTF-8 are substituted; the default
    // handler would throw.
    std::string body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string rec(1, type);
    PutU32(rec, static_cast<uint32_t>(body.size()));
    return Raw(rec + body);
  }
  // Sends the record, then each data extent as offset, length and bytes, then the end mark. On an
  // error the end mark is not sent, so the stream stops inside the file.
  core::Error File(const std::string& path, const TreeEntry& e) {
    if (auto err = Record('F', EntryJson(e)); err) return err;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::PathError("open", path, errno);
    auto extents = DataExtents(fd, e.size);
    core::Error result = extents.ok() ? core::Error() : extents.error();
    std::vector<char> buf(1 << 20);
    // Testing result first matters: when DataExtents failed, there is no list to take the size of.
    for (size_t k = 0; !result && k < extents->size(); ++k) {
      auto [off, len] = (*extents)[k];
      std::string head;
      PutU64(head, off);
      PutU64(head, len);
      if ((result = Raw(head))) break;
      while (len > 0) {
        // A 2.5 MiB extent goes out as 1, 1 and 0.5 MiB when reads are full; a short read just
        // advances off and len by what came.
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
        ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
        if (got <= 0) {
          // The snapshot changed under us; what is sent must still be as long as announced.
          std::fill(buf.begin(), buf.begin() + static_cast<long>(n), 0);
          got = static_cast<ssize_t>(n);
        }
        if ((result = Raw(std::string(buf.data(), static_cast<size_t>(got))))) break;
        off += static_cast<uint64_t>(got);
        len -= static_cast<uint64_t>(got);
      }
    }
    ::close(fd);
    if (result) return result;
    std::string end;
    PutU64(end, kExtentsEnd);
    return Raw(end);
  }

  // Sends what turns from_dir into to_dir. With an empty from_dir the map stays empty, so nothing
  // is removed and each entry is sent.
  core::Error Section(const SectionHeader& h, const std::string& from_dir, const std::string& to_dir) {
    auto to = ListTree(to_dir);
    if (!to.ok()) return to.error();
    std::map<std::string, TreeEntry> from;
    if (!from_dir.empty()) {
      auto f = ListTree(from_dir);
      if (!f.ok()) return f.error();
      for (auto& e : *f) from[e.path] = e;
    }
    // The pointers refer to elements of *to, which must stay unchanged while this map is in use.
    std::map<std::string, const TreeEntry*> now;
    for (const auto& e : *to) now[e.path] = &e;
    std::vector<std::string> removed;
    for (const auto& [path, e] : from) {
      auto it = now.find(path);
      // A path whose type changed is removed here and sent again below, since Same() also compares
      // types.
      if (it == now.end() || it->second->type != e.type) removed.push_back(path);
    }
    // Sorting through reverse iterators gives descending order, so a/b/c comes before a/b and a/b
    // before a, and a directory is empty by the time it is removed.
    std::sort(removed.rbegin(), removed.rend());

    digest_.Reset();
    json head = {{"toname", h.toname},     {"toguid", h.toguid},     {"fromname", h.fromname},
                 {"fromguid", h.fromguid}, {"creation", h.creation}, {"skip", h.skip}};
    if (auto err = Record('H', head); err) return err;
    // Counts removals and changed entries in one sequence; unchanged entries are passed over
    // before the count. With two removals and a skip of 3, both removals and the first changed
    // entry are left out.
    uint64_t index = 0;
    for (const auto& path : removed) {
      if (index++ < h.skip) continue;
      if (auto err = Record('X', {{"path", path}}); err) return err;
    }
    for (const auto& e : *to) {
      auto it = from.find(e.path);
      if (it != from.end() && Same(it->second, e)) continue;
      if (index++ < h.skip) continue;
      core::Error err;
      if (e.type == 'd') {
        err = Record('D', EntryJson(e));
      } else if (e.type == 'l') {
        err = Record('L', EntryJson(e));
      } else {
        err = File(to_dir + "/" + e.path, e);
      }
      if (err) return err;
    }
    // The 'Z' belongs to the digest, so it has to be written before Final() is called.
    if (auto err = Raw("Z"); err) return err;
    return Raw(digest_.Final(), false);
  }

 private:
  std::ostream& out_;
  Digest digest_;
};

StreamWriter::StreamWriter(std::ostream& out) : impl_(new Impl(out)) {}
StreamWriter::~StreamWriter() { delete impl_; }
core::Error StreamWriter::Begin() { return impl_->Raw(std::string(kStreamMagic), false); }
core::Error StreamWriter::Section(const SectionHeader& header, const std::string& from_dir, const std::string& to_dir) {
  return impl_->Section(header, from_dir, to_dir);
}
core::Error StreamWriter::End() {
  auto err = impl_->Raw("E", false);
  return err;
}

namespace {

// Buffered reads of the tool's standard input, with the section's running digest.
class Input {
 public:
  explicit Input(Invocation& inv) : inv_(inv), buf_(1 << 16) {}

  // Delivers exactly n bytes or fails. Bytes are digested as they are consumed, not when the
  // buffer is filled, because the buffer may already hold bytes from beyond the section's end.
  bool Read(void* dst, size_t n) {
    char* p = static_cast<char*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      size_t take = std::min(n, len_ - pos_);
      std::memcpy(p, buf_.data() + pos_, take);
      if (digesting_) digest_.Add(buf_.data() + pos_, take);
      pos_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool U64(uint64_t* v) {
    unsigned char b[8];
    if (!Read(b, 8)) return false;
    *v = 0;
    for (unsigned char c : b) *v = (*v << 8) | c;
    return true;
  }
  bool U32(uint32_t* v) {
    unsigned char b[4];
    if (!Read(b, 4)) return false;
    *v = 0;
    for (unsigned char c : b) *v = (*v << 8) | c;
    return true;
  }
  void StartDigest() {
    digest_.Reset();
    digesting_ = true;
  }
  std::string StopDigest() {
    digesting_ = false;
    return digest_.Final();
  }

 private:
  // Called only once the buffer is used up, as it overwrites it from the start. End of input and a
  // read error both return false.
  bool Fill() {
    long n = ReadInput(inv_, buf_.data(), buf_.size());
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  Invocation& inv_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  Digest digest_;
  bool digesting_ = false;
};

bool ReadJson(Input& in, json* j) {
  uint32_t len;
  // The length is checked before the string is allocated, so a damaged length cannot ask for
  // gigabytes.
  if (!in.U32(&len) || len > kMaxRecord) return false;
  std::string body(len, '\0');
  if (!in.Read(body.data(), len)) return false;
  *j = json::parse(body, nullptr, false);
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // fails here too.
  return j->is_object();
}

bool ToEntry(const json& j, char type, TreeEntry* e) {
  if (!j.contains("path") || !j["path"].is_string()) return false;
  e->path = j["path"];
  e->type = type;
  // Paths stay inside the staging directory.
  if (e->path.empty() || e->path[0] == '/') return false;
  for (const auto& part : core::Split(e->path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  e->mode = static_cast<mode_t>(j.value("mode", 0644)) & 07777;
  e->mtime_ns = j.value("mtime_ns", int64_t{0});
  e->size = j.value("size", uint64_t{0});
  e->link = j.value("target", std::string());
  return true;
}

}  // namespace

// Records reach the sink before their section's digest has been checked, so a sink should treat
// them as provisional until end is called.
ReadOutcome ReadStream(Invocation& inv, const RecordSink& sink) {
  ReadOutcome res;
  Input in(inv);
  std::string magic(kStreamMagic.size(), '\0');
  if (!in.Read(magic.data(), magic.size()) || magic != kStreamMagic) {
    res.kind = ReadOutcome::kInvalid;
    return res;
  }
  auto incomplete = [&] {
    res.kind = ReadOutcome::kIncomplete;
    return res;
  };
  auto sink_failed = [&](core::Error err) {
    res.kind = ReadOutcome::kSink;
    res.err = std::move(err);
    return res;
  };
  std::vector<char> buf(1 << 20);
  bool in_section = false;
  for (;;) {
    char type;
    // Restarted before the type byte is read, so that the 'H' itself is digested.
    if (!in_section) in.StartDigest();
    if (!in.Read(&type, 1)) return incomplete();
    if (type == 'E' && !in_section) return res;
    if (type == 'Z' && in_section) {
      // Digesting stops before the stored digest is read, or those bytes would be counted too.
      std::string want = in.StopDigest();
      std::string got(want.size(), '\0');
      if (!in.Read(got.data(), got.size()) || got != want) return incomplete();
      in_section = false;
      if (auto err = sink.end(); err) return sink_failed(err);
      ++res.sections;
      continue;
    }
    json j;
    if (!ReadJson(in, &j)) return incomplete();
    if (type == 'H' && !in_section) {
      SectionHeader h;
      h.toname = j.value("toname", "");
      h.toguid = j.value("toguid", "");
      h.fromname = j.value("fromname", "");
      h.fromguid = j.value("fromguid", "");
      h.creation = j.value("creation", int64_t{0});
      h.skip = j.value("skip", uint64_t{0});
      if (h.toname.find('@') == std::string::npos || h.toguid.empty()) return incomplete();
      in_section = true;
      if (auto err = sink.begin(h); err) return sink_failed(err);
      continue;
    }
    if (!in_section) return incomplete();
    TreeEntry e;
    if (type == 'X') {
      // A removal needs only its path checked; the 'f' passed here is not used.
      if (!ToEntry(j, 'f', &e)) return incomplete();
      if (auto err = sink.remove(e.path); err) return sink_failed(err);
    } else if (type == 'D') {
      if (!ToEntry(j, 'd', &e)) return incomplete();
      if (auto err = sink.dir(e); err) return sink_failed(err);
    } else if (type == 'L') {
      if (!ToEntry(j, 'l', &e)) return incomplete();
      if (auto err = sink.link(e); err) return sink_failed(err);
    } else if (type == 'F') {
      if (!ToEntry(j, 'f', &e)) return incomplete();
      auto fd = sink.open_file(e);
      if (!fd.ok()) return sink_failed(fd.error());
      bool ok = true;
      core::Error werr;
      for (;;) {
        uint64_t off, len;
        if (!in.U64(&off)) {
          ok = false;
          break;
        }
        if (off == kExtentsEnd) break;
        // The second test catches a sum that wraps: offset 2^64-2 with length 4 adds up to 2,
        // which could pass the size check.
        if (!in.U64(&len) || off + len > e.size || off + len < off) {
          ok = false;
          break;
        }
        while (len > 0) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
          if (!in.Read(buf.data(), n)) {
            ok = false;
            break;
          }
          // After a failed write the file's remaining extents are still read but no longer
          // written, so damage further on in them is still noticed.
          if (!werr && ::pwrite(*fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
            werr = core::Error::New("write " + e.path + ": " + core::ErrnoText(errno));
          }
          off += n;
          len -= n;
        }
        if (!ok) break;
      }
      // Each way out of the extent loop leads here, so the descriptor goes back to the sink even
      // on failure. Damaged input is reported ahead of a write error, and that ahead of a close
      // error.
      auto cerr = sink.close_file(e, *fd);
      if (!ok) return incomplete();
      if (werr) return sink_failed(werr);
      if (cerr) return sink_failed(cerr);
    } else {
      return incomplete();
    }
    // Reached once per finished 'X', 'D', 'L' or 'F' record, the same units the writer counts
    // against skip; headers and section ends continue past it.
    sink.record_done();
  }
}

}  // namespace varnel::sim
