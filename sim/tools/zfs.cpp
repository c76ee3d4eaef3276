// zfs(8) over the host model's pool "zroot": datasets whose mountpoints are real directories of
// the Comb, snapshots frozen as copies (holes kept), clones, rollback, properties, and send and
// receive of the stream described in zstream.h. Commands and FreeBSD's words for them:
//   create [-p] [-o prop=value]... FS          "dataset already exists", "parent does not exist"
//   destroy [-rRfnv] FS|FS@SNAP                 "filesystem has children", "snapshot has dependent
//                                               clones", "filesystem has dependent clones"
//   list [-rHp] [-d N] [-o props] [-t types] [NAME...]     "dataset does not exist"
//   get [-rHp] [-d N] [-o fields] props NAME...; set prop=value NAME...; inherit prop NAME...
//   snapshot [-r] FS@SNAP...; rollback [-rRf] FS@SNAP; clone [-p] [-o prop=value] SNAP FS
//   send [-i|-I SNAP] SNAP, send -t TOKEN       the stream on standard output
//   receive [-Fsnuv] FS[@SNAP], receive -A FS   reads the stream as it comes; a cut or damaged
//                                               stream leaves nothing (or, with -s, a resume token)
// Properties: type, creation, used, available, referenced, mountpoint, quota, origin,
// receive_resume_token, compression, compressratio, mounted, guid, and user properties (a:b).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/fstree.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"
#include "sim/tools/zfsnum.h"
#include "sim/tools/zstream.h"

