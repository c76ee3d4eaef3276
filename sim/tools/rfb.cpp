#include "sim/tools/rfb.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "sim/tools/screenfont.h"

namespace varnel::sim {
namespace {

// A cell as drawn: its character, with kCursor when the cursor stands on it (drawn inverted).
constexpr uint16_t kCursor = 0x100;
constexpr uint16_t kUnknown = 0xffff;  // what a client shows there is not known
constexpr int kGlyphScale = 2;
constexpr int kGlyphLeft = 1, kGlyphTop = 1;  // the glyph's place inside its cell

struct Colour {
  uint8_t r, g, b;
};
// A light grey with its channels a little apart, so that a pixel drawn with the wrong shifts
// differs from the right one.
constexpr Colour kText{0xc8, 0xd0, 0xd8};
constexpr Colour kBackground{0x00, 0x00, 0x00};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
};

Rect Intersect(const Rect& a, const Rect& b) {
  int x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  int r = std::min(a.x + a.w, b.x + b.w), d = std::min(a.y + a.h, b.y + b.h);
  return r <= x || d <= y ? Rect{} : Rect{x, y, r - x, d - y};
}

Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, v >> 16);
  Put16(s, v & 0xffff);
}

uint32_t Get16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) << 16 | Get16(s, at + 2); }

struct PixelFormat {
  uint8_t bpp = 32, depth = 24;
  bool big_endian = false, true_colour = true;
  uint16_t max[3] = {255, 255, 255};
  uint8_t shift[3] = {16, 8, 0};
};

// The 16 bytes of a pixel format on the wire.
std::string EncodeFormat(const PixelFormat& f) {
  std::string s{static_cast<char>(f.bpp), static_cast<char>(f.depth), f.big_endian ? '\1' : '\0',
                f.true_colour ? '\1' : '\0'};
  for (uint16_t m : f.max) Put16(s, m);
  for (uint8_t sh : f.shift) s += static_cast<char>(sh);
  return s + std::string(3, '\0');
}

// The format at s[at..at+16), or nothing when this server cannot draw in it.
std::optional<PixelFormat> DecodeFormat(const std::string& s, size_t at) {
  PixelFormat f;
  f.bpp = static_cast<uint8_t>(s[at]);
  f.depth = static_cast<uint8_t>(s[at + 1]);
  f.big_endian = s[at + 2] != 0;
  f.true_colour = s[at + 3] != 0;
  for (int k = 0; k < 3; ++k) {
    f.max[k] = static_cast<uint16_t>(Get16(s, at + 4 + 2 * k));
    f.shift[k] = static_cast<uint8_t>(s[at + 10 + k]);
    if (f.max[k] == 0 || f.shift[k] >= f.bpp) return std::nullopt;
  }
  if (!f.true_colour || (f.bpp != 8 && f.bpp != 16 && f.bpp != 32)) return std::nullopt;
  return f;
}

// One pixel of a colour in the client's format, as the bytes it goes on the wire as.
std::string EncodePixel(const PixelFormat& f, Colour c) {
  const uint8_t parts[3] = {c.r, c.g, c.b};
  uint64_t v = 0;
  for (int k = 0; k < 3; ++k) v |= (uint64_t{parts[k]} * f.max[k] / 255) << f.shift[k];
  const int n = f.bpp / 8;
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(f.big_endian ? n - 1 - i : i)] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace

struct RfbServer::Client {
  int fd;
  enum class Stage { kVersion, kSecurity, kInit, kMessages } stage = Stage::kVersion;
  int minor = 8;
  std::string in, out;
  size_t sent = 0;      // of out
  uint64_t skip = 0;    // bytes of a cut text still to drop
  bool closing = false;  // ends once out is sent
  bool dead = false;
  PixelFormat format;
  std::vector<uint16_t> known;  // per cell, what the client shows
  // The request waiting for an answer.
  bool wanted = false, incremental = true;
  Rect want;
  // The rectangle being sent, drawn from the cells as they stood when it started.
  bool sending = false;
  Rect rect;
  int row = 0;
  std::vector<uint16_t> shown;
  std::string text, background;  // their pixels in the format of that rectangle
};

RfbServer::RfbServer(int listen_fd, int width, int height, std::string name, const TextScreen& screen,
                     std::function<void(uint32_t)> key)
    : listen_fd_(listen_fd),
      width_(std::clamp(width, 1, 0xffff)),
      height_(std::clamp(height, 1, 0xffff)),
      grid_cols_((width_ + kCellWidth - 1) / kCellWidth),
      grid_rows_((height_ + kCellHeight - 1) / kCellHeight),
      name_(std::move(name)),
      screen_(screen),
      key_(std::move(key)) {}

