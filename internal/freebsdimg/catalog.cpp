// The settings of the built-in catalogue, in one place. The expected digests are left empty until
// the published checksums of the release are filled in here: an entry without one is refused
// rather than fetched unchecked.
#include "internal/freebsdimg/freebsdimg.h"

namespace varnel::freebsdimg {
namespace {

constexpr std::string_view kDownloadHost = "download.freebsd.org";
constexpr std::string_view kRelease = "15.1-RELEASE";
constexpr std::string_view kArchitecture = "amd64";

struct Setting {
  std::string_view name;
  std::string_view filesystem;
  bool cloud_init;
  int64_t size_bytes;
  std::string_view sha256;  // of NAME.xz
};

constexpr Setting kImages[] = {
    {"FreeBSD-15.1-RELEASE-amd64-zfs.raw", "zfs", false, 668198388, ""},
    {"FreeBSD-15.1-RELEASE-amd64-ufs.raw", "ufs", false, 666379980, ""},
    {"FreeBSD-15.1-RELEASE-amd64-BASIC-CLOUDINIT-zfs.raw", "zfs", true, 668323288, ""},
    {"FreeBSD-15.1-RELEASE-amd64-BASIC-CLOUDINIT-ufs.raw", "ufs", true, 666070680, ""},
};

}  // namespace

std::vector<OfficialImage> BuiltinCatalog() {
  std::vector<OfficialImage> out;
  for (const auto& s : kImages) {
    std::string url = "https://" + std::string(kDownloadHost) + "/releases/VM-IMAGES/" + std::string(kRelease) + "/" +
                      std::string(kArchitecture) + "/Latest/" + std::string(s.name) + ".xz";
    out.push_back({std::string(s.name), url, std::string(s.sha256), std::string(s.filesystem), s.cloud_init,
                   std::string(kRelease), std::string(kArchitecture), s.size_bytes});
  }
  return out;
}

}  // namespace varnel::freebsdimg