namespace varnel::sim {
namespace {

// Carries out zfs commands on a pool whose datasets and snapshots are records in a host model and
// whose files are ordinary directory trees. RunZfs picks the path: most commands run from start to
// end on a Zfs object inside one WithHost call, while send and receive use WithHost for short
// steps and stream outside it. A snapshot is a copied tree found through its store name, so
// rollback, clone and send read that copy and not the live directory. Receiver builds a staging
// tree from the stream's records, then moves it into the dataset and freezes it as a snapshot.
// Order in a dataset's snapshot list stands for age, and paths are worked out from the model, so
// files are handled while their record still exists.
constexpr std::string_view kUsage =
    "usage: zfs command args ...\n"
    "where 'command' is one of the following:\n\n"
    "\tversion\n\n"
    "\tcreate [-Pnpuv] [-o property=value] ... <filesystem>\n"
    "\tdestroy [-fnpRrv] <filesystem|volume>\n"
    "\tdestroy [-dnpRrv] <filesystem|volume>@<snap>[%<snap>][,...]\n\n"
    "\tsnapshot [-r] [-o property=value] ... <filesystem|volume>@<snap> ...\n"
    "\trollback [-rRf] <snapshot>\n"
    "\tclone [-p] [-o property=value] ... <snapshot> <filesystem|volume>\n\n"
    "\tlist [-Hp] [-r|-d max] [-o property[,...]] [-s property]...\n"
    "\t    [-S property]... [-t type[,...]] [filesystem|volume|snapshot] ...\n\n"
    "\tset <property=value> ... <filesystem|volume|snapshot> ...\n"
    "\tget [-rHp] [-d max] [-o \"all\" | field[,...]]\n"
    "\t    [-t type[,...]] [-s source[,...]]\n"
    "\t    <\"all\" | property[,...]> [filesystem|volume|snapshot|bookmark] ...\n"
    "\tinherit [-rS] <property> <filesystem|volume|snapshot> ...\n\n"
    "\tsend [-DLPbcehnpsvw] [-i|-I snapshot] <snapshot>\n"
    "\tsend [-nvPe] -t <receive_resume_token>\n"
    "\treceive [-vMnsFhu] [-o <property>=<value>] ... [-x <property>] ...\n"
    "\t    <filesystem|volume|snapshot>\n"
    "\treceive -A <filesystem|volume>\n\n"
    "Each dataset is of the form: pool/[dataset/]*dataset[@name]\n\n"
    "For the property list, run: zfs set|get\n";

// The order here is the order in which "get all" prints. KnownProp accepts these names too, so an
// entry added here also needs a branch in Zfs::Prop; without one, Get leaves the row out and List
// shows "-".
constexpr std::string_view kDefaultProps[] = {
    "type",        "creation",    "used",     "available", "referenced",          "compressratio", "mounted",
    "quota",       "reservation", "recordsize", "mountpoint", "compression",       "atime",         "readonly",
    "origin",      "guid",        "receive_resume_token",
};

// CheckSet looks through these before anything else. "written" is listed here although KnownProp
// does not accept it, so an attempt to set it is answered as read-only and not as an invalid
// property.
constexpr std::string_view kReadOnly[] = {"type",   "creation", "used",    "available", "referenced", "compressratio",
                                          "mounted", "origin",  "guid", "receive_resume_token", "name", "written"};

// Text already as wide as the column comes back whole, so a long value is not cut. The guard also
// keeps w - s.size(), an unsigned difference, from wrapping round.
std::string Pad(std::string s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

// "10G", "512M", "1073741824", "1.5K"; nullopt for anything else.
std::optional<uint64_t> ParseSize(const std::string& text) {
  // Tested first so that an empty value is plainly "not a size". Callers use nullopt to refuse a
  // value (CheckSet) or to fall back to a default with value_or (Prop, Available).
  if (text.empty()) return std::nullopt;
  size_t end = 0;
  double v = 0;
  try {
    // stod stops at the first character that is not part of the number and leaves its position in
    // end, so "1.5K" gives 1.5 and end = 3, and the rest, "K", is read as the unit. It throws when
    // there is no leading number.
    v = std::stod(text, &end);
  } catch (...) {
    return std::nullopt;
  }
  if (v < 0) return std::nullopt;
  std::string unit = core::ToLower(text.substr(end));
  static const std::string kUnits = "bkmgtpe";
  double mult = 1;
  if (!unit.empty()) {
    // The position in kUnits is the power of 1024: "b" is 0, "k" is 1, "g" is 3. So "1.5K" becomes
    // 1.5 * 1024 = 1536.
    auto at = kUnits.find(unit[0]);
    if (at == std::string::npos) return std::nullopt;
    std::string rest = unit.substr(1);
    // After the unit letter nothing, "b" or "ib" may follow: "10G", "10GB" and "10GiB" are equal.
    // The at > 0 test refuses "bib", since bytes have no binary prefix.
    if (!(rest.empty() || rest == "b" || (rest == "ib" && at > 0))) return std::nullopt;
    for (size_t k = 0; k < at; ++k) mult *= 1024;
  }
  return static_cast<uint64_t>(v * mult);
}

// Formats in the host's local time zone. %e pads a one-digit day with a space, which keeps the day
// field two characters wide. With -p, Prop prints the raw seconds instead of calling this.
std::string Creation(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M %Y", &tm);
  return buf;
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

// One part of a name between slashes, or the part after '@'. "." and ".." are refused because
// names become directory names, and a leading '-' because it would read as an option. '%', '=' and
// '@' are outside the set, and ContentDir, Set and ValidName each lean on that.
bool ValidComponent(const std::string& c) {
  if (c.empty() || c == "." || c == ".." || c[0] == '-') return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
           ch == '.' || ch == ':';
  });
}

// A dataset name ("zroot/a/b") or, with snapshots allowed, "zroot/a@s".
bool ValidName(const std::string& name, bool snapshot_ok) {
  std::string fs = name;
  // The split is at the first '@'. A second one ends up in the snapshot part, where ValidComponent
  // refuses it, so "zroot/a@b@c" is not a name.
  auto at = name.find('@');
  if (at != std::string::npos) {
    if (!snapshot_ok || !ValidComponent(name.substr(at + 1))) return false;
    fs = name.substr(0, at);
  }
  for (const auto& part : core::Split(fs, "/")) {
    if (!ValidComponent(part)) return false;
  }
  return true;
}

// The pool's own dataset has no slash and gives "", which is what ends the loops that climb from a
// dataset to its ancestors.
std::string Parent(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

bool Below(const std::string& name, const std::string& top) {
  // The slash test makes this a test of path components: "zroot/a/b" is below "zroot/a", but
  // "zroot/ab" is not. A name is not below itself, so callers that want the top included compare
  // for equality as well.
  return name.size() > top.size() && name.compare(0, top.size(), top) == 0 && name[top.size()] == '/';
}

// The commands over one loaded model. It holds references and no state of its own, so it lives no
// longer than the HostState it was given. Find and FindSnap return pointers into the model's
// containers; look up again after anything that adds or removes a dataset or snapshot.
class Zfs {
 public:
  Zfs(Invocation& inv, HostState& host) : inv_(inv), host_(host) {}

  // --- model views -------------------------------------------------------------------------

  std::string Mountpoint(const Dataset& d) const {
    // A value set on the dataset itself wins. Otherwise the parent's mountpoint is worked out the
    // same way and the last part of the name is added: with "/data" set on zroot/a, zroot/a/b is
    // at "/data/b".
    if (auto it = d.props.find("mountpoint"); it != d.props.end()) return it->second;
    std::string parent = Parent(d.name);
    if (parent.empty()) return "/" + d.name;
    const Dataset* p = Find(parent);
    if (p == nullptr) return "/" + d.name;
    std::string pm = Mountpoint(*p);
    // "none" and "legacy" are words and not paths, so they pass down unchanged instead of having
    // the child's name added.
    if (pm == "none" || pm == "legacy") return pm;
    // A parent at "/" contributes nothing, because the remainder of the name already begins with a
    // slash; otherwise the result would be "//b".
    return (pm == "/" ? "" : pm) + d.name.substr(parent.size());
  }
  std::string MountpointSource(const Dataset& d) const {
    if (d.props.count("mountpoint") != 0) return "local";
    for (std::string p = Parent(d.name); !p.empty(); p = Parent(p)) {
      const Dataset* pd = Find(p);
      // A mountpoint set on the pool's own dataset is not named as a source: the datasets below it
      // report "default", though Mountpoint does build their paths from it.
      if (pd != nullptr && pd->props.count("mountpoint") != 0 && p != host_.pool.name) return "inherited from " + p;
    }
    return "default";
  }
  // Where the dataset's files are: its mountpoint in the Comb, or a place of the simulator's own
  // for a dataset without one.
  std::string ContentDir(const Dataset& d) const {
    // Asked of the model on each call and not stored, so the result changes as soon as a
    // mountpoint property does. Code that moves files takes the path before and after the change.
    std::string mp = Mountpoint(d);
    if (mp == "none" || mp == "legacy" || mp.empty() || mp[0] != '/') {
      std::string key = d.name;
      // '%' cannot occur in a valid dataset name, so two datasets cannot share a key: zroot/a/b is
      // kept under "zroot%a%b".
      std::replace(key.begin(), key.end(), '/', '%');
      return inv_.env.state_dir + "/zfs/unmounted/" + key;
    }
    return inv_.env.At(mp);
  }
  // The other datasets whose files lie inside this one's directory, as paths relative to it.
  std::vector<std::string> Skips(const Dataset& d) const {
    std::vector<std::string> out;
    std::string dir = ContentDir(d);
    for (const auto& o : host_.pool.datasets) {
      if (o.name == d.name) continue;
      std::string od = ContentDir(o);
      // The character after the prefix must be a slash, so a dataset at /database is not taken for
      // one inside /data. Freeze, Rollback and Drop pass this list on so that the files of nested
      // datasets are neither copied nor deleted with the outer one.
      if (od.size() > dir.size() && od.compare(0, dir.size(), dir) == 0 && od[dir.size()] == '/') {
        out.push_back(od.substr(dir.size() + 1));
      }
    }
    return out;
  }
  std::string Store(const Snapshot& s) const { return inv_.env.state_dir + "/zfs/snap/" + s.store; }

  const Dataset* Find(const std::string& name) const {
    for (const auto& d : host_.pool.datasets) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
  Dataset* Find(const std::string& name) { return host_.FindDataset(name); }

  Snapshot* FindSnap(const std::string& full, Dataset** owner = nullptr) {
    // Splits "fs@snap" and searches that dataset's list. A name without '@', an unknown dataset
    // and an unknown snapshot all give nullptr, and owner is written only when the snapshot is
    // found.
    auto at = full.find('@');
    if (at == std::string::npos) return nullptr;
    Dataset* d = Find(full.substr(0, at));
    if (d == nullptr) return nullptr;
    for (auto& s : d->snapshots) {
      if (s.name == full.substr(at + 1)) {
        if (owner) *owner = d;
        return &s;
      }
    }
    return nullptr;
  }

  // Every descendant and not just the direct ones, returned as names so that the caller can change
  // the model while it goes through them.
  std::vector<std::string> Children(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& d : host_.pool.datasets) {
      if (Below(d.name, name)) out.push_back(d.name);
    }
    return out;
  }
  // A clone is recognised by its origin, which holds the full "fs@snap" name. This is the one link
  // between the two, and the checks in Destroy and Rollback rest on it.
  std::vector<std::string> ClonesOf(const std::string& snap) const {
    std::vector<std::string> out;
    for (const auto& d : host_.pool.datasets) {
      if (d.origin == snap) out.push_back(d.name);
    }
    return out;
  }

  // A fixed 98304 bytes are added to what the tree takes up. Nested datasets are skipped here,
  // which lets Used add them without counting their files twice.
  uint64_t Referenced(const Dataset& d) const { return 98304 + TreeUsage(ContentDir(d), Skips(d)); }
  // Adds the direct children, each of which adds its own, so the whole subtree is covered once.
  // Snapshot copies are not part of the sum, in line with the 0 that Prop gives as a snapshot's
  // used.
  uint64_t Used(const Dataset& d) const {
    uint64_t used = Referenced(d);
    for (const auto& c : host_.pool.datasets) {
      if (Parent(c.name) == d.name) used += Used(c);
    }
    return used;
  }
  // Starts from the pool's free space and is narrowed by the quota of the dataset and of each
  // ancestor. With 90G free in the pool and a 20G quota on a parent that uses 5G, the answer is
  // 15G.
  uint64_t Available(const Dataset& d) const {
    const Dataset* root = Find(host_.pool.name);
    uint64_t pool_used = root ? Used(*root) : 0;
    // The values are unsigned, so use beyond the pool's size has to be caught before subtracting;
    // it gives 0 and not a huge number. The quota step below does the same.
    uint64_t avail = host_.pool.size > pool_used ? host_.pool.size - pool_used : 0;
    for (const Dataset* x = &d; x != nullptr; x = Find(Parent(x->name))) {
      auto q = x->props.find("quota");
      if (q != x->props.end() && q->second != "none") {
        uint64_t quota = ParseSize(q->second).value_or(0), used = Used(*x);
        avail = std::min(avail, quota > used ? quota - used : 0);
      }
      if (Parent(x->name).empty()) break;
    }
    return avail;
  }

  // A property's value (parsable with -p) and source, or nullopt when the dataset has no such one.
  std::optional<std::pair<std::string, std::string>> Prop(const std::string& name, const std::string& prop,
                                                           bool parsable) {
    // With -p numbers are printed in full for scripts, otherwise in the short form. The choice is
    // made here once, so the branches below hand over plain byte counts.
    auto num = [&](uint64_t v) { return parsable ? std::to_string(v) : NiceNumber(v); };
    auto at = name.find('@');
    if (at != std::string::npos) {
      Snapshot* s = FindSnap(name);
      if (s == nullptr) return std::nullopt;
      if (prop == "name") return std::pair{name, std::string("-")};
      if (prop == "type") return std::pair{std::string("snapshot"), std::string("-")};
      if (prop == "creation") return std::pair{parsable ? std::to_string(s->creation) : Creation(s->creation), std::string("-")};
      if (prop == "used") return std::pair{num(0), std::string("-")};
      if (prop == "referenced") return std::pair{num(98304 + TreeUsage(Store(*s))), std::string("-")};
      // The model keeps a snapshot's guid as hex text while zfs prints it in decimal, hence the
      // conversion from base 16. "ff" would print as 255.
      if (prop == "guid") return std::pair{std::to_string(std::strtoull(s->guid.c_str(), nullptr, 16)), std::string("-")};
      if (prop == "compressratio") return std::pair{std::string(parsable ? "1.00" : "1.00x"), std::string("-")};
      if (prop == "available" || prop == "mountpoint" || prop == "quota" || prop == "mounted" || prop == "origin" ||
          prop == "receive_resume_token") {
        return std::pair{std::string("-"), std::string("-")};
      }
      // A property that has no meaning for a snapshot gives "-" and not nullopt, so "get all" on a
      // snapshot still prints a row for it. nullopt on this path means that the snapshot does not
      // exist.
      return std::pair{std::string("-"), std::string("-")};
    }
    const Dataset* d = Find(name);
    if (d == nullptr) return std::nullopt;
    // Looks on the dataset, then on its ancestors from the nearest up, then takes the default, and
    // reports where the value came from. The nearest setting wins: for zroot/a/b a value on
    // zroot/a hides one on zroot.
    auto local = [&](const std::string& p, const std::string& dflt) {
      auto it = d->props.find(p);
      if (it != d->props.end()) return std::pair{it->second, std::string("local")};
      for (std::string par = Parent(d->name); !par.empty(); par = Parent(par)) {
        const Dataset* pd = Find(par);
        if (pd == nullptr) break;
        auto pit = pd->props.find(p);
        // A quota or reservation set on a parent is not handed down as the child's own. The
        // parent's quota still limits the child, through the climb in Available.
        if (pit != pd->props.end() && p != "quota" && p != "reservation") {
          return std::pair{pit->second, "inherited from " + par};
        }
      }
      return std::pair{dflt, std::string("default")};
    };
    if (prop == "name") return std::pair{d->name, std::string("-")};
    if (prop == "type") return std::pair{std::string("filesystem"), std::string("-")};
    if (prop == "creation") return std::pair{parsable ? std::to_string(d->creation) : Creation(d->creation), std::string("-")};
    if (prop == "used") return std::pair{num(Used(*d)), std::string("-")};
    if (prop == "available") return std::pair{num(Available(*d)), std::string("-")};
    if (prop == "referenced") return std::pair{num(Referenced(*d)), std::string("-")};
    if (prop == "compressratio") return std::pair{std::string(parsable ? "1.00" : "1.00x"), std::string("-")};
    if (prop == "mounted") return std::pair{std::string(Mountpoint(*d)[0] == '/' ? "yes" : "no"), std::string("-")};
    if (prop == "mountpoint") return std::pair{Mountpoint(*d), MountpointSource(*d)};
    if (prop == "origin") return std::pair{d->origin.empty() ? std::string("-") : d->origin, std::string("-")};
    // A dataset has no stored guid, so one is derived from its name and stays the same from call
    // to call. Fifteen hex digits are 60 bits, which fit in 64 without overflow.
    if (prop == "guid") return std::pair{std::to_string(std::strtoull(Sha256Hex(d->name).substr(0, 15).c_str(), nullptr, 16)), std::string("-")};
    if (prop == "receive_resume_token") {
      return std::pair{d->resume_token.empty() ? std::string("-") : d->resume_token, std::string("-")};
    }
    if (prop == "quota" || prop == "reservation" || prop == "refquota") {
      auto v = local(prop, "none");
      if (v.first != "none") v.first = num(ParseSize(v.first).value_or(0));
      // A stored quota of 0 means no limit, so it is shown as "none" for people and as "0" with
      // -p. Both spellings are tested because num may have produced either.
      if (v.first == "0" || v.first == "0B") v.first = parsable ? "0" : "none";
      return v;
    }
    if (prop == "recordsize") {
      auto v = local(prop, "131072");
      v.first = num(ParseSize(v.first).value_or(131072));
      return v;
    }
    if (prop == "compression") return local(prop, "lz4");
    if (prop == "atime") return local(prop, "on");
    if (prop == "readonly") return local(prop, "off");
    if (prop == "canmount") return local(prop, "on");
    if (prop.find(':') != std::string::npos) return local(prop, "-");
    return std::nullopt;
  }

  // Expects a name that has been through CanonicalProp, since short forms such as "avail" are not
  // known here. Whatever contains ':' is a user property and is accepted under any name.
  static bool KnownProp(const std::string& p) {
    if (p == "name" || p == "canmount" || p == "refquota" || p.find(':') != std::string::npos) return true;
    for (auto k : kDefaultProps) {
      if (k == p) return true;
    }
    return false;
  }
  // Maps the short column names to the full ones that Prop and the stored props use. Storing
  // "compress" as typed would put the value under a key that Prop does not read.
  static std::string CanonicalProp(const std::string& p) {
    if (p == "avail") return "available";
    if (p == "refer") return "referenced";
    if (p == "compress") return "compression";
    if (p == "ratio") return "compressratio";
    if (p == "recsize") return "recordsize";
    if (p == "reserv") return "reservation";
    return p;
  }

  // --- messages --------------------------------------------------------------------------

  int Fail(const std::string& text) {
    // Returns 1, the status of a command that was understood but failed. Usage returns 2 for a
    // command line that is wrong, so callers can return either result directly.
    inv_.err << text << "\n";
    return 1;
  }
  int Usage(const std::string& why = "") {
    if (!why.empty()) inv_.err << why << "\n";
    inv_.err << kUsage;
    return 2;
  }
  int NoSuch(const std::string& name) { return Fail("cannot open '" + name + "': dataset does not exist"); }
  bool InPool(const std::string& name) const {
    // The separator is part of the prefix, so "zroot2/a" is not taken to be in the pool "zroot".
    return name == host_.pool.name || core::StartsWith(name, host_.pool.name + "/") ||
           core::StartsWith(name, host_.pool.name + "@");
  }

  // --- commands --------------------------------------------------------------------------

  int Create(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "po:uvnP", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.size() != 1) return Usage(o.operands.empty() ? "missing filesystem argument" : "too many arguments");
    const std::string& name = o.operands[0];
    if (!ValidName(name, false)) return Fail("cannot create '" + name + "': invalid dataset name");
    if (!InPool(name)) return Fail("cannot create '" + name + "': no such pool '" + name.substr(0, name.find('/')) + "'");
    std::map<std::string, std::string> props;
    for (const auto& [c, v] : o.given) {
      if (c != 'o') continue;
      auto eq = v.find('=');
      if (eq == std::string::npos) return Fail("missing '=' for property=value argument");
      std::string p = CanonicalProp(v.substr(0, eq));
      // The properties are checked before anything is added, so one bad value leaves the pool as
      // it was. They are collected in a map, so when a property is given twice the last value
      // counts.
      if (auto bad = CheckSet(name, p, v.substr(eq + 1)); bad) return Fail("cannot create '" + name + "': " + *bad);
      props[p] = v.substr(eq + 1);
    }
    if (Find(name) != nullptr) {
      // With -p an existing dataset counts as success, and the properties given on this call are
      // not applied to it.
      if (o.Has('p')) return 0;
      return Fail("cannot create '" + name + "': dataset already exists");
    }
    if (Find(Parent(name)) == nullptr && !o.Has('p')) return Fail("cannot create '" + name + "': parent does not exist");
    std::vector<std::string> chain;
    // Collects the missing datasets from the named one upwards, placing each in front, so the
    // outermost is made first. With zroot/a present, "create -p zroot/a/b/c" gives zroot/a/b and
    // then zroot/a/b/c. Without -p the check above leaves just the last one.
    for (std::string n = name; !n.empty() && Find(n) == nullptr; n = Parent(n)) chain.insert(chain.begin(), n);
    for (const auto& n : chain) {
      Dataset d;
      d.name = n;
      d.creation = Now();
      // Options given with -o belong to the dataset that was named; the parents made by -p start
      // with no properties of their own.
      if (n == name) d.props = props;
      host_.pool.datasets.push_back(d);
      // The parent is in the model by now, which Mountpoint needs in order to inherit a path from
      // it. Taking the chain in the other order would fall back to "/" plus the name.
      if (auto err = core::MakeDirs(ContentDir(host_.pool.datasets.back()), 0755); err) {
        return Fail("cannot create '" + n + "': " + err.message());
      }
    }
    return 0;
  }

  static std::string BadOpt(char c) {
    // A zero character means that the parser named no option; Usage then prints the usage text
    // with no line above it.
    if (c == 0) return "";
    return std::string("invalid option '") + c + "'";
  }

  // Why a property cannot take a value, or nullopt when it can.
  std::optional<std::string> CheckSet(const std::string&, const std::string& p, const std::string& v) {
    for (auto r : kReadOnly) {
      if (r == p) return "'" + p + "' is readonly";
    }
    if (!KnownProp(p)) return "invalid property '" + p + "'";
    if (p == "mountpoint" && v != "none" && v != "legacy" && (v.empty() || v[0] != '/')) {
      return "'mountpoint' must be an absolute path, 'none', or 'legacy'";
    }
    if ((p == "quota" || p == "reservation" || p == "refquota" || p == "recordsize") && v != "none" && !ParseSize(v)) {
      return "bad numeric value '" + v + "'";
    }
    if ((p == "atime" || p == "readonly") && v != "on" && v != "off") return "'" + p + "' must be one of 'on | off'";
    return std::nullopt;
  }

  // Removes a dataset's files and its snapshots' copies, and the dataset from the model.
  void Drop(const std::string& name) {
    Dataset* d = Find(name);
    if (d == nullptr) return;
    // The snapshot copies and any partial receive lie outside the dataset's directory and are
    // found through its record, so they have to go before the record does.
    for (const auto& s : d->snapshots) (void)RemoveTree(Store(s));
    if (!d->partial.empty()) (void)RemoveTree(inv_.env.state_dir + "/zfs/recv/" + d->partial);
    // ContentDir and Skips need the record as well. Clearing spares the directories of nested
    // datasets, and the rmdir that follows fails without harm while one of them is still inside.
    std::string dir = ContentDir(*d);
    (void)ClearTree(dir, Skips(*d));
    ::rmdir(dir.c_str());
    std::erase_if(host_.pool.datasets, [&](const Dataset& x) { return x.name == name; });
  }

  int Destroy(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "dfnprRv", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.size() != 1) return Usage(o.operands.empty() ? "missing dataset argument" : "too many arguments");
    const std::string name = o.operands[0];
    const bool r = o.Has('r') || o.Has('R'), R = o.Has('R');
    if (!ValidName(name, true)) return Fail("cannot open '" + name + "': invalid dataset name");
    auto at = name.find('@');
    // The snapshot form. With -r it takes the snapshot of the same name on every dataset below as
    // well, and datasets that lack it are passed over. It fails if there is none at all.
    if (at != std::string::npos) {
      std::string fs = name.substr(0, at), snap = name.substr(at + 1);
      if (Find(fs) == nullptr) return NoSuch(fs);
      std::vector<std::string> targets;
      for (const auto& d : host_.pool.datasets) {
        if ((d.name == fs || (r && Below(d.name, fs))) && FindSnap(d.name + "@" + snap) != nullptr) {
          targets.push_back(d.name + "@" + snap);
        }
      }
      if (targets.empty()) return Fail("could not find any snapshots to destroy; check snapshot names.");
      std::vector<std::string> clones;
      for (const auto& t : targets) {
        for (const auto& c : ClonesOf(t)) clones.push_back(c);
      }
      if (!clones.empty() && !R) {
        return Fail("cannot destroy '" + targets[0] + "': snapshot has dependent clones\nuse '-R' to destroy the "
                    "following datasets:\n" + core::Join(clones, "\n"));
      }
      // The dry run stops after all the refusals, so -n fails in the same cases as the real
      // command and changes nothing when it succeeds.
      if (o.Has('n')) return 0;
      // Clones go before the snapshots they came from. A clone may already have gone as part of an
      // earlier one's tree; DestroyTree then finds no such name and does nothing.
      for (const auto& c : clones) DestroyTree(c);
      for (const auto& t : targets) DropSnapshot(t);
      return 0;
    }
    Dataset* d = Find(name);
    if (d == nullptr) return NoSuch(name);
    // The pool's own dataset stays even with -r, since the model's other lookups, such as
    // Available, start from it.
    if (name == host_.pool.name) {
      return Fail("cannot destroy '" + name + "': operation does not apply to pools\nuse 'zfs destroy -r " + name +
                  "' to destroy all datasets in the pool\nuse 'zpool destroy " + name + "' to destroy the pool itself");
    }
    std::vector<std::string> below;
    for (const auto& x : host_.pool.datasets) {
      if (x.name != name && !Below(x.name, name)) continue;
      if (x.name != name) below.push_back(x.name);
      // The dataset's own snapshots count as children too, so a dataset with one snapshot and
      // nothing below it still needs -r.
      for (const auto& s : x.snapshots) below.push_back(x.name + "@" + s.name);
    }
    if (!below.empty() && !r) {
      std::sort(below.begin(), below.end());
      return Fail("cannot destroy '" + name + "': filesystem has children\nuse '-r' to destroy the following "
                  "datasets:\n" + core::Join(below, "\n"));
    }
    std::vector<std::string> clones;
    for (const auto& x : below) {
      if (x.find('@') == std::string::npos) continue;
      for (const auto& c : ClonesOf(x)) {
        // Clones inside the tree being destroyed go with it and need no -R. What is gathered is
        // the clones that live elsewhere in the pool, for which -r alone is not enough.
        if (c != name && !Below(c, name)) clones.push_back(c);
      }
    }
    for (const auto& s : d->snapshots) {
      for (const auto& c : ClonesOf(name + "@" + s.name)) {
        // The dataset's own snapshots were also in the list above, so the search keeps a clone
        // from being named twice in the message.
        if (!Below(c, name) && std::find(clones.begin(), clones.end(), c) == clones.end()) clones.push_back(c);
      }
    }
    if (!clones.empty() && !R) {
      return Fail("cannot destroy '" + name + "': filesystem has dependent clones\nuse '-R' to destroy the following "
                  "datasets:\n" + core::Join(clones, "\n"));
    }
    if (o.Has('n')) return 0;
    for (const auto& c : clones) DestroyTree(c);
    DestroyTree(name);
    return 0;
  }

