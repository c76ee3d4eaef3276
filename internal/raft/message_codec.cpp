/*
 * Turns libraft messages, the connection hello and the leadership probes into bytes and back. The
 * encoders append fields to a Writer in a fixed order and the matching decoders take them from a
 * Reader in that same order, so a field added, widened or moved on one side must change on the
 * other too. Decoding walks a shrinking view of the input, and a field that does not fit ends it
 * with an error. The buffers behind a decoded message live on libraft's heap and go back through
 * FreeMessage unless libraft takes them over.
 */
#include "internal/raft/message_codec.h"

#include <cstring>
#include <vector>

namespace varnel::raft {

namespace {

// Four raw bytes without a terminator, so they are written and compared with an explicit length of
// 4.
constexpr char kMagic[4] = {'V', 'R', 'N', 'R'};
constexpr std::uint8_t kVersion = 1;
// Limits for counts read from the wire, 1048576 entries and 4096 servers, tested before a count
// sizes the descriptor vector or drives the server loop.
constexpr std::uint32_t kMaxEntries = 1u << 20;
constexpr std::uint32_t kMaxServers = 1u << 12;

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) { Int(v, 2); }
  void U32(std::uint32_t v) { Int(v, 4); }
  void U64(std::uint64_t v) { Int(v, 8); }
  void Bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  // Most significant byte first: U16 of 17600 (0x44c0) appends 0x44 and then 0xc0.
  void Int(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

// Holds a view, not a copy: the input must outlive the Reader and the views that Bytes hands out.
// A getter that returns false leaves its output unset. Str may by then have consumed its length
// field, so decoding stops at the first failure instead of trying another field.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t* v) {
    std::uint64_t x;
    if (!Int(&x, 1)) return false;
    *v = static_cast<std::uint8_t>(x);
    return true;
  }
  bool U16(std::uint16_t* v) {
    std::uint64_t x;
    if (!Int(&x, 2)) return false;
    *v = static_cast<std::uint16_t>(x);
    return true;
  }
  bool U32(std::uint32_t* v) {
    std::uint64_t x;
    if (!Int(&x, 4)) return false;
    *v = static_cast<std::uint32_t>(x);
    return true;
  }
  // A template because libraft's 64-bit fields may have an integer type other than std::uint64_t,
  // whose pointers would not convert; the assertion keeps narrower fields out.
  template <class T>
  bool U64(T* v) {
    static_assert(sizeof(T) == 8);
    std::uint64_t x;
    if (!Int(&x, 8)) return false;
    *v = static_cast<T>(x);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (in_.size() < n) return false;
    *out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool Str(std::string* out) {
    std::uint32_t n;
    std::string_view v;
    if (!U32(&n) || !Bytes(n, &v)) return false;
    out->assign(v);
    return true;
  }
  size_t remaining() const { return in_.size(); }

 private:
  bool Int(std::uint64_t* v, int n) {
    if (in_.size() < static_cast<size_t>(n)) return false;
    std::uint64_t x = 0;
    // The cast to unsigned char matters where char is signed: 0xc0 would otherwise widen to a
    // negative number and set all the higher bits of x.
    for (int i = 0; i < n; i++) x = (x << 8) | static_cast<unsigned char>(in_[static_cast<size_t>(i)]);
    in_.remove_prefix(static_cast<size_t>(n));
    *v = x;
    return true;
  }
  std::string_view in_;
};

core::Error Malformed(std::string_view what) { return core::Error::New("malformed raft message: " + std::string(what)); }

void PutConfiguration(Writer& w, const raft_configuration& conf) {
  w.U32(conf.n);
  for (unsigned i = 0; i < conf.n; i++) {
    w.U64(conf.servers[i].id);
    // A null address travels as an empty string, so the receiver cannot tell the two apart.
    w.Str(conf.servers[i].address != nullptr ? conf.servers[i].address : "");
    w.U8(static_cast<std::uint8_t>(conf.servers[i].role));
  }
}

// Fills conf on libraft's heap. On false, the servers added so far have been released, so the
// caller has nothing to close; on true, the caller owns conf.
bool GetConfiguration(Reader& r, raft_configuration* conf) {
  raft_configuration_init(conf);
  std::uint32_t n;
  if (!r.U32(&n) || n > kMaxServers) return false;
  for (std::uint32_t i = 0; i < n; i++) {
    std::uint64_t id;
    std::string address;
    std::uint8_t role;
    if (!r.U64(&id) || !r.Str(&address) || !r.U8(&role)) {
      raft_configuration_close(conf);
      return false;
    }
    if (raft_configuration_add(conf, id, address.c_str(), role) != 0) {
      raft_configuration_close(conf);
      return false;
    }
  }
  return true;
}

// A raft-heap buffer of n bytes; never null, so that empty data still has a base pointer.
void* HeapCopy(std::string_view data) {
  void* p = raft_malloc(data.size() == 0 ? 1 : data.size());
  if (p != nullptr && !data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

}  // namespace

// Looks at the type byte alone. Length and fields are left to DecodeReadProbe, so true does not
// mean that the frame decodes.
bool IsReadProbeFrame(std::string_view body) {
  if (body.empty()) return false;
  auto type = static_cast<std::uint8_t>(body[0]);
  return type == kReadProbe || type == kReadProbeAnswer;
}

std::string EncodeReadProbe(const ReadProbe& probe) {
  Writer w;
  // One type byte and two 8-byte integers.
  w.Reserve(17);
  w.U8(probe.type);
  w.U64(probe.term);
  w.U64(probe.seq);
  return w.Take();
}

core::Result<ReadProbe> DecodeReadProbe(std::string_view body) {
  Reader r(body);
  ReadProbe p;
  if (!r.U8(&p.type) || (p.type != kReadProbe && p.type != kReadProbeAnswer)) return Malformed("not a leadership probe");
  if (!r.U64(&p.term) || !r.U64(&p.seq) || r.remaining() != 0) return Malformed("leadership probe");
  return p;
}

std::string EncodeHello(raft_id id, std::string_view address) {
  Writer w;
  w.Bytes(kMagic, 4);
  w.U8(kVersion);
  w.U64(id);
  w.U16(static_cast<std::uint16_t>(address.size()));
  w.Bytes(address.data(), address.size());
  return w.Take();
}

// Wants exactly the fixed part, so a connection reader can call it before it knows how many
// address bytes to wait for.
core::Result<std::uint16_t> HelloAddressLength(std::string_view fixed) {
  if (fixed.size() != kHelloFixed || std::memcmp(fixed.data(), kMagic, 4) != 0) {
    return core::Error::New("peer did not greet as a raft peer");
  }
  if (static_cast<std::uint8_t>(fixed[4]) != kVersion) {
    return core::Error::New("peer speaks raft wire version " + std::to_string(static_cast<unsigned char>(fixed[4])));
  }
  // The length follows magic (4), version (1) and id (8), at offsets 13 and 14. Bytes 0x00 and
  // 0x11 give 17, which makes a whole hello of 32 bytes.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(fixed[13]) << 8) | static_cast<unsigned char>(fixed[14]));
}

core::Result<Hello> DecodeHello(std::string_view hello) {
  // Capping the prefix at the bytes present turns a short hello into a fixed part of the wrong
  // size, which HelloAddressLength refuses.
  auto n = HelloAddressLength(hello.substr(0, std::min(hello.size(), kHelloFixed)));
  if (!n.ok()) return n.error();
  if (hello.size() != kHelloFixed + *n) return core::Error::New("truncated hello");
  // Skips magic and version. The size check above guarantees the eight id bytes, so the result of
  // U64 needs no test.
  Reader r(hello.substr(5));
  std::uint64_t v;
  r.U64(&v);
  Hello h{v, std::string(hello.substr(kHelloFixed))};
  if (h.id == 0 || h.address.empty()) return core::Error::New("hello without server id or address");
  return h;
}

// A type without a case below yields a body of the type byte alone.
std::string EncodeMessage(const raft_message& m) {
  Writer w;
  w.U8(static_cast<std::uint8_t>(m.type));
  switch (m.type) {
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& a = m.append_entries;
      size_t total = 0;
      for (unsigned i = 0; i < a.n_entries; i++) total += a.entries[i].buf.len;
      // An upper estimate that spares regrowth: the header takes 37 bytes and each entry
      // descriptor 17. Two entries with 5 data bytes reserve 117 and use 76.
      w.Reserve(64 + a.n_entries * 24 + total);
      w.U64(a.term);
      w.U64(a.prev_log_index);
      w.U64(a.prev_log_term);
      w.U64(a.leader_commit);
      w.U32(a.n_entries);
      // All descriptors come before all data, so the decoder can copy the data as one block and
      // point every entry into it.
      for (unsigned i = 0; i < a.n_entries; i++) {
        w.U64(a.entries[i].term);
        w.U8(static_cast<std::uint8_t>(a.entries[i].type));
        w.U64(a.entries[i].buf.len);
      }
      for (unsigned i = 0; i < a.n_entries; i++) w.Bytes(a.entries[i].buf.base, a.entries[i].buf.len);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      w.U64(m.append_entries_result.term);
      w.U64(m.append_entries_result.rejected);
      w.U64(m.append_entries_result.last_log_index);
      break;
    case RAFT_IO_REQUEST_VOTE:
      w.U64(m.request_vote.term);
      w.U64(m.request_vote.candidate_id);
      w.U64(m.request_vote.last_log_index);
      w.U64(m.request_vote.last_log_term);
      w.U8(m.request_vote.disrupt_leader ? 1 : 0);
      w.U8(m.request_vote.pre_vote ? 1 : 0);
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      w.U64(m.request_vote_result.term);
      w.U8(m.request_vote_result.vote_granted ? 1 : 0);
      w.U8(static_cast<std::uint8_t>(m.request_vote_result.pre_vote));
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& s = m.install_snapshot;
      w.Reserve(128 + s.data.len);
      w.U64(s.term);
      w.U64(s.last_index);
      w.U64(s.last_term);
      w.U64(s.conf_index);
      PutConfiguration(w, s.conf);
      w.U64(s.data.len);
      w.Bytes(s.data.base, s.data.len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      w.U64(m.timeout_now.term);
      w.U64(m.timeout_now.last_log_index);
      w.U64(m.timeout_now.last_log_term);
      break;
    default:
      break;
  }
  return w.Take();
}

core::Error DecodeMessage(std::string_view body, raft_message* out) {
  // Leaves the pointers null and the fields that are not on the wire zero, whichever case runs
  // below.
  std::memset(out, 0, sizeof *out);
  Reader r(body);
  std::uint8_t type;
  if (!r.U8(&type)) return Malformed("empty frame");
  out->type = type;
  std::uint8_t b1, b2;
  switch (type) {
    case RAFT_IO_APPEND_ENTRIES: {
      auto& a = out->append_entries;
      std::uint32_t n;
      if (!r.U64(&a.term) || !r.U64(&a.prev_log_index) || !r.U64(&a.prev_log_term) || !r.U64(&a.leader_commit) ||
          !r.U32(&n)) {
        return Malformed("append entries header");
      }
      if (n > kMaxEntries) return Malformed("too many entries");
      struct Desc {
        std::uint64_t term;
        std::uint8_t type;
        std::uint64_t len;
      };
      std::vector<Desc> descs(n);
      std::uint64_t total = 0;
      for (auto& d : descs) {
        if (!r.U64(&d.term) || !r.U8(&d.type) || !r.U64(&d.len)) return Malformed("entry header");
        // Every descriptor is bounded by the bytes left, which keeps the 64-bit sum from wrapping
        // around to a value that happens to match the check after the loop.
        if (d.len > r.remaining()) return Malformed("entry length");
        total += d.len;
      }
      if (total != r.remaining()) return Malformed("entry data length");
      a.n_entries = n;
      // Without entries the array stays null from the memset, and FreeMessage relies on that to
      // skip it.
      if (n == 0) break;
      std::string_view data;
      r.Bytes(static_cast<size_t>(total), &data);
      auto* batch = static_cast<char*>(HeapCopy(data));
      auto* entries = static_cast<raft_entry*>(raft_calloc(n, sizeof(raft_entry)));
      // Either allocation may have failed alone, so both are released; raft_free takes null.
      if (batch == nullptr || entries == nullptr) {
        raft_free(batch);
        raft_free(entries);
        return Malformed("out of memory");
      }
      size_t offset = 0;
      for (std::uint32_t i = 0; i < n; i++) {
        entries[i].term = descs[i].term;
        entries[i].type = descs[i].type;
        // An empty entry still gets a non-null base: with lengths 5 and 0, the second points at
        // batch + 5.
        entries[i].buf.base = batch + offset;
        entries[i].buf.len = static_cast<size_t>(descs[i].len);
        entries[i].batch = batch;
        offset += static_cast<size_t>(descs[i].len);
      }
      a.entries = entries;
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      if (!r.U64(&out->append_entries_result.term) || !r.U64(&out->append_entries_result.rejected) ||
          !r.U64(&out->append_entries_result.last_log_index)) {
        return Malformed("append entries result");
      }
      break;
    case RAFT_IO_REQUEST_VOTE: {
      std::uint64_t cand;
      if (!r.U64(&out->request_vote.term) || !r.U64(&cand) || !r.U64(&out->request_vote.last_log_index) ||
          !r.U64(&out->request_vote.last_log_term) || !r.U8(&b1) || !r.U8(&b2)) {
        return Malformed("request vote");
      }
      out->request_vote.candidate_id = cand;
      out->request_vote.disrupt_leader = b1 != 0;
      out->request_vote.pre_vote = b2 != 0;
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT:
      // The number is checked before the cast, so a byte above raft_tribool_false never becomes a
      // raft_tribool.
      if (!r.U64(&out->request_vote_result.term) || !r.U8(&b1) || !r.U8(&b2) || b2 > raft_tribool_false) {
        return Malformed("request vote result");
      }
      out->request_vote_result.vote_granted = b1 != 0;
      out->request_vote_result.pre_vote = static_cast<raft_tribool>(b2);
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& s = out->install_snapshot;
      if (!r.U64(&s.term) || !r.U64(&s.last_index) || !r.U64(&s.last_term) || !r.U64(&s.conf_index)) {
        return Malformed("install snapshot header");
      }
      // GetConfiguration has already released its servers when it fails; the error returns after
      // this one must close s.conf themselves.
      if (!GetConfiguration(r, &s.conf)) return Malformed("install snapshot configuration");
      std::uint64_t len;
      std::string_view data;
      // The length must equal what is left, neither less nor more, as the data is the last field
      // of the body.
      if (!r.U64(&len) || len != r.remaining() || !r.Bytes(static_cast<size_t>(len), &data)) {
        raft_configuration_close(&s.conf);
        return Malformed("install snapshot data");
      }
      s.data.base = HeapCopy(data);
      s.data.len = data.size();
      if (s.data.base == nullptr) {
        raft_configuration_close(&s.conf);
        return Malformed("out of memory");
      }
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      if (!r.U64(&out->timeout_now.term) || !r.U64(&out->timeout_now.last_log_index) ||
          !r.U64(&out->timeout_now.last_log_term)) {
        return Malformed("timeout now");
      }
      break;
    default:
      return Malformed("unknown type " + std::to_string(type));
  }
  // Only the fixed-size messages can have bytes left here. The two types that allocate have
  // already matched their data length to the end of the body, so this return drops no buffer.
  if (r.remaining() != 0 && type != RAFT_IO_APPEND_ENTRIES) return Malformed("trailing bytes");
  return core::Error();
}

// Goes by m->type, which must still be the one DecodeMessage set. Must not be called once libraft
// owns the buffers.
void FreeMessage(raft_message* m) {
  switch (m->type) {
    case RAFT_IO_APPEND_ENTRIES:
      if (m->append_entries.entries != nullptr) {
        // The entries share one batch, so it is freed once, through the first entry, and before
        // the array that holds the pointer.
        raft_free(m->append_entries.entries[0].batch);
        raft_free(m->append_entries.entries);
        m->append_entries.entries = nullptr;
      }
      break;
    case RAFT_IO_INSTALL_SNAPSHOT:
      raft_configuration_close(&m->install_snapshot.conf);
      raft_free(m->install_snapshot.data.base);
      m->install_snapshot.data.base = nullptr;
      break;
    default:
      break;
  }
}

}  // namespace varnel::raft