RfbServer::~RfbServer() {
  for (auto& c : clients_) ::close(c->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RfbServer::AddPollFds(std::vector<pollfd>* fds) const {
  if (listen_fd_ >= 0) fds->push_back({listen_fd_, POLLIN, 0});
  for (const auto& c : clients_) {
    fds->push_back({c->fd, static_cast<short>(POLLIN | (c->out.size() > c->sent ? POLLOUT : 0)), 0});
  }
}

void RfbServer::Serve(std::span<const pollfd> fds) {
  size_t at = 0;
  bool incoming = false;
  if (listen_fd_ >= 0 && !fds.empty()) {
    incoming = (fds[0].revents & POLLIN) != 0;
    at = 1;
  }
  for (size_t k = 0; k < clients_.size() && at + k < fds.size(); ++k) {
    if ((fds[at + k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(*clients_[k]);
  }
  if (incoming) Accept();
  const auto cells = Cells();
  for (auto& c : clients_) {
    if (!c->dead) Pump(*c, cells);
  }
  std::erase_if(clients_, [](const std::unique_ptr<Client>& c) {
    if (c->dead) ::close(c->fd);
    return c->dead;
  });
}

void RfbServer::Accept() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (clients_.size() >= kMaxClients) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->known.assign(static_cast<size_t>(grid_cols_ * grid_rows_), kUnknown);
  c->out = "RFB 003.008\n";
  clients_.push_back(std::move(c));
}

void RfbServer::Read(Client& c) {
  // One read a round, parsed at once: a client that sends without pause neither holds up the
  // others nor piles up unread input here.
  char buf[16384];
  ssize_t n;
  do {
    n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    c.dead = true;
    return;
  }
  if (c.closing) return;  // on its way out: read on only to notice the client's end
  c.in.append(buf, static_cast<size_t>(n));
  if (!Parse(c)) c.dead = true;
}

// Consumes every whole message in c.in; false when the connection must end now.
bool RfbServer::Parse(Client& c) {
  using Stage = Client::Stage;
  for (;;) {
    if (c.skip > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(c.skip, c.in.size()));
      c.in.erase(0, n);
      c.skip -= n;
      if (c.skip > 0) return true;
    }
    if (c.closing) return true;
    switch (c.stage) {
      case Stage::kVersion: {
        if (c.in.size() < 12) return true;
        std::string v = c.in.substr(0, 12);
        c.in.erase(0, 12);
        if (v.compare(0, 8, "RFB 003.") != 0 || v[11] != '\n') return false;
        c.minor = std::atoi(v.substr(8, 3).c_str());
        if (c.minor < 7) {
          c.minor = 3;
          Put32(c.out, 1);  // the server's choice: None
          c.stage = Stage::kInit;
        } else {
          c.out += std::string("\x01\x01", 2);  // one security type: None
          c.stage = Stage::kSecurity;
        }
        break;
      }
      case Stage::kSecurity: {
        if (c.in.empty()) return true;
        const char type = c.in[0];
        c.in.erase(0, 1);
        if (type != 1) {
          if (c.minor >= 8) {
            const std::string reason = "security type not offered";
            Put32(c.out, 1);
            Put32(c.out, static_cast<uint32_t>(reason.size()));
            c.out += reason;
          }
          c.closing = true;
          return true;
        }
        if (c.minor >= 8) Put32(c.out, 0);  // security result: OK
        c.stage = Stage::kInit;
        break;
      }
      case Stage::kInit: {
        if (c.in.empty()) return true;
        c.in.erase(0, 1);  // the shared flag: every client shares this screen anyway
        Put16(c.out, static_cast<uint32_t>(width_));
        Put16(c.out, static_cast<uint32_t>(height_));
        c.out += EncodeFormat(c.format);
        Put32(c.out, static_cast<uint32_t>(name_.size()));
        c.out += name_;
        c.stage = Stage::kMessages;
        break;
      }
      case Stage::kMessages: {
        if (c.in.empty()) return true;
        int used = Message(c);
        if (used < 0) return false;
        if (used == 0) return true;
        c.in.erase(0, static_cast<size_t>(used));
        break;
      }
    }
  }
}

// Acts on the client message at the start of c.in: the bytes it took, 0 while it is incomplete,
// -1 when it cannot be served.
int RfbServer::Message(Client& c) {
  const std::string& in = c.in;
  const size_t have = in.size();
  switch (static_cast<uint8_t>(in[0])) {
    case 0: {  // SetPixelFormat
      if (have < 20) return 0;
      auto f = DecodeFormat(in, 4);
      if (!f) return -1;
      c.format = *f;
      return 20;
    }
    case 2: {  // SetEncodings
      if (have < 4) return 0;
      const size_t len = 4 + 4 * size_t{Get16(in, 2)};
      return have < len ? 0 : static_cast<int>(len);
    }
    case 3: {  // FramebufferUpdateRequest
      if (have < 10) return 0;
      Rect r{static_cast<int>(Get16(in, 2)), static_cast<int>(Get16(in, 4)), static_cast<int>(Get16(in, 6)),
             static_cast<int>(Get16(in, 8))};
      const bool incremental = in[1] != 0;
      c.incremental = c.wanted ? c.incremental && incremental : incremental;
      c.want = c.wanted ? Union(c.want, r) : r;
      c.wanted = true;
      return 10;
    }
    case 4: {  // KeyEvent
      if (have < 8) return 0;
      if (in[1] != 0 && key_) key_(Get32(in, 4));
      return 8;
    }
    case 5:  // PointerEvent: the text console takes no pointer
      return have < 6 ? 0 : 6;
    case 6: {  // ClientCutText: the text is dropped as it arrives
      if (have < 8) return 0;
      c.skip = Get32(in, 4);
      return 8;
    }
    default:
      return -1;
  }
}

std::vector<uint16_t> RfbServer::Cells() const {
  std::vector<uint16_t> cells(static_cast<size_t>(grid_cols_ * grid_rows_));
  for (int r = 0; r < grid_rows_; ++r) {
    for (int col = 0; col < grid_cols_; ++col) {
      uint16_t v = static_cast<uint8_t>(screen_.At(col, r));
      if (col == screen_.CursorCol() && r == screen_.CursorRow()) v |= kCursor;
      cells[static_cast<size_t>(r * grid_cols_ + col)] = v;
    }
  }
  return cells;
}

void RfbServer::Pump(Client& c, const std::vector<uint16_t>& cells) {
  for (;;) {
    if (c.stage == Client::Stage::kMessages && !c.closing && !c.sending && c.wanted && c.out.size() == c.sent) {
      Start(c, cells);
    }
    FillRows(c);
    Flush(c);
    // Go on only while the socket takes everything: a full one waits for POLLOUT.
    if (c.dead || !c.sending || c.sent != 0 || !c.out.empty()) return;
  }
}

void RfbServer::Start(Client& c, const std::vector<uint16_t>& cells) {
  const Rect screen{0, 0, width_, height_};
  Rect r = Intersect(c.want, screen);
  const int c0 = r.x / kCellWidth, r0 = r.y / kCellHeight;
  const int c1 = (r.x + r.w + kCellWidth - 1) / kCellWidth, r1 = (r.y + r.h + kCellHeight - 1) / kCellHeight;
  if (c.incremental) {
    Rect dirty;
    for (int row = r0; row < r1; ++row) {
      for (int col = c0; col < c1; ++col) {
        const size_t i = static_cast<size_t>(row * grid_cols_ + col);
        if (c.known[i] != cells[i]) dirty = Union(dirty, {col * kCellWidth, row * kCellHeight, kCellWidth, kCellHeight});
      }
    }
    r = Intersect(dirty, r);
    if (r.Empty()) return;  // nothing new there: the request waits
  }
  c.wanted = false;
  c.out += std::string("\0\0", 2);  // FramebufferUpdate
  Put16(c.out, r.Empty() ? 0 : 1);
  if (r.Empty()) return;
  for (uint32_t v : {r.x, r.y, r.w, r.h}) Put16(c.out, v);
  Put32(c.out, 0);  // Raw
  // What the client shows after this rectangle: the cells it covers whole, and those it covers in
  // part where they were already right.
  for (int row = r.y / kCellHeight; row * kCellHeight < r.y + r.h; ++row) {
    for (int col = r.x / kCellWidth; col * kCellWidth < r.x + r.w; ++col) {
      const size_t i = static_cast<size_t>(row * grid_cols_ + col);
      const Rect cell{col * kCellWidth, row * kCellHeight, kCellWidth, kCellHeight};
      const Rect covered = Intersect(cell, r);
      const bool whole = covered.w == std::min(kCellWidth, width_ - cell.x) &&
                         covered.h == std::min(kCellHeight, height_ - cell.y);
      if (whole) {
        c.known[i] = cells[i];
      } else if (c.known[i] != cells[i]) {
        c.known[i] = kUnknown;
      }
    }
  }
  c.shown = cells;
  c.text = EncodePixel(c.format, kText);
  c.background = EncodePixel(c.format, kBackground);
  c.rect = r;
  c.row = r.y;
  c.sending = true;
}

void RfbServer::FillRows(Client& c) {
  while (c.sending && c.out.size() - c.sent < kRowBudget) {
    const int y = c.row;
    const int cellRow = y / kCellHeight, gy = (y % kCellHeight - kGlyphTop);
    for (int x = c.rect.x; x < c.rect.x + c.rect.w; ++x) {
      const uint16_t cell = c.shown[static_cast<size_t>(cellRow * grid_cols_ + x / kCellWidth)];
      const int gx = x % kCellWidth - kGlyphLeft;
      bool lit = gx >= 0 && gy >= 0 && GlyphPixel(static_cast<char>(cell & 0xff), gx / kGlyphScale, gy / kGlyphScale);
      if ((cell & kCursor) != 0) lit = !lit;
      c.out += lit ? c.text : c.background;
    }
    if (++c.row == c.rect.y + c.rect.h) c.sending = false;
  }
}

void RfbServer::Flush(Client& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  if (c.sent == c.out.size()) {
    c.out.clear();
    c.sent = 0;
    if (c.closing) c.dead = true;
  } else if (c.sent >= kRowBudget) {
    c.out.erase(0, c.sent);
    c.sent = 0;
  }
}

}  // namespace varnel::sim