  void DropSnapshot(const std::string& full) {
    Dataset* d = nullptr;
    Snapshot* s = FindSnap(full, &d);
    if (s == nullptr) return;
    (void)RemoveTree(Store(*s));
    // The name is copied because s points into the list that erase_if is about to shift; comparing
    // through s would change the name being looked for halfway.
    std::string snap = s->name;
    std::erase_if(d->snapshots, [&](const Snapshot& x) { return x.name == snap; });
  }

  // A dataset with everything below it and every clone of its snapshots, deepest first.
  void DestroyTree(const std::string& name) {
    // Names are gathered first, because the recursion below removes datasets, and a loop over the
    // model itself would be walking a container that changes under it.
    std::vector<std::string> all;
    for (const auto& x : host_.pool.datasets) {
      if (x.name == name || Below(x.name, name)) all.push_back(x.name);
    }
    for (const auto& n : all) {
      Dataset* x = Find(n);
      if (x == nullptr) continue;
      // Goes over a copy of the snapshot list for the same reason. The Find above skips names that
      // an earlier round has already removed, as happens when a clone lies inside this tree.
      for (const auto& s : std::vector<Snapshot>(x->snapshots)) {
        for (const auto& c : ClonesOf(n + "@" + s.name)) DestroyTree(c);
      }
    }
    // Sorting through reverse iterators gives descending order. A child's name begins with its
    // parent's and so sorts after it, which here puts zroot/a/b before zroot/a. The child needs
    // its parent's record to find an inherited path, and the parent's directory can be removed
    // once the child's is gone.
    std::sort(all.rbegin(), all.rend());
    for (const auto& n : all) Drop(n);
  }

