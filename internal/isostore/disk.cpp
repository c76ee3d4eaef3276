/*
 * Detects the format of a disk image, measures its virtual size, grows it to a requested size and
 * finds the decompressor for an upload. MeasureVirtualSize looks at the first bytes and then takes
 * the size from qemu-img for qcow2 or from stat for raw. External tools run through RunTool on the
 * caller's Runner, and their failures come back wrapped with the path or the name of the missing
 * tool. The two expand functions do not detect the format, so the caller has to pick the one that
 * fits. An empty Error means success.
 */
#include "internal/isostore/disk.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/text.h"

namespace varnel::isostore {

using core::Quote;

namespace {

constexpr unsigned char kQcow2Magic[] = {0x51, 0x46, 0x49, 0xFB};

// The first bytes of a file, fewer when it is shorter.
Result<std::string> Head(const std::string& path, size_t n) {
  // O_CLOEXEC keeps this descriptor from being inherited by programs the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  std::string buf(n, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends. A call interrupted by a signal is simply repeated.
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return core::PathError("read", path, e);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // Cuts off the unused zero bytes, so that the length tells callers how much was really read.
  buf.resize(got);
  return buf;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

// A start failure of a tool that is not on PATH.
bool NotFound(const Error& e) { return e.Errno() == ENOENT; }

// Runs a tool to its end; a non-zero exit is "exit status N".
Result<std::string> RunTool(core::Runner& runner, core::Command cmd) {
  auto res = runner.Run(core::Context::Background(), cmd);
  if (!res) return res.error();
  if (res->exit_code != 0) return Error::New(core::ExitText(*res));
  return std::move(res->out);
}

// Captures the raw text of the top-level "virtual-size" number and "backing-filename" text.
struct InfoSax : nlohmann::json_sax<nlohmann::json> {
  // Counts open objects and arrays together, so 1 means directly inside the outermost one. In
  // {"virtual-size":1024,"children":[{"virtual-size":5}]} the second size arrives at depth 3 and
  // is ignored, which leaves 1024.
  int depth = 0;
  std::string current;
  bool have_size = false;
  std::string size_text;
  std::string backing;
  std::string failure;

  // The number is kept as text so that ParseQemuImgInfo can reject fractions and overflow itself
  // and quote the value in its error.
  void Take(const std::string& text) {
    if (depth == 1 && current == "virtual-size") {
      have_size = true;
      size_text = text;
    }
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { Take(std::to_string(v)); return true; }
  bool number_unsigned(number_unsigned_t v) override { Take(std::to_string(v)); return true; }
  bool number_float(number_float_t, const string_t& s) override { Take(s); return true; }
  bool string(string_t& s) override {
    if (depth == 1 && current == "backing-filename") backing = s;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { ++depth; current.clear(); return true; }
  bool key(string_t& k) override { if (depth == 1) current = k; return true; }
  bool end_object() override { --depth; return true; }
  bool start_array(std::size_t) override { ++depth; return true; }
  bool end_array() override { --depth; return true; }
  // Returning false stops the parser, and the saved message becomes the reason in the caller's
  // error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = ex.what();
    return false;
  }
};

}  // namespace

// Raw is the fallback: a file that is shorter than four bytes or starts differently is reported as
// raw, not as an error.
Result<std::string> DetectDiskFormat(const std::string& path) {
  auto head = Head(path, 4);
  if (!head) return head.error();
  if (head->size() == 4 && std::memcmp(head->data(), kQcow2Magic, 4) == 0) return std::string(kQcow2);
  return std::string(kRaw);
}

Result<int64_t> MeasureRawVirtualSize(const std::string& path) {
  auto size = FileSize(path);
  if (!size) return size.error();
  if (*size <= 0) {
    return Error::New("isostore: image " + Quote(path) + " has a virtual size of " + std::to_string(*size) +
                      " bytes; a disk image must be larger than zero bytes");
  }
  return *size;
}

Result<Qcow2Info> ParseQemuImgInfo(const std::string& path, std::string_view json) {
  InfoSax sax;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  if (!ok || sax.depth != 0) {
    std::string why = sax.failure.empty() ? "not a JSON object" : sax.failure;
    return Error::New("isostore: parsing qemu-img info output for " + Quote(path) + ": " + why);
  }
  if (!sax.have_size) return Error::New("isostore: qemu-img info reported no virtual size for " + Quote(path));
  int64_t v = 0;
  const char* b = sax.size_text.data();
  const char* e = b + sax.size_text.size();
  // The whole text has to be consumed. "1024.5" stops at the point and is invalid syntax, while
  // 9223372036854775808 is one above the int64_t maximum and is out of range. A negative number
  // parses and is refused by the next check.
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error::New("isostore: qemu-img reported an unparseable virtual size " + Quote(sax.size_text) + " for " +
                      Quote(path) + ": " + why);
  }
  if (v <= 0) {
    return Error::New("isostore: qemu-img reported a virtual size of " + std::to_string(v) + " bytes for " +
                      Quote(path) + "; a disk image must be larger than zero bytes");
  }
  return Qcow2Info{v, sax.backing};
}

Result<Qcow2Info> InspectQcow2(core::Runner& runner, const std::string& path) {
  auto out = RunTool(runner, core::Command{"qemu-img", {"info", "--output=json", path}});
  if (!out) {
    // A missing tool gets its own message, so that it is not mistaken for a damaged image.
    if (NotFound(out.error())) {
      return core::Wrap("isostore: measuring a qcow2 image requires qemu-img, which was not found in PATH",
                        out.error());
    }
    return core::Wrap("isostore: qemu-img info failed for " + Quote(path), out.error());
  }
  return ParseQemuImgInfo(path, *out);
}

Result<int64_t> MeasureQcow2VirtualSize(core::Runner& runner, const std::string& path) {
  auto info = InspectQcow2(runner, path);
  if (!info) return info.error();
  return info->virtual_size;
}

Result<Measured> MeasureVirtualSize(core::Runner& runner, const std::string& path) {
  auto format = DetectDiskFormat(path);
  if (!format) return format.error();
  auto size = *format == kQcow2 ? MeasureQcow2VirtualSize(runner, path) : MeasureRawVirtualSize(path);
  if (!size) return size.error();
  return Measured{*size, *format};
}

// Demands an exact match; a single byte of difference is an error that names both sizes.
Error VerifyVirtualSize(core::Runner& runner, const std::string& path, int64_t wanted) {
  auto m = MeasureVirtualSize(runner, path);
  if (!m) return m.error();
  if (m->virtual_size == wanted) return Error();
  return Error::New("isostore: " + Quote(path) + " has a virtual size of " + std::to_string(m->virtual_size) +
                    " bytes, but " + std::to_string(wanted) + " bytes were requested");
}

namespace {
Error NegativeTarget(const std::string& path, int64_t target) {
  return Error::New("isostore: refusing to expand " + Quote(path) + " to a negative size of " + std::to_string(target) +
                    " bytes");
}
}  // namespace

// The checks run before the file is touched: a negative target, then a size that differs from
// expected, then shrinking. With expected 100 and a file of 80 bytes it stops, as the copy is
// incomplete. An expected value of 0 or less skips that comparison.
Error ExpandRawDisk(core::Runner& runner, const std::string& path, int64_t expected, int64_t target) {
  if (target < 0) return NegativeTarget(path, target);
  auto current = FileSize(path);
  if (!current) return current.error();
  if (expected > 0 && expected != *current) {
    return Error::New("isostore: " + Quote(path) + " is " + std::to_string(*current) + " bytes, but " +
                      std::to_string(expected) +
                      " bytes were expected; refusing to expand a destination whose copy did not complete correctly");
  }
  // truncate would cut the file and lose the data past the target, so a smaller size is refused
  // here.
  if (target < *current) {
    return Error::New("isostore: refusing to shrink " + Quote(path) + " from " + std::to_string(*current) +
                      " bytes to " + std::to_string(target) + " bytes");
  }
  if (target == *current) return Error();
  auto out = RunTool(runner, core::Command{"truncate", {"-s", std::to_string(target), path}});
  if (out) return Error();
  if (NotFound(out.error())) {
    return core::Wrap("isostore: expanding a raw disk requires truncate(1), which was not found in PATH", out.error());
  }
  return core::Wrap("isostore: expanding " + Quote(path) + " to " + std::to_string(target) + " bytes with truncate(1)",
                    out.error());
}

Error ExpandQcow2Disk(core::Runner& runner, const std::string& path, int64_t expected, int64_t target) {
  if (target < 0) return NegativeTarget(path, target);
  // Compares the size declared in the image, not the size of the file, since a qcow2 file usually
  // takes a different amount of space than the disk it describes. With no expected size, qemu-img
  // info is not run at all.
  if (expected > 0) {
    auto declared = MeasureQcow2VirtualSize(runner, path);
    if (!declared) return declared.error();
    if (*declared != expected) {
      return Error::New("isostore: " + Quote(path) + " declares a virtual size of " + std::to_string(*declared) +
                        " bytes, but " + std::to_string(expected) +
                        " bytes were expected; refusing to expand a destination whose copy did not complete correctly");
    }
  }
  auto out = RunTool(runner, core::Command{"qemu-img", {"resize", path, std::to_string(target)}});
  if (out) return Error();
  if (NotFound(out.error())) {
    return core::Wrap("isostore: expanding a qcow2 image requires qemu-img, which was not found in PATH", out.error());
  }
  return core::Wrap("isostore: expanding " + Quote(path) + " to " + std::to_string(target) + " bytes with qemu-img",
                    out.error());
}

Result<int64_t> MibToBytes(uint64_t mib) {
  if (mib == 0) return Error::New("isostore: a size of 0 MiB is not a usable disk size");
  // The limit must be tested before multiplying. 8796093022207 MiB is 2^63 - 2^20 bytes and still
  // fits int64_t; one MiB more would be 2^63 and would not.
  if (mib > 8796093022207ULL) {
    return Error::New("isostore: " + std::to_string(mib) + " MiB is beyond the supported maximum disk size");
  }
  return static_cast<int64_t>(mib * 1048576ULL);
}

Result<uint64_t> BytesToMibRoundedUp(int64_t bytes) {
  if (bytes <= 0) {
    return Error::New("isostore: a virtual size of " + std::to_string(bytes) +
                      " bytes does not represent a usable disk size");
  }
  uint64_t b = static_cast<uint64_t>(bytes);
  // A partial MiB counts as a full one: 1048576 bytes give 1 and 1048577 give 2, so the result is
  // not smaller than the image.
  return b / 1048576 + (b % 1048576 != 0 ? 1 : 0);
}

Result<Compression> DetectUploadCompression(const std::string& path) {
  struct Row {
    std::string_view magic;
    Compression c;
  };
  // The first entry states its length because it contains a zero byte, at which a plain literal
  // would end. The argument lists end in "--", so a file name placed after them is not taken for
  // an option.
  static const Row kTable[] = {
      {std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6), {"xz", {"-dc", "--"}}},
      {"\x1F\x8B", {"gzip", {"-dc", "--"}}},
      {"\x42\x5A\x68", {"bzip2", {"-dc", "--"}}},
      {"\x28\xB5\x2F\xFD", {"zstd", {"-q", "-d", "-c", "--"}}},
  };
  // Six bytes cover the longest entry of the table. A shorter file gives a shorter head, which
  // cannot match a longer entry.
  auto head = Head(path, 6);
  if (!head) return head.error();
  for (const auto& row : kTable) {
    if (core::StartsWith(*head, row.magic)) return row.c;
  }
  // An empty Compression reports that no entry matched; it is not an error.
  return Compression{};
}

}  // namespace varnel::isostore
