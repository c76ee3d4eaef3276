// The display of a simulated guest as an RFB 3.8 server: the "RFB 003.008\n" banner on connect,
// security "None" (3.3 and 3.7 clients get their own versions of that exchange), a ServerInit
// with the screen's size, 32 bits per pixel, depth 24, little-endian true colour (red at shift
// 16, green at 8, blue at 0) and the guest's name, and then the guest's TextScreen drawn in Raw
// rectangles, kCellWidth x kCellHeight pixels a character.
//
// Every client message is read by its length: SetPixelFormat, SetEncodings, FramebufferUpdate-
// Request, KeyEvent, PointerEvent and ClientCutText (whose text is skipped, never held). Any other
// message type ends that connection, since its length cannot be known. A pixel format of 8, 16 or
// 32 bits per pixel in true colour is honoured with any maxima, shifts and byte order; a colour-map
// format, another size or a shift past the pixel ends the connection.
//
// A FramebufferUpdateRequest that is not incremental is answered with its region, clipped to the
// screen. An incremental one is answered with the cells of its region that changed since that
// client last received them, and waits while nothing there has changed; requests that arrive while
// one waits are merged into it. Raw is sent whatever SetEncodings lists, as every client takes it.
//
// Connections are served independently from the owner's poll loop on non-blocking sockets: a slow
// client gets its rectangle's rows as its socket takes them (at most kRowBudget bytes of rows are
// held for it at a time), and a client that goes away or misbehaves only ends its own connection.
// Past kMaxClients open connections a new one is closed at once.
//
// Threads: one, the owner's poll loop.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/tools/textscreen.h"

namespace varnel::sim {

class RfbServer {
 public:
  static constexpr int kCellWidth = 12;
  static constexpr int kCellHeight = 18;
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kRowBudget = 256 * 1024;

  // Takes the listening socket, closed with the server. The screen is read at every update and
  // must outlive the server; its grid should be (width / kCellWidth) x (height / kCellHeight).
  // key is called for every key pressed, with its X keysym, from inside Serve.
  RfbServer(int listen_fd, int width, int height, std::string name, const TextScreen& screen,
            std::function<void(uint32_t keysym)> key);
  ~RfbServer();
  RfbServer(const RfbServer&) = delete;
  RfbServer& operator=(const RfbServer&) = delete;

  // Appends the descriptors to wait on; Serve takes the same entries back, in order, after poll.
  void AddPollFds(std::vector<pollfd>* fds) const;
  // Accepts, reads and writes what poll reported, then starts the updates that are due, those
  // that a change of the screen since the last call made due included; so the owner calls it after
  // every change it makes to the screen too.
  void Serve(std::span<const pollfd> fds);

 private:
  struct Client;
  void Accept();
  void Read(Client& c);
  bool Parse(Client& c);
  int Message(Client& c);
  std::vector<uint16_t> Cells() const;
  void Pump(Client& c, const std::vector<uint16_t>& cells);
  void Start(Client& c, const std::vector<uint16_t>& cells);
  void FillRows(Client& c);
  static void Flush(Client& c);

  int listen_fd_;
  int width_, height_;
  int grid_cols_, grid_rows_;  // cells covering the whole screen, partial ones at the edges included
  std::string name_;
  const TextScreen& screen_;
  std::function<void(uint32_t)> key_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace varnel::sim