  // The datasets an operand list selects, in listing order; errors are printed as they come.
  struct Row {
    // The full name, with "@snap" for a snapshot, in the form that Prop takes.
    std::string name;
    bool snapshot;
  };
  std::vector<Row> Select(const std::vector<std::string>& operands, bool recurse, int depth, bool fs, bool snaps,
                          int* status) {
    std::vector<Row> rows;
    auto add = [&](const Dataset& d, bool with_snaps) {
      if (fs) rows.push_back({d.name, false});
      if (with_snaps) {
        for (const auto& s : d.snapshots) rows.push_back({d.name + "@" + s.name, true});
      }
    };
    auto depth_of = [](const std::string& n) { return static_cast<int>(std::count(n.begin(), n.end(), '/')); };
    // No operand means the whole pool, with or without -r. Depth is then the count of slashes: -d
    // 1 gives zroot and zroot/a but not zroot/a/b. A negative depth is no limit.
    if (operands.empty()) {
      for (const auto& d : host_.pool.datasets) {
        if (depth >= 0 && depth_of(d.name) > depth) continue;
        add(d, snaps);
      }
      return rows;
    }
    for (const auto& op : operands) {
      if (!ValidName(op, true)) {
        inv_.err << "cannot open '" << op << "': invalid dataset name\n";
        *status = 1;
        continue;
      }
      if (op.find('@') != std::string::npos) {
        // A snapshot named outright is listed whatever types were asked for. A missing one is
        // reported and sets the status, and the rest of the operands are still handled.
        if (FindSnap(op) == nullptr) {
          NoSuch(op);
          *status = 1;
          continue;
        }
        rows.push_back({op, true});
        continue;
      }
      const Dataset* d = Find(op);
      if (d == nullptr) {
        NoSuch(op);
        *status = 1;
        continue;
      }
      // -d implies recursion, even -d 0, which takes the named dataset but none below it.
      const bool deep = recurse || depth >= 0;
      if (!deep) {
        // A filesystem named when only snapshots are asked for lists its snapshots, as OpenZFS does.
        add(*d, !fs && snaps);
        continue;
      }
      add(*d, snaps);
      for (const auto& x : host_.pool.datasets) {
        if (!Below(x.name, op)) continue;
        // The limit is counted from the operand: for zroot/a with -d 1, zroot/a/b is 2 - 1 = 1
        // level down and stays, while zroot/a/b/c is 2 levels down and is left out.
        if (depth >= 0 && depth_of(x.name) - depth_of(op) > depth) continue;
        add(x, snaps);
      }
    }
    return rows;
  }

  bool Types(const std::string& spec, bool* fs, bool* snaps) {
    *fs = false;
    *snaps = false;
    // Volumes and bookmarks are accepted and select nothing, since the model has neither. On an
    // unknown word the flags may be partly set, and both callers stop on false without using them.
    for (const auto& t : core::Split(spec, ",")) {
      if (t == "filesystem" || t == "fs") {
        *fs = true;
      } else if (t == "snapshot" || t == "snap") {
        *snaps = true;
      } else if (t == "all") {
        *fs = *snaps = true;
      } else if (t == "volume" || t == "vol" || t == "bookmark") {
      } else {
        return false;
      }
    }
    return true;
  }

  int List(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "rHpd:o:t:s:S:", &o)) return Usage(BadOpt(o.bad));
    bool fs = true, snaps = false;
    if (o.Has('t') && !Types(o.Value('t'), &fs, &snaps)) {
      return Usage("invalid type '" + o.Value('t') + "'");
    }
    std::vector<std::string> cols{"name", "used", "available", "referenced", "mountpoint"};
    if (o.Has('o')) {
      cols.clear();
      for (const auto& c : core::Split(o.Value('o'), ",")) {
        std::string p = CanonicalProp(c);
        if (!KnownProp(p)) return Usage("bad property list: invalid property '" + c + "'");
        cols.push_back(p);
      }
    }
    // Without -d the depth is -1, which Select reads as no limit and as no request for recursion.
    int depth = o.Has('d') ? std::atoi(o.Value('d').c_str()) : -1;
    int status = 0;
    auto rows = Select(o.operands, o.Has('r'), depth, fs, snaps, &status);
    std::vector<std::vector<std::string>> table;
    for (const auto& row : rows) {
      std::vector<std::string> line;
      for (const auto& c : cols) {
        auto v = Prop(row.name, c, o.Has('p'));
        // Each row must have one cell for each column, because Print indexes cells by column, so a
        // property the dataset lacks becomes "-" instead of being left out as in Get.
        line.push_back(v ? v->first : "-");
      }
      table.push_back(line);
    }
    Print(table, cols, o.Has('H'));
    return status;
  }

  void Print(const std::vector<std::vector<std::string>>& table, const std::vector<std::string>& cols, bool scripted) {
    // -H is for scripts: tabs between fields, no headings and no padding.
    if (scripted) {
      for (const auto& line : table) inv_.out << core::Join(line, "\t") << "\n";
      return;
    }
    if (table.empty()) return;
    std::vector<size_t> width(cols.size());
    std::vector<std::string> heads;
    for (size_t k = 0; k < cols.size(); ++k) {
      // The two long names get their short headings; the others are the property name in capitals.
      // The heading counts towards the column's width, so short values still line up under it.
      std::string h = cols[k] == "available" ? "AVAIL" : cols[k] == "referenced" ? "REFER" : core::ToLower(cols[k]);
      for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      heads.push_back(h);
      width[k] = h.size();
      for (const auto& line : table) width[k] = std::max(width[k], line[k].size());
    }
    auto emit = [&](const std::vector<std::string>& line) {
      std::string s;
      for (size_t k = 0; k < line.size(); ++k) {
        bool right = cols[k] == "used" || cols[k] == "available" || cols[k] == "referenced" || cols[k] == "quota";
        // The last column gets no separator after it, and is padded in front when it is a size.
        // Sizes are set to the right: "96K" in a column five wide becomes two spaces and "96K".
        if (k + 1 == line.size()) {
          s += right ? std::string(width[k] - line[k].size(), ' ') + line[k] : line[k];
        } else if (right) {
          s += std::string(width[k] - line[k].size(), ' ') + line[k] + "  ";
        } else {
          s += Pad(line[k], width[k]) + "  ";
        }
      }
      while (!s.empty() && s.back() == ' ') s.pop_back();
      inv_.out << s << "\n";
    };
    emit(heads);
    for (const auto& line : table) emit(line);
  }

  int Get(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "rHpd:o:t:s:", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.empty()) return Usage("missing property argument");
    std::vector<std::string> props;
    for (const auto& p : core::Split(o.operands[0], ",")) {
      if (p == "all") {
        // "all" may stand among other names in the list, and is expanded in place, in the order of
        // kDefaultProps.
        for (auto k : kDefaultProps) props.emplace_back(k);
        continue;
      }
      std::string c = CanonicalProp(p);
      if (!KnownProp(c)) return Usage("bad property list: invalid property '" + p + "'");
      props.push_back(c);
    }
    std::vector<std::string> fields{"name", "property", "value", "source"};
    if (o.Has('o')) {
      fields.clear();
      for (const auto& f : core::Split(o.Value('o'), ",")) {
        if (f == "all") {
          fields = {"name", "property", "value", "received", "source"};
          continue;
        }
        if (f != "name" && f != "property" && f != "value" && f != "source" && f != "received") {
          return Usage("invalid field '" + f + "'");
        }
        fields.push_back(f);
      }
    }
    // With both types on, Select still gives just the dataset itself for a filesystem named
    // without -r or -d; its snapshots come in when the request goes deeper.
    bool fs = true, snaps = true;  // get reaches every type unless told otherwise
    if (o.Has('t') && !Types(o.Value('t'), &fs, &snaps)) return Usage("invalid type '" + o.Value('t') + "'");
    int status = 0;
    // The first operand was the property list; what remains are the datasets. When nothing
    // remains, Select covers the whole pool.
    std::vector<std::string> operands(o.operands.begin() + 1, o.operands.end());
    int depth = o.Has('d') ? std::atoi(o.Value('d').c_str()) : -1;
    auto rows = Select(operands, o.Has('r'), depth, fs, snaps, &status);
    std::vector<std::vector<std::string>> table;
    for (const auto& row : rows) {
      for (const auto& p : props) {
        auto v = Prop(row.name, p, o.Has('p'));
        // A property that does not apply yields no row at all.
        if (!v) continue;
        std::vector<std::string> line;
        for (const auto& f : fields) {
          // Cells are added in the order of the fields asked for, so "-o value,name" prints the
          // value first. The model keeps no received values, hence the constant "-".
          if (f == "name") line.push_back(row.name);
          if (f == "property") line.push_back(p);
          if (f == "value") line.push_back(v->first);
          if (f == "source") line.push_back(v->second);
          if (f == "received") line.push_back("-");
        }
        table.push_back(line);
      }
    }
    if (o.Has('H')) {
      for (const auto& line : table) inv_.out << core::Join(line, "\t") << "\n";
    } else if (!table.empty()) {
      std::vector<size_t> width(fields.size());
      for (size_t k = 0; k < fields.size(); ++k) {
        width[k] = fields[k].size();
        for (const auto& line : table) width[k] = std::max(width[k], line[k].size());
      }
      auto emit = [&](std::vector<std::string> line) {
        std::string s;
        for (size_t k = 0; k < line.size(); ++k) s += k + 1 == line.size() ? line[k] : Pad(line[k], width[k]) + "  ";
        inv_.out << s << "\n";
      };
      std::vector<std::string> heads;
      // Taken by value, so the capitals go into the heading and the entries of fields stay as they
      // are.
      for (auto f : fields) {
        for (auto& ch : f) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        heads.push_back(f);
      }
      emit(heads);
      for (const auto& line : table) emit(line);
    }
    return status;
  }

  int Set(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage(args.empty() ? "missing arguments" : "missing dataset name(s)");
    std::vector<std::pair<std::string, std::string>> assigns;
    size_t k = 0;
    // Leading arguments with '=' are assignments, and the first without one begins the dataset
    // names. This is clear-cut because a valid name has no '='. The split is at the first '=', so
    // a value may contain more of them.
    for (; k < args.size() && args[k].find('=') != std::string::npos; ++k) {
      auto eq = args[k].find('=');
      assigns.emplace_back(CanonicalProp(args[k].substr(0, eq)), args[k].substr(eq + 1));
    }
    if (assigns.empty()) return Usage("missing '=' for property=value argument");
    if (k == args.size()) return Usage("missing dataset name(s)");
    int status = 0;
    for (; k < args.size(); ++k) {
      const std::string& name = args[k];
      // Each dataset is checked in turn, and a bad one does not stop the others; the command ends
      // with status 1 if anything was refused.
      if (!ValidName(name, true) || (name.find('@') == std::string::npos ? Find(name) == nullptr : FindSnap(name) == nullptr)) {
        NoSuch(name);
        status = 1;
        continue;
      }
      for (const auto& [p, v] : assigns) {
        if (auto bad = CheckSet(name, p, v); bad) {
          Fail("cannot set property for '" + name + "': " + *bad);
          status = 1;
          continue;
        }
        Dataset* d = Find(name);
        // The name was found above, so a failed Find here means that it names a snapshot, whose
        // record has no properties to set.
        if (d == nullptr) {
          Fail("cannot set property for '" + name + "': this property can not be modified for snapshots");
          status = 1;
          continue;
        }
        // A quota below current use is refused: with 5G used, "quota=1G" fails. "none" and 0 mean
        // no limit and so skip the comparison.
        if (p == "quota" && v != "none" && ParseSize(v).value_or(0) != 0 && ParseSize(v).value_or(0) < Used(*d)) {
          Fail("cannot set property for '" + name + "': size is less than current used or reserved space");
          status = 1;
          continue;
        }
        if (p == "mountpoint") {
          // A mountpoint goes through its own method and not through the plain assignment below,
          // because the files must follow the property; otherwise ContentDir would point to a
          // directory without them.
          if (auto err = MoveMountpoint(*d, v); err) {
            Fail("cannot set property for '" + name + "': " + err.message());
            status = 1;
          }
          continue;
        }
        d->props[p] = v;
      }
    }
    return status;
  }

  // Changes a dataset's mountpoint, taking its files (and the datasets inside it) along.
  core::Error MoveMountpoint(Dataset& d, const std::string& value) {
    // ContentDir reads the property, so it is asked once before and once after the assignment to
    // get the two ends of the move.
    std::string from = ContentDir(d);
    d.props["mountpoint"] = value;
    std::string to = ContentDir(d);
    // A new value can leave the files where they are: "none" and "legacy" both use the simulator's
    // own place for the dataset.
    if (from == to) return {};
    if (core::StartsWith(to, from + "/")) return core::Error::New("mountpoint is inside the dataset itself");
    std::string parent = to.substr(0, to.rfind('/'));
    if (auto err = core::MakeDirs(parent, 0755); err) return err;
    struct stat st;
    // When nothing is at the new path, one rename carries the whole tree, nested datasets
    // included. If something is there, or the rename fails, MoveInto brings the files into the
    // destination instead.
    if (::stat(to.c_str(), &st) != 0 && ::rename(from.c_str(), to.c_str()) == 0) return {};
    return MoveInto(from, to);
  }

  int Inherit(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "rS", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.size() < 2) return Usage("missing dataset argument");
    std::string p = CanonicalProp(o.operands[0]);
    if (!KnownProp(p)) return Usage("invalid property '" + p + "'");
    int status = 0;
    for (size_t k = 1; k < o.operands.size(); ++k) {
      Dataset* d = Find(o.operands[k]);
      if (d == nullptr) {
        NoSuch(o.operands[k]);
        status = 1;
        continue;
      }
      // Dropping a local mountpoint can change the path just as setting one does, so the files are
      // moved here too, from the old path to the one now inherited.
      if (p == "mountpoint") {
        std::string from = ContentDir(*d);
        d->props.erase("mountpoint");
        std::string to = ContentDir(*d);
        if (from != to) {
          (void)core::MakeDirs(to.substr(0, to.rfind('/')), 0755);
          (void)MoveInto(from, to);
        }
        continue;
      }
      d->props.erase(p);
    }
    return status;
  }

  int SnapshotCmd(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "ro:", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.empty()) return Usage("missing snapshot argument");
    int status = 0;
    for (const auto& full : o.operands) {
      auto at = full.find('@');
      if (at == std::string::npos || !ValidName(full, true)) {
        status = Fail("cannot create snapshot '" + full + "': invalid character '@' in name");
        continue;
      }
      std::string fs = full.substr(0, at), snap = full.substr(at + 1);
      if (Find(fs) == nullptr) {
        Fail("cannot open '" + fs + "': dataset does not exist\nusage:\n\tsnapshot [-r] [-o property=value] ... "
             "<filesystem|volume>@<snap> ...\n\nFor the property list, run: zfs set|get\n\nFor the delegated "
             "permission list, run: zfs allow|unallow");
        return 2;
      }
      std::vector<std::string> targets{fs};
      // -r adds each dataset below under the same snapshot name. Their directories are skipped
      // when the outer dataset is copied, so without -r their files are in no snapshot.
      if (o.Has('r')) {
        for (const auto& c : Children(fs)) targets.push_back(c);
      }
      for (const auto& t : targets) {
        // A name already in use fails for that dataset alone; the others in the list are still
        // frozen.
        if (FindSnap(t + "@" + snap) != nullptr) {
          Fail("cannot create snapshot '" + t + "@" + snap + "': dataset already exists");
          status = 1;
          continue;
        }
        if (auto err = Freeze(t, snap); err) {
          Fail("cannot create snapshot '" + t + "@" + snap + "': " + err.message());
          status = 1;
        }
      }
    }
    return status;
  }

  // Copies the live directory into a new store and records it. The dataset must exist, as callers
  // have checked. Receiver::Commit passes the sender's guid, by which a later incremental stream
  // recognises this snapshot; a local snapshot gets a new one.
  core::Error Freeze(const std::string& fs, const std::string& snap, const std::string& guid = "") {
    Dataset* d = Find(fs);
    Snapshot s;
    s.name = snap;
    s.guid = guid.empty() ? NewGuid(host_) : guid;
    s.creation = Now();
    // The store has an identifier of its own, separate from the guid, so a received snapshot that
    // shares its guid with the sender's on the same host still has a separate copy.
    s.store = NewGuid(host_);
    // The record is added after the copy has succeeded. On failure the half-made copy is removed,
    // so no snapshot in the model points to an incomplete tree.
    if (auto err = CopyTree(ContentDir(*d), Store(s), Skips(*d)); err) {
      (void)RemoveTree(Store(s));
      return err;
    }
    // Appending keeps the list in order of age. Rollback, PlanSend and the receive checks take
    // position as age and do not compare creation times, which could be equal within one second.
    d->snapshots.push_back(s);
    return {};
  }

  int Rollback(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "rRf", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.size() != 1) return Usage(o.operands.empty() ? "missing dataset argument" : "too many arguments");
    const std::string& full = o.operands[0];
    Dataset* d = nullptr;
    Snapshot* s = full.find('@') == std::string::npos ? nullptr : FindSnap(full, &d);
    if (s == nullptr) return NoSuch(full);
    std::vector<std::string> later;
    bool after = false;
    for (const auto& x : d->snapshots) {
      // Whatever follows the chosen snapshot in the list is later than it. Testing the flag before
      // setting it keeps the snapshot itself out of the list.
      if (after) later.push_back(d->name + "@" + x.name);
      if (x.name == s->name) after = true;
    }
    if (!later.empty() && !o.Has('r') && !o.Has('R')) {
      return Fail("cannot rollback to '" + full + "': more recent snapshots or bookmarks exist\nuse '-r' to force "
                  "deletion of the following snapshots and bookmarks:\n" + core::Join(later, "\n"));
    }
    std::vector<std::string> clones;
    for (const auto& l : later) {
      for (const auto& c : ClonesOf(l)) clones.push_back(c);
    }
    // -r allows later snapshots to be deleted, but their clones are whole datasets, so losing
    // those takes -R.
    if (!clones.empty() && !o.Has('R')) {
      return Fail("cannot rollback to '" + full + "': clones of previous snapshots exist\nuse '-R' to force deletion "
                  "of the following clones and dependents:\n" + core::Join(clones, "\n"));
    }
    for (const auto& c : clones) DestroyTree(c);
    for (const auto& l : later) DropSnapshot(l);
    // The removals above shift elements in the model's containers, so both pointers are looked up
    // again before use.
    s = FindSnap(full, &d);
    std::string dir = ContentDir(*d);
    // Clearing comes first so that files made since the snapshot disappear; copying over them
    // would leave them in place. Nested datasets are skipped and keep their present content.
    if (auto err = ClearTree(dir, Skips(*d)); err) return Fail("cannot rollback to '" + full + "': " + err.message());
    if (auto err = CopyTree(Store(*s), dir); err) return Fail("cannot rollback to '" + full + "': " + err.message());
    return 0;
  }

  int Clone(const std::vector<std::string>& args) {
    Options o;
    if (!ParseOptions(args, "po:", &o)) return Usage(BadOpt(o.bad));
    if (o.operands.size() != 2) return Usage(o.operands.size() < 2 ? "missing target dataset argument" : "too many arguments");
    const std::string &snap = o.operands[0], &target = o.operands[1];
    Snapshot* s = snap.find('@') == std::string::npos ? nullptr : FindSnap(snap);
    if (s == nullptr) return NoSuch(snap);
    if (!ValidName(target, false)) return Fail("cannot create '" + target + "': invalid dataset name");
    if (!InPool(target)) return Fail("cannot create '" + target + "': source and target pools differ");
    if (Find(target) != nullptr) return Fail("cannot create '" + target + "': dataset already exists");
    if (Find(Parent(target)) == nullptr) {
      if (!o.Has('p')) return Fail("cannot create '" + target + "': parent does not exist");
      Create({"-p", Parent(target)});
    }
    std::string store = Store(*s);
    Dataset d;
    d.name = target;
    // A clone is a full copy of the snapshot's files, so later writes to it do not reach the
    // store. The origin is what makes Destroy and Rollback treat it as dependent.
    d.origin = snap;
    d.creation = Now();
    for (const auto& [c, v] : o.given) {
      if (c != 'o') continue;
      auto eq = v.find('=');
      if (eq == std::string::npos) return Fail("missing '=' for property=value argument");
      d.props[CanonicalProp(v.substr(0, eq))] = v.substr(eq + 1);
    }
    host_.pool.datasets.push_back(d);
    if (auto err = CopyTree(store, ContentDir(host_.pool.datasets.back())); err) {
      return Fail("cannot create '" + target + "': " + err.message());
    }
    return 0;
  }

 private:
  Invocation& inv_;
  HostState& host_;
};

// --- send ------------------------------------------------------------------------------------

struct SendPlan {
  // Runs in step with dirs: entry k of one describes the section whose trees are entry k of the
  // other. Most sends have one entry; -I has one for each step.
  std::vector<SectionHeader> headers;
  std::vector<std::pair<std::string, std::string>> dirs;  // (from store or "", to store)
};

// What a sender needs to continue a cut stream: the two snapshots by guid, the name for messages,
// and how many records the receiver has already applied. An empty fromguid means a full stream.
struct ResumeToken {
  std::string toguid, fromguid, toname;
  uint64_t skip = 0;
};

std::string EncodeToken(const ResumeToken& t) {
  nlohmann::json j = {{"toguid", t.toguid}, {"fromguid", t.fromguid}, {"toname", t.toname}, {"skip", t.skip}};
  // The token is "1-" and then the JSON in hex, two digits a byte, which keeps it one word on a
  // command line. The opening brace is byte 7b, so a token begins "1-7b".
  std::string raw = j.dump(), out = "1-";
  static const char* kHex = "0123456789abcdef";
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<ResumeToken> DecodeToken(const std::string& text) {
  // The prefix is two characters and each byte takes two more, so an odd length means that the
  // token was cut.
  if (!core::StartsWith(text, "1-") || text.size() % 2 != 0) return std::nullopt;
  std::string raw;
  for (size_t k = 2; k + 1 < text.size(); k += 2) {
    auto hex = text.substr(k, 2);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    raw += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
  }
  // Parsing is told not to throw; bad text gives a discarded value, which is not an object and is
  // refused on the next line.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ResumeToken t;
  t.toguid = j.value("toguid", "");
  t.fromguid = j.value("fromguid", "");
  t.toname = j.value("toname", "");
  t.skip = j.value("skip", uint64_t{0});
  if (t.toguid.empty()) return std::nullopt;
  return t;
}

// Decides what a send streams, under the model's lock; the streaming itself runs without it
// (snapshot copies do not change), so a receive on the same Comb can proceed meanwhile.
int PlanSend(Invocation& inv, HostState& host, SendPlan* plan) {
  Zfs z(inv, host);
  Options o;
  if (!ParseOptions(inv.args, "i:I:t:DLPbcehnpsvwR", &o)) {
    inv.err << "invalid option '" << o.bad << "'\n" << kUsage;
    return 2;
  }
  auto store = [&](const Snapshot& s) { return inv.env.state_dir + "/zfs/snap/" + s.store; };
  if (o.Has('t')) {
    if (!o.operands.empty()) {
      inv.err << "too many arguments\n" << kUsage;
      return 2;
    }
    auto tok = DecodeToken(std::string(core::TrimSpace(o.Value('t'))));
    if (!tok) {
      inv.err << "cannot resume send: invalid token\n";
      return 1;
    }
    const Snapshot *to = nullptr, *from = nullptr;
    std::string toname, fromname;
    for (const auto& d : host.pool.datasets) {
      for (const auto& s : d.snapshots) {
        // Matched by guid across the whole pool, and the names for the header are taken from the
        // snapshot found. The name in the token serves the error message alone.
        if (s.guid == tok->toguid) {
          to = &s;
          toname = d.name + "@" + s.name;
        }
        if (!tok->fromguid.empty() && s.guid == tok->fromguid) {
          from = &s;
          fromname = d.name + "@" + s.name;
        }
      }
    }
    if (to == nullptr || (!tok->fromguid.empty() && from == nullptr)) {
      inv.err << "cannot resume send: '" << tok->toname << "' used in the initial send no longer exists\n";
      return 1;
    }
    // The skip count goes into the header, from which the receiving side checks that the stream
    // continues exactly where it stopped.
    plan->headers.push_back({toname, to->guid, fromname, tok->fromguid, to->creation, tok->skip});
    plan->dirs.emplace_back(from ? store(*from) : "", store(*to));
    return 0;
  }
  if (o.operands.size() != 1) {
    inv.err << (o.operands.empty() ? "missing snapshot argument" : "too many arguments") << "\n" << kUsage;
    return 2;
  }
  const std::string& toname = o.operands[0];
  if (toname.find('@') == std::string::npos) {
    inv.err << "cannot send '" << toname << "': operation not applicable to datasets of this type\n";
    return 1;
  }
  Dataset* d = nullptr;
  Snapshot* to = z.FindSnap(toname, &d);
  if (to == nullptr) {
    inv.err << "cannot open '" << toname << "': dataset does not exist\n";
    return 1;
  }
  std::string fs = toname.substr(0, toname.find('@'));
  if (!o.Has('i') && !o.Has('I')) {
    plan->headers.push_back({toname, to->guid, "", "", to->creation, 0});
    plan->dirs.emplace_back("", store(*to));
    return 0;
  }
  std::string fromname = o.Has('i') ? o.Value('i') : o.Value('I');
  // "@a" is short for snapshot a of the dataset being sent: "-i @a zroot/x@b" means zroot/x@a.
  if (core::StartsWith(fromname, "@")) fromname = fs + fromname;
  Dataset* fd = nullptr;
  Snapshot* from = z.FindSnap(fromname, &fd);
  if (from == nullptr) {
    inv.err << "cannot open '" << fromname << "': dataset does not exist\n";
    return 1;
  }
  // The source is an earlier snapshot of the same dataset, or the origin of a clone.
  size_t from_at = 0, to_at = 0;
  // Finds both positions in one pass. from_at keeps its 0 when the source belongs to another
  // dataset, which is why the test below also requires fd == d.
  for (size_t k = 0; k < d->snapshots.size(); ++k) {
    if (d->snapshots[k].name == to->name) to_at = k;
    if (fd == d && d->snapshots[k].name == from->name) from_at = k;
  }
  bool same = fd == d && from_at < to_at;
  bool origin = fd != d && d->origin == fromname;
  if (!same && !origin) {
    inv.err << "cannot send '" << toname << "': not an earlier snapshot from the same fs\n";
    return 1;
  }
  if (o.Has('I') && same) {
    // -I sends each step between the two: with snapshots a, b, c, d and "-I @a ...@d", k runs from
    // 1 to 3 and gives the sections a to b, b to c and c to d. For a clone's origin there is no
    // such chain, so one section is sent.
    for (size_t k = from_at + 1; k <= to_at; ++k) {
      const Snapshot& prev = d->snapshots[k - 1];
      const Snapshot& cur = d->snapshots[k];
      plan->headers.push_back({fs + "@" + cur.name, cur.guid, fs + "@" + prev.name, prev.guid, cur.creation, 0});
      plan->dirs.emplace_back(store(prev), store(cur));
    }
    return 0;
  }
  plan->headers.push_back({toname, to->guid, fromname, from->guid, to->creation, 0});
  plan->dirs.emplace_back(store(*from), store(*to));
  return 0;
}

int Send(Invocation& inv) {
  SendPlan plan;
  // The plan is complete before the first byte is written, so a refused send puts no stream on
  // standard output.
  int code = WithHost(inv, [&](HostState& host) { return PlanSend(inv, host, &plan); }, false);
  if (code != 0) return code;
  // A reader that goes away is a failed write here, not a signal that loses the call's record.
  ::signal(SIGPIPE, SIG_IGN);
  StreamWriter w(inv.out);
  core::Error err = w.Begin();
  for (size_t k = 0; !err && k < plan.headers.size(); ++k) {
    err = w.Section(plan.headers[k], plan.dirs[k].first, plan.dirs[k].second);
  }
  // The end is written only when every section went out, so a failed send is not closed as if it
  // were whole.
  if (!err) err = w.End();
  // Output may still be buffered, and a reader that has gone shows up when it is flushed, so the
  // stream's state is tested after this and not before.
  inv.out.flush();
  if (err || !inv.out) {
    inv.err << "warning: cannot send '" << (plan.headers.empty() ? "" : plan.headers[0].toname)
            << "': " << (err ? err.message() : "Broken pipe") << "\n";
    return 1;
  }
  return 0;
}

// --- receive ---------------------------------------------------------------------------------

class Receiver {
 public:
  Receiver(Invocation& inv, std::string target, bool force, bool resumable, bool dry_run)
      : inv_(inv), target_(std::move(target)), force_(force), resumable_(resumable), dry_run_(dry_run) {
    // "zroot/b@x" is split into the dataset zroot/b and the snapshot name x, which then replaces
    // the one in the stream. Without '@' the sender's snapshot name is kept.
    auto at = target_.find('@');
    if (at != std::string::npos) {
      snap_override_ = target_.substr(at + 1);
      target_ = target_.substr(0, at);
    }
  }
  // The lock of a new staging directory goes with the process, whichever way it ends.
  ~Receiver() {
    // Negative when no staging lock was taken, as for a resumed receive or one refused early. The
    // lock file's name is removed before the descriptor is closed, so the lock is still held at
    // that moment.
    if (lock_fd_ < 0) return;
    (void)::unlink(LockPath(staging_name_).c_str());
    ::close(lock_fd_);
  }

  // ReadStream drives the work through these callbacks: begin prepares the staging tree, the
  // record callbacks change it and end commits it. The live dataset is not touched until end, so a
  // stream that breaks off midway leaves the dataset's files alone.
  int Run() {
    RecordSink sink;
    sink.begin = [&](const SectionHeader& h) { return Begin(h); };
    sink.remove = [&](const std::string& p) { return RemoveTree(staging_ + "/" + p); };
    sink.dir = [&](const TreeEntry& e) {
      std::string p = staging_ + "/" + e.path;
      struct stat st;
      // In an incremental stream the path may already hold a file or link from the source
      // snapshot, which must go before a directory can take its place. lstat looks at the link
      // itself and not at what it points to.
      if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)RemoveTree(p);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return core::PathError("mkdir", p, errno);
      // Mode and times are put off until End: adding entries would change the directory's time
      // again, and a mode without write permission could block them.
      dirs_.push_back(e);
      return core::Error();
    };
    sink.link = [&](const TreeEntry& e) {
      std::string p = staging_ + "/" + e.path;
      (void)RemoveTree(p);
      if (::symlink(e.link.c_str(), p.c_str()) != 0) return core::PathError("symlink", p, errno);
      return SetMeta(p, e);
    };
    sink.open_file = [&](const TreeEntry& e) -> core::Result<int> {
      std::string p = staging_ + "/" + e.path;
      struct stat st;
      // Anything but a regular file is removed first; opening a symlink here would write to its
      // target. An existing regular file is emptied by O_TRUNC and written anew, under mode 0600
      // until SetMeta gives the real one.
      if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) (void)RemoveTree(p);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return core::PathError("create", p, errno);
      return fd;
    };
    sink.close_file = [&](const TreeEntry& e, int fd) {
      core::Error err;
      // Sets the exact length even if the file ends in a hole, for which no data was written: 4 KB
      // of data in a 1 MB file still gives 1 MB.
      if (::ftruncate(fd, static_cast<off_t>(e.size)) != 0) err = core::PathError("truncate", e.path, errno);
      ::close(fd);
      // Comes after the last write and the truncation, since both would change the file's
      // modification time.
      if (!err) err = SetMeta(staging_ + "/" + e.path, e);
      return err;
    };
    // Counts the records reported as complete, which is the number a resume token tells the sender
    // to skip.
    sink.record_done = [&] { ++applied_; };
    sink.end = [&] { return End(); };
    ReadOutcome res = ReadStream(inv_, sink);
    switch (res.kind) {
      case ReadOutcome::kOk:
        return 0;
      case ReadOutcome::kInvalid:
        inv_.err << "cannot receive: invalid stream (bad magic number)\n";
        return 1;
      case ReadOutcome::kSink:
        Abandon();
        inv_.err << res.err.message() << "\n";
        return 1;
      case ReadOutcome::kIncomplete:
        break;
    }
    // Empty when no section got as far as a staging directory, so there is nothing to remove or to
    // save.
    if (staging_.empty()) {
      inv_.err << "cannot receive: failed to read from stream\n";
      return 1;
    }
    std::string what = header_.fromguid.empty() ? "new filesystem" : "incremental";
    inv_.err << "cannot receive " << what << " stream: checksum mismatch or incomplete stream.\n";
    if (!resumable_) {
      Abandon();
      return 1;
    }
    std::string token;
    // Saving the partial state does not make the receive a success: the token is printed and the
    // status is still 1.
    int code = WithHost(inv_, [&](HostState& host) { return KeepPartial(host, &token); });
    if (code != 0) return code;
    inv_.err << "Partially received snapshot is saved.\n"
                "A resuming stream can be generated on the sending system by running:\n"
                "    zfs send -t " << token << "\n";
    return 1;
  }

 private:
  std::string RecvDir(const std::string& name) const { return inv_.env.state_dir + "/zfs/recv/" + name; }
  std::string LockPath(const std::string& name) const { return RecvDir(name) + ".lock"; }

  // A new receive's staging directory is held, for as long as the process lives, by an flock on
  // the file beside it: a receive that was killed (as zfs receive is when its caller gives up)
  // leaves a directory no live receive holds, which, as on FreeBSD where the kernel drops such a
  // receive, is not kept.
  core::Error HoldStaging() {
    if (auto err = core::MakeDirs(inv_.env.state_dir + "/zfs/recv", 0755); err) return err;
    const std::string lock = LockPath(staging_name_);
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return core::PathError("open", lock, errno);
    // Does not wait: a lock that cannot be had at once is an error. errno is saved before close,
    // which could overwrite it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      return core::PathError("flock", lock, e);
    }
    // Stored once the lock is held, so the destructor does not unlink a lock file that this object
    // failed to lock.
    lock_fd_ = fd;
    return {};
  }

  // Removes the staging directories and lock files of receives that ended without cleaning up:
  // neither held by a live receive nor kept by a dataset as its resumable partial state. Runs
  // under the host lock, under which every live receive took its own.
  void SweepAbandoned(const HostState& host) {
    const std::string dir = inv_.env.state_dir + "/zfs/recv";
    std::set<std::string> kept;
    for (const auto& d : host.pool.datasets) {
      if (!d.partial.empty()) kept.insert(d.partial);
    }
    std::set<std::string> names;
    if (DIR* dp = ::opendir(dir.c_str())) {
      while (auto* ent = ::readdir(dp)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        // The directory and its lock file come down to one name, "ab12" and "ab12.lock" both to
        // "ab12", so the set has one entry for the pair even if one of the two is missing.
        if (core::EndsWith(n, ".lock")) n.resize(n.size() - 5);
        names.insert(n);
      }
      ::closedir(dp);
    }
    for (const auto& n : names) {
      if (kept.count(n) != 0) continue;
      const std::string lock = LockPath(n);
      int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      // A failed flock means that the holder is alive. If there is no lock file, nothing holds the
      // directory and it is removed as well. The names kept by datasets were passed over first,
      // since their lock went with the process that saved them.
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);  // a live receive's
        continue;
      }
      (void)RemoveTree(RecvDir(n));
      (void)::unlink(lock.c_str());
      if (fd >= 0) ::close(fd);
    }
  }

  core::Error Refuse(const std::string& text) { return core::Error::New(text); }

  core::Error Begin(const SectionHeader& h) {
    header_ = h;
    // Starts from what earlier attempts applied: a stream that skips 40 records and is cut after 5
    // more saves a token with 45.
    applied_ = h.skip;
    dirs_.clear();
    // A refusal travels in result while the lambda returns 0, so a nonzero code can be told apart
    // as a failure of WithHost itself.
    core::Error result;
    int code = WithHost(inv_, [&](HostState& host) {
      result = Prepare(host, h);
      return 0;
    });
    if (code != 0) return core::Error::New("cannot receive: the host model could not be read");
    return result;
  }

  core::Error Prepare(HostState& host, const SectionHeader& h) {
    Zfs z(inv_, host);
    const bool full = h.fromguid.empty();
    const std::string kind = full ? "new filesystem" : "incremental";
    // When the stream's name has no '@', find gives npos, and npos + 1 wraps to 0, so the whole
    // name is used.
    const std::string snap = snap_override_.empty() ? h.toname.substr(h.toname.find('@') + 1) : snap_override_;
    if (!ValidName(target_, false)) return Refuse("cannot receive " + kind + " stream: invalid dataset name '" + target_ + "'");
    if (!z.InPool(target_)) {
      return Refuse("cannot receive " + kind + " stream: no such pool '" + target_.substr(0, target_.find('/')) + "'");
    }
    Dataset* d = z.Find(target_);
    if (h.skip > 0) {
      auto tok = d ? DecodeToken(d->resume_token) : std::nullopt;
      if (!tok) return Refuse("cannot receive resume stream: destination '" + target_ + "' has no receive in progress");
      // The stream must be for the same snapshot and begin at the record where the saved state
      // ends. Any other count would leave out records or apply some twice.
      if (tok->toguid != h.toguid || tok->skip != h.skip) {
        return Refuse("cannot receive resume stream: the stream does not continue the receive in progress on '" +
                      target_ + "'");
      }
      // Continues in the directory that the cut receive left. No new lock is needed for it, since
      // the dataset's partial field already keeps it from SweepAbandoned.
      staging_ = RecvDir(d->partial);
      staging_name_ = d->partial;
      resumed_new_ = d->snapshots.empty();
      return {};
    }
    if (d != nullptr && !d->resume_token.empty() && !force_) {
      return Refuse("cannot receive " + kind + " stream: destination '" + target_ +
                    "' contains partially-complete state from \"zfs receive -s\".");
    }
    SweepAbandoned(host);
    // The new name is chosen and locked in the same WithHost call as the sweep, so another
    // receive's sweep cannot see the directory before its lock is held.
    staging_name_ = NewGuid(host);
    staging_ = RecvDir(staging_name_);
    if (auto err = HoldStaging(); err) return err;
    if (full) {
      if (d != nullptr && !force_) {
        return Refuse("cannot receive new filesystem stream: destination '" + target_ +
                      "' exists\nmust specify -F to overwrite it");
      }
      // -F lets a full stream replace a dataset's files but not its snapshots, so this is refused
      // with or without it.
      if (d != nullptr && !d->snapshots.empty()) {
        return Refuse("cannot receive new filesystem stream: destination has snapshots (eg. " + target_ + "@" +
                      d->snapshots.back().name + ")\nmust destroy them to overwrite it");
      }
      if (z.Find(Parent(target_)) == nullptr) {
        return Refuse("cannot receive new filesystem stream: parent of '" + target_ + "' does not exist");
      }
      return core::MakeDirs(staging_, 0755);
    }
    if (d == nullptr) {
      return Refuse("cannot receive incremental stream: destination '" + target_ + "' does not exist");
    }
    for (const auto& s : d->snapshots) {
      if (s.name == snap) {
        return Refuse("cannot receive incremental stream: destination snapshot " + target_ + "@" + snap +
                      " already exists");
      }
    }
    const Snapshot* from = nullptr;
    for (const auto& s : d->snapshots) {
      // The source is matched by guid, so an incremental stream works when the snapshot has
      // another name here, and a snapshot that merely shares the name does not pass.
      if (s.guid == h.fromguid) from = &s;
    }
    // The source must be the latest snapshot, or the files would go back past later ones. With -F
    // an older one is accepted, and Commit deletes those after it.
    if (from == nullptr || (&d->snapshots.back() != from && !force_)) {
      return Refuse("cannot receive incremental stream: most recent snapshot of " + target_ +
                    " does not\nmatch incremental source");
    }
    std::string from_store = inv_.env.state_dir + "/zfs/snap/" + from->store;
    if (!force_ && Modified(z, *d, from_store)) {
      return Refuse("cannot receive incremental stream: destination " + target_ +
                    " has been modified\nsince most recent snapshot");
    }
    // An incremental stream carries differences, so staging starts as a full copy of the source
    // snapshot and the records are applied over it.
    return CopyTree(from_store, staging_);
  }

  static bool Modified(Zfs& z, const Dataset& d, const std::string& store) {
    auto now = ListTree(z.ContentDir(d), z.Skips(d));
    auto then = ListTree(store);
    // A tree that cannot be listed counts as modified, which leads to a refusal and not to
    // overwriting. Comparing sizes here also makes the indexing below valid for both lists.
    if (!now.ok() || !then.ok() || now->size() != then->size()) return true;
    for (size_t k = 0; k < now->size(); ++k) {
      const auto &a = (*now)[k], &b = (*then)[k];
      if (a.path != b.path || a.type != b.type || a.size != b.size || a.link != b.link) return true;
      // Time and mode are compared for regular files alone, so a directory whose time has changed
      // does not count as modified by that.
      if (a.type == 'f' && (a.mtime_ns != b.mtime_ns || a.mode != b.mode)) return true;
    }
    return false;
  }

  core::Error End() {
    // Goes backwards through the directories as they arrived, so those inside are finished before
    // those that hold them; a restrictive mode set on an outer one first could block the way to
    // the inner ones.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) (void)SetMeta(staging_ + "/" + it->path, *it);
    // A dry run has read and staged the whole section by now; the tree is thrown away and Commit
    // is not reached.
    if (dry_run_) {
      (void)RemoveTree(staging_);
      return {};
    }
    core::Error result;
    int code = WithHost(inv_, [&](HostState& host) {
      result = Commit(host);
      return 0;
    });
    if (code != 0) return core::Error::New("cannot receive: the host model could not be written");
    staging_.clear();
    return result;
  }

  // The destination, entered into the pool when the stream is the one that makes it.
  Dataset* Target(HostState& host) {
    // The pointer is into the model's dataset list and holds until that list changes.
    if (Dataset* d = host.FindDataset(target_)) return d;
    Dataset nd;
    nd.name = target_;
    nd.creation = Now();
    host.pool.datasets.push_back(nd);
    return &host.pool.datasets.back();
  }

  core::Error Commit(HostState& host) {
    Zfs z(inv_, host);
    const std::string snap = snap_override_.empty() ? header_.toname.substr(header_.toname.find('@') + 1) : snap_override_;
    Dataset* d = Target(host);
    d->resume_token.clear();
    d->partial.clear();
    std::string dir = z.ContentDir(*d);
    if (auto err = core::MakeDirs(dir, 0755); err) return err;
    // The staging tree is complete and is to replace the files, so the old ones go first; merging
    // would bring back files that the stream deleted. Nested datasets stay.
    if (auto err = ClearTree(dir, z.Skips(*d)); err) return err;
    // Later snapshots that -F rolled past go.
    const std::string fromguid = header_.fromguid;
    if (!fromguid.empty()) {
      bool after = false;
      std::vector<std::string> later;
      for (const auto& s : d->snapshots) {
        if (after) later.push_back(target_ + "@" + s.name);
        // The flag is set after the test, so the source snapshot itself stays and those after it
        // go. Prepare has refused that case without -F.
        if (s.guid == fromguid) after = true;
      }
      for (const auto& l : later) z.DropSnapshot(l);
      d = z.Find(target_);
    }
    if (auto err = MoveInto(staging_, dir); err) return err;
    // Freezing the directory that was just filled makes the snapshot and the live files equal,
    // which is what Modified checks on the next incremental. Keeping the sender's guid lets that
    // stream find its source.
    return z.Freeze(target_, snap, header_.toguid);
  }

  int KeepPartial(HostState& host, std::string* token) {
    Zfs z(inv_, host);
    // Enters the dataset even if it is new, because the partial state is kept in a dataset's
    // record and would have no place without one.
    Dataset* d = Target(host);
    (void)core::MakeDirs(z.ContentDir(*d), 0755);
    // This field is what saves the staging directory once the process and its lock are gone:
    // SweepAbandoned passes over names found here, and a resumed receive opens the directory
    // through it.
    d->partial = staging_name_;
    d->resume_token = EncodeToken({header_.toguid, header_.fromguid, header_.toname, applied_});
    *token = d->resume_token;
    return 0;
  }

  // A failed receive leaves nothing of itself behind.
  void Abandon() {
    if (staging_.empty()) return;
    bool keep = false;
    WithHost(inv_, [&](HostState& host) {
      for (const auto& d : host.pool.datasets) {
        // A resumed receive works in the directory that the dataset already records. If it fails,
        // that directory stays so that the saved token can be used again; a new receive's
        // directory is in no record and is removed.
        if (!staging_name_.empty() && d.partial == staging_name_) keep = true;
      }
      return 0;
    }, false);
    if (!keep) (void)RemoveTree(staging_);
    staging_.clear();
  }

  Invocation& inv_;
  // The dataset without its '@' part, and the snapshot name given there, empty when the stream's
  // own name is to be used.
  std::string target_, snap_override_;
  bool force_, resumable_, dry_run_;
  bool resumed_new_ = false;
  // The section being received; End and KeepPartial read the guids and name from here after Begin
  // has returned.
  SectionHeader header_;
  // An empty staging_ means that there is no tree in hand, which Run and Abandon test.
  std::string staging_, staging_name_;
  int lock_fd_ = -1;  // the flock on the new staging directory's lock file
  uint64_t applied_ = 0;
  // Directories of the current section in order of arrival, waiting for End to set their mode and
  // times.
  std::vector<TreeEntry> dirs_;
};

int Receive(Invocation& inv, const std::vector<std::string>& args) {
  Options o;
  if (!ParseOptions(args, "vMnsFhuAo:x:", &o)) {
    inv.err << "invalid option '" << o.bad << "'\n" << kUsage;
    return 2;
  }
  if (o.operands.size() != 1) {
    inv.err << (o.operands.empty() ? "missing snapshot argument" : "too many arguments") << "\n" << kUsage;
    return 2;
  }
  const std::string& target = o.operands[0];
  if (o.Has('A')) {
    return WithHost(inv, [&](HostState& host) {
      Zfs z(inv, host);
      Dataset* d = z.Find(target);
      if (d == nullptr) return z.NoSuch(target);
      // The token marks a receive in progress; partial is read after this test, so the path
      // removed below ends in a real name and not at the directory that holds all of them.
      if (d->resume_token.empty()) {
        return z.Fail("'" + target + "' does not have any resumable receive state to abort");
      }
      (void)RemoveTree(inv.env.state_dir + "/zfs/recv/" + d->partial);
      d->partial.clear();
      d->resume_token.clear();
      // A destination without a snapshot is dropped along with the partial state, which covers one
      // that KeepPartial entered for a new filesystem.
      if (d->snapshots.empty()) z.Drop(target);
      return 0;
    });
  }
  // The Receiver enters WithHost by itself for each short step, so other commands can use the
  // model while the stream is being read.
  Receiver r(inv, target, o.Has('F'), o.Has('s'), o.Has('n'));
  return r.Run();
}

}  // namespace

int RunZfs(Invocation& inv) {
  if (inv.args.empty()) {
    inv.err << "missing command\n" << kUsage;
    return 2;
  }
  const std::string cmd = inv.args[0];
  std::vector<std::string> rest(inv.args.begin() + 1, inv.args.end());
  if (cmd == "send") {
    // PlanSend reads its options from inv.args, so send gets an invocation whose arguments begin
    // after the word "send". The streams and environment are the caller's.
    Invocation sub{inv.name, rest, "", inv.out, inv.err, inv.env, inv.in_fd};
    return Send(sub);
  }
  if (cmd == "receive" || cmd == "recv") return Receive(inv, rest);
  // The whole command runs inside this one call, so its checks and its changes see the same model.
  // The lambda's status is handed back through WithHost.
  return WithHost(inv, [&](HostState& host) {
    Zfs z(inv, host);
    if (cmd == "create") return z.Create(rest);
    if (cmd == "destroy") return z.Destroy(rest);
    if (cmd == "list") return z.List(rest);
    if (cmd == "get") return z.Get(rest);
    if (cmd == "set") return z.Set(rest);
    if (cmd == "inherit") return z.Inherit(rest);
    if (cmd == "snapshot" || cmd == "snap") return z.SnapshotCmd(rest);
    if (cmd == "rollback") return z.Rollback(rest);
    if (cmd == "clone") return z.Clone(rest);
    if (cmd == "version") {
      inv.out << "zfs-2.2.4-FreeBSD_g256659204\nzfs-kmod-2.2.4-FreeBSD_g256659204\n";
      return 0;
    }
    inv.err << "unrecognized command '" << cmd << "'\n" << kUsage;
    return 2;
  });
}

}  // namespace varnel::sim
