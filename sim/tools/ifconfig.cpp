// ifconfig(8) over the host model's network stacks, in FreeBSD's words and blocks:
//   ifconfig [-a | -l] [-u] [-d] [-g group] [-j jail]     every interface of the stack
//   ifconfig IF                                          one block, or "interface IF does not exist"
//   ifconfig tap|epair|bridge|vlan[N] create [params]    prints the new name when the unit was chosen
//   ifconfig IF destroy                                  an epair goes with both ends
//   ifconfig IF params...                                up, down, mtu N, ether|lladdr MAC, name NEW,
//       description TEXT, -description, group G, -group G, inet A[/P] [netmask M] [alias|-alias|
//       delete], addm IF, deletem IF, vnet JAIL, -vnet JAIL, vlan N, vlandev IF, -vlandev
// A tool inside a VNET jail (jexec) sees that jail's stack only; an interface moved into a jail
// leaves the host's listing until it is taken back or the jail is removed.
#include <algorithm>
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/host.h"
#include "sim/tools/netmodel.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: ifconfig [-j jail] [-f type:format] [-L] [-C] [-g groupname] interface address_family\n"
    "                [address [dest_address]] [parameters]\n"
    "       ifconfig [-j jail] interface create\n"
    "       ifconfig [-j jail] -a [-L] [-C] [-d] [-m] [-u] [-v] [address_family]\n"
    "       ifconfig [-j jail] -l [-d] [-u] [address_family]\n"
    "       ifconfig [-j jail] [-L] [-C] [-d] [-m] [-u] [-v]\n";

// ParseCloner tries these as prefixes in order. None is a prefix of another, so a name can match
// one at most.
constexpr std::string_view kClonerKinds[] = {"tap", "epair", "bridge", "vlan"};

// An ifconfig failure: the text after "ifconfig: " and the exit status 1.
struct Failure {
  std::string text;
};

// Pads to eight digits: the mask of a /24 prints as 0xffffff00.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Builds the whole text of one interface, with the kind choosing which lines appear. The host is
// needed only to work out the flags.
std::string Block(const HostState& host, const Iface& i) {
  std::string b = i.name + ": " + FormatFlags(IfaceFlags(host, i)) + " metric 0 mtu " + std::to_string(i.mtu) + "\n";
  if (!i.description.empty()) b += "\tdescription: " + i.description + "\n";
  if (i.kind == "ether") {
    b += "\toptions=4e504bb<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,JUMBO_MTU,VLAN_HWCSUM,LRO,VLAN_HWFILTER,VLAN_HWTSO,"
         "RXCSUM_IPV6,TXCSUM_IPV6,HWSTATS,MEXTPG>\n";
  } else if (i.kind == "loop") {
    b += "\toptions=680003<RXCSUM,TXCSUM,LINKSTATE,RXCSUM_IPV6,TXCSUM_IPV6>\n";
  } else if (i.kind == "tap") {
    b += "\toptions=80000<LINKSTATE>\n";
  } else if (i.kind == "epair") {
    b += "\toptions=8<VLAN_MTU>\n";
  } else if (i.kind == "vlan") {
    b += "\toptions=0\n";
  }
  if (i.kind != "loop") b += "\tether " + i.mac + "\n";
  for (const auto& a : i.inet) {
    auto ip = ParseIPv4(a.ip);
    uint32_t mask = PrefixMask(a.prefix);
    b += "\tinet " + a.ip + " netmask " + Hex8(mask);
    if (i.kind != "loop" && ip && a.prefix < 31) b += " broadcast " + FormatIPv4(*ip | ~mask);
    b += "\n";
  }
  if (i.kind == "bridge") {
    b += "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n"
         "\tmaxage 20 holdcnt 6 proto rstp maxaddr 2000 timeout 1200\n"
         "\troot id 00:00:00:00:00:00 priority 32768 ifcost 0 port 0\n";
    // Members are stored newest first, so the numbers count down to 3 for the oldest: with two
    // members the newest shows port 4 and the other port 3. Ports are not stored, so removing a
    // member can renumber the rest.
    int port = static_cast<int>(i.members.size()) + 2;
    for (const auto& m : i.members) {
      b += "\tmember: " + m + " flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n";
      b += "\t        ifmaxaddr 0 port " + std::to_string(port--) + " priority 128 path cost 2000000\n";
    }
  }
  // The group that comes with the kind is put first and is not stored in i.groups.
  std::vector<std::string> groups;
  if (i.kind == "loop") groups.push_back("lo");
  if (i.kind == "tap" || i.kind == "epair" || i.kind == "bridge" || i.kind == "vlan") groups.push_back(i.kind);
  groups.insert(groups.end(), i.groups.begin(), i.groups.end());
  if (!groups.empty()) b += "\tgroups: " + core::Join(groups, " ") + "\n";
  if (i.kind == "vlan") {
    b += "\tvlan: " + std::to_string(i.vlan_tag) + " vlanproto: 802.1q vlanpcp: 0 parent interface: " +
         (i.vlan_parent.empty() ? "<none>" : i.vlan_parent) + "\n";
  }
  if (i.kind == "ether" || i.kind == "vlan") {
    b += "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n\tstatus: active\n";
  } else if (i.kind == "tap") {
    // A tap has a carrier only while a VM holds it open.
    b += std::string("\tmedia: Ethernet autoselect\n\tstatus: ") + (i.opened_by != 0 ? "active" : "no carrier") + "\n";
  } else if (i.kind == "epair") {
    b += "\tmedia: Ethernet 10Gbase-T (10Gbase-T <full-duplex>)\n\tstatus: active\n";
  }
  if (i.kind == "loop") {
    b += "\tnd6 options=21<PERFORMNUD,AUTO_LINKLOCAL>\n";
  } else if (i.kind == "bridge") {
    b += "\tnd6 options=9<PERFORMNUD,IFDISABLED>\n";
  } else {
    b += "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n";
  }
  if (i.kind == "tap" && i.opened_by != 0) b += "\tOpened by PID " + std::to_string(i.opened_by) + "\n";
  return b;
}

// Looks through every stack, so a name used inside a jail also counts as taken when an interface
// is created.
bool NameInUse(const HostState& host, const std::string& name) {
  return std::any_of(host.ifaces.begin(), host.ifaces.end(), [&](const Iface& i) { return i.name == name; });
}

// The cloner an interface name asks for ("tap", "tap3", "epair", "vlan5", "em0.5") and its unit.
struct CloneRequest {
  std::string kind;
  std::string name;  // empty: the next free unit
  // The value -1 means the name carried no tag, and Create then leaves the interface's default of
  // 0.
  int vlan_tag = -1;
  std::string vlan_parent;
};

// Returns nullopt for a name no cloner accepts, which Run reports as an invalid argument. The bare
// kind leaves the name empty for NextName to fill, and "tap3" keeps its name. "epair3" is not
// taken, because an epair's unit is chosen by NextName.
std::optional<CloneRequest> ParseCloner(const HostState& host, const std::string& name) {
  for (auto kind : kClonerKinds) {
    if (!core::StartsWith(name, kind)) continue;
    std::string unit = name.substr(kind.size());
    if (unit.empty()) return CloneRequest{std::string(kind), "", -1, ""};
    if (unit.find_first_not_of("0123456789") == std::string::npos && kind != "epair") {
      return CloneRequest{std::string(kind), name, -1, ""};
    }
  }
  // FreeBSD's shorthand for a VLAN on a parent: "em0.5".
  auto dot = name.rfind('.');
  // Text is required on both sides of the last dot, with only digits after it. "em0.5" gives tag 5
  // on parent em0, provided that em0 exists; "em0." and ".5" are refused.
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
      name.substr(dot + 1).find_first_not_of("0123456789") == std::string::npos) {
    std::string parent = name.substr(0, dot);
    for (const auto& i : host.ifaces) {
      if (i.name == parent) return CloneRequest{"vlan", name, std::atoi(name.c_str() + dot + 1), parent};
    }
  }
  return std::nullopt;
}

// Picks the lowest free unit: with tap0 and tap2 present the answer is tap1. For an epair both
// ends must be free, and the name returned is that of the "a" end.
std::string NextName(const HostState& host, const std::string& kind) {
  for (int unit = 0;; ++unit) {
    std::string base = kind + std::to_string(unit);
    if (kind == "epair") {
      if (!NameInUse(host, base + "a") && !NameInUse(host, base + "b")) return base + "a";
    } else if (!NameInUse(host, base)) {
      return base;
    }
  }
}

// Takes its digits from a new guid, so two calls give different addresses, and advances the
// model's counter. An epair's ends also differ in their last octet, 0a and 0b.
std::string NewMac(HostState& host, const std::string& name, bool epair_end_b = false) {
  std::string h = NewGuid(host);
  if (epair_end_b) return "02:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2) + ":" + h.substr(6, 2) + ":0b";
  if (core::StartsWith(name, "epair")) {
    return "02:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2) + ":" + h.substr(6, 2) + ":0a";
  }
  return "58:9c:fc:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2);
}

// Creates the interface (both ends for an epair); returns the name of the one the parameters
// that follow apply to.
std::string Create(HostState& host, const CloneRequest& req, const std::string& stack) {
  std::string name = req.name.empty() ? NextName(host, req.kind) : req.name;
  Iface i;
  i.name = name;
  i.kind = req.kind;
  i.stack = stack;
  i.mac = NewMac(host, name);
  if (req.kind == "vlan") {
    if (req.vlan_tag >= 0) i.vlan_tag = req.vlan_tag;
    i.vlan_parent = req.vlan_parent;
    // A VLAN uses its parent's MAC. With no parent given nothing matches, and the generated
    // address stays.
    for (const auto& p : host.ifaces) {
      if (p.name == req.vlan_parent) i.mac = p.mac;
    }
  }
  if (req.kind == "epair") {
    // The name ends in "a" here because NextName chose it: epair0a gets the peer epair0b.
    std::string other = name.substr(0, name.size() - 1) + "b";
    i.peer = other;
    // The copy shares kind and stack. Name, peer and MAC must then be set anew, and each end names
    // the other as its peer.
    Iface b = i;
    b.name = other;
    b.peer = name;
    b.mac = NewMac(host, other, true);
    host.ifaces.push_back(i);
    host.ifaces.push_back(b);
  } else {
    host.ifaces.push_back(i);
  }
  return name;
}

// Bridges refer to members by name, so a name left behind would point to an interface that is gone
// or has moved. Interfaces of other kinds have empty lists, and the loop does nothing to them.
void RemoveMemberEverywhere(HostState& host, const std::string& name) {
  for (auto& b : host.ifaces) {
    b.members.erase(std::remove(b.members.begin(), b.members.end(), name), b.members.end());
  }
}

std::optional<Failure> Destroy(HostState& host, const std::string& name, const std::string& stack) {
  // The interface must exist in this stack, since the pointer is used without a check.
  Iface* i = host.FindIface(name, stack);
  if (i->kind == "ether" || i->kind == "loop") return Failure{"SIOCIFDESTROY: Invalid argument"};
  // The names are copied before anything is erased, because erasing from the vector invalidates
  // the pointer i.
  std::vector<std::string> gone{name};
  if (i->kind == "epair") gone.push_back(i->peer);
  for (const auto& g : gone) {
    RemoveMemberEverywhere(host, g);
    for (auto& v : host.ifaces) {
      if (v.kind == "vlan" && v.vlan_parent == g) v.vlan_parent.clear();
    }
  }
  host.ifaces.erase(std::remove_if(host.ifaces.begin(), host.ifaces.end(),
                                   [&](const Iface& x) {
                                     // Compares names without the stack, so an epair's other end
                                     // goes too when it sits in a jail.
                                     return std::find(gone.begin(), gone.end(), x.name) != gone.end();
                                   }),
                    host.ifaces.end());
  return std::nullopt;
}

// "10.0.0.5/24" or "10.0.0.5" with a later netmask; the address and its prefix.
std::optional<InetAddr> ParseAddress(const std::string& text) {
  auto slash = text.find('/');
  std::string ip = text.substr(0, slash);
  if (!ParseIPv4(ip)) return std::nullopt;
  // A prefix of -1 means that none was given. Inet replaces it from a netmask or the address
  // class.
  InetAddr a{ip, -1};
  if (slash != std::string::npos) {
    std::string p = text.substr(slash + 1);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || std::atoi(p.c_str()) > 32) {
      return std::nullopt;
    }
    a.prefix = std::atoi(p.c_str());
  }
  return a;
}

// The default prefix of a classful address, as ifconfig takes an address without a mask.
int ClassfulPrefix(const std::string& ip) {
  uint32_t a = *ParseIPv4(ip);
  if ((a >> 31) == 0) return 8;
  if ((a >> 30) == 2) return 16;
  return 24;
}

// Works through the parameter words from left to right and changes the model as it goes. There is
// no rollback: when a later word fails, the earlier ones have taken effect, and WithHost saves
// them. It keeps references to the host, the stack name and the arguments, so these must outlive
// it.
class Params {
 public:
  Params(HostState& host, const std::string& stack, std::string name, const std::vector<std::string>& args, size_t at)
      : host_(host), stack_(stack), name_(std::move(name)), args_(args), at_(at) {}

  std::optional<Failure> Apply() {
    while (at_ < args_.size()) {
      // The index moves past the keyword first, so each handler finds its argument at at_.
      std::string p = args_[at_++];
      std::optional<Failure> f;
      if (p == "up" || p == "down") {
        Self().up = p == "up";
      } else if (p == "inet") {
        f = Inet();
      } else if (p == "mtu") {
        f = Mtu();
      } else if (p == "ether" || p == "lladdr" || p == "link") {
        f = Ether(p);
      } else if (p == "name") {
        f = Rename();
      } else if (p == "description" || p == "descr") {
        if (!Need(p, &f)) return f;
        Self().description = args_[at_++];
      } else if (p == "-description" || p == "-descr") {
        Self().description.clear();
      } else if (p == "group" || p == "-group") {
        f = Group(p == "group");
      } else if (p == "addm" || p == "deletem") {
        f = Member(p == "addm");
      } else if (p == "vnet" || p == "-vnet") {
        f = Vnet(p == "vnet");
      } else if (p == "vlan" || p == "vlandev" || p == "-vlandev") {
        f = Vlan(p);
      } else if (p == "alias" || p == "-alias" || p == "delete" || p == "remove") {
        continue;  // only meaningful after an address, where Inet takes it
      } else if (p == "destroy") {
        // Returns at once, since the interface the remaining words would apply to is gone.
        return Destroy(host_, name_, stack_);
      } else if (ParseAddress(p)) {
        // A bare address works like "inet ADDRESS". Stepping back lets Inet read the address as
        // its own argument.
        --at_;
        f = Inet();
      } else {
        return Failure{p + ": bad value"};
      }
      if (f) return f;
    }
    return std::nullopt;
  }

  const std::string& Name() const { return name_; }

 private:
  // Looks the interface up by its current name on each call instead of keeping a pointer, so that
  // it still finds it after Rename.
  Iface& Self() { return *host_.FindIface(name_, stack_); }

  // Must be called before an argument is taken, as it is what keeps args_[at_++] within range.
  bool Need(const std::string& p, std::optional<Failure>* f) {
    if (at_ < args_.size()) return true;
    *f = Failure{"missing argument for " + p};
    return false;
  }

  std::optional<Failure> Inet() {
    std::optional<Failure> f;
    if (!Need("inet", &f)) return f;
    std::string text = args_[at_++];
    auto a = ParseAddress(text);
    if (!a) return Failure{text + ": bad value"};
    bool alias = false, remove = false;
    while (at_ < args_.size()) {
      const std::string& w = args_[at_];
      // A netmask without a value falls through to the break, and Apply then rejects the word as a
      // bad value.
      if (w == "netmask" && at_ + 1 < args_.size()) {
        auto prefix = MaskPrefix(args_[at_ + 1]);
        if (!prefix) return Failure{args_[at_ + 1] + ": bad value"};
        a->prefix = *prefix;
        at_ += 2;
      } else if (w == "broadcast" && at_ + 1 < args_.size()) {
        // The given broadcast address is skipped and not stored, because Block derives it from the
        // address and prefix.
        at_ += 2;
      } else if (w == "alias" || w == "add") {
        alias = true;
        ++at_;
      } else if (w == "-alias" || w == "delete" || w == "remove") {
        remove = true;
        ++at_;
      } else {
        // The first word that does not belong to the address is left in place for Apply.
        break;
      }
    }
    auto& inet = Self().inet;
    // Addresses are matched by IP alone, so a removal need not give the right prefix, and setting
    // an address again only changes its prefix.
    auto it = std::find_if(inet.begin(), inet.end(), [&](const InetAddr& x) { return x.ip == a->ip; });
    if (remove) {
      if (it == inet.end()) return Failure{"ioctl (SIOCDIFADDR): Can't assign requested address"};
      inet.erase(it);
      return std::nullopt;
    }
    if (a->prefix < 0) a->prefix = ClassfulPrefix(a->ip);
    if (it != inet.end()) {
      it->prefix = a->prefix;
    } else if (alias || inet.empty()) {
      inet.push_back(*a);
    } else {
      inet[0] = *a;  // without "alias" the address replaces the interface's first one
    }
    Self().up = true;  // FreeBSD brings an interface up when it is given an address
    return std::nullopt;
  }

  std::optional<Failure> Mtu() {
    std::optional<Failure> f;
    if (!Need("mtu", &f)) return f;
    std::string v = args_[at_++];
    int mtu = std::atoi(v.c_str());
    // The digit check catches "1500x", which atoi would read as 1500. An empty text becomes 0 and
    // fails the lower bound.
    if (v.find_first_not_of("0123456789") != std::string::npos || mtu < 72 || mtu > 65535) {
      return Failure{"ioctl SIOCSIFMTU (set mtu): Invalid argument"};
    }
    Self().mtu = mtu;
    return std::nullopt;
  }

  std::optional<Failure> Ether(const std::string& p) {
    std::optional<Failure> f;
    if (!Need(p, &f)) return f;
    // Lowercased before the check, so capital hex digits are accepted and stored in lower case.
    std::string mac = core::ToLower(args_[at_++]);
    auto parts = core::Split(mac, ":");
    bool ok = parts.size() == 6;
    for (const auto& x : parts) ok = ok && x.size() == 2 && x.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!ok) return Failure{"malformed link-level address"};
    Self().mac = mac;
    return std::nullopt;
  }

  std::optional<Failure> Rename() {
    std::optional<Failure> f;
    if (!Need("name", &f)) return f;
    std::string to = args_[at_++];
    if (!ValidIfaceName(to)) return Failure{"ioctl SIOCSIFNAME (set name): Invalid argument"};
    // The interface's own present name counts too, so renaming it to itself also fails.
    if (host_.FindIface(to, stack_) != nullptr) return Failure{"ioctl SIOCSIFNAME (set name): File exists"};
    // Bridges, epair peers and VLANs hold the name as text, so each of these references has to
    // follow the change.
    for (auto& b : host_.ifaces) {
      std::replace(b.members.begin(), b.members.end(), name_, to);
      if (b.peer == name_) b.peer = to;
      if (b.vlan_parent == name_) b.vlan_parent = to;
    }
    // The model must be changed before name_, because Self still searches for the old name.
    Self().name = to;
    name_ = to;
    renamed_ = true;
    return std::nullopt;
  }

  std::optional<Failure> Group(bool add) {
    std::optional<Failure> f;
    if (!Need("group", &f)) return f;
    std::string g = args_[at_++];
    if (g.empty() || g.size() > 15 || std::isdigit(static_cast<unsigned char>(g.back()))) {
      return Failure{"setifgroup: group names may not end in a digit"};
    }
    auto& groups = Self().groups;
    auto it = std::find(groups.begin(), groups.end(), g);
    // Adding a group twice does nothing, while removing one that is not there is an error.
    if (add && it == groups.end()) groups.push_back(g);
    if (!add) {
      if (it == groups.end()) return Failure{"unsetifgroup: No such file or directory"};
      groups.erase(it);
    }
    return std::nullopt;
  }

  std::optional<Failure> Member(bool add) {
    std::optional<Failure> f;
    if (!Need(add ? "addm" : "deletem", &f)) return f;
    std::string m = args_[at_++];
    const std::string op = add ? "BRDGADD " : "BRDGDEL ";
    if (Self().kind != "bridge") return Failure{op + m + ": Invalid argument"};
    Iface* member = host_.FindIface(m, stack_);
    auto& members = Self().members;
    bool present = std::find(members.begin(), members.end(), m) != members.end();
    // Removal is handled before the member pointer is looked at, so it needs only the name in the
    // list.
    if (!add) {
      if (!present) return Failure{op + m + ": No such file or directory"};
      members.erase(std::find(members.begin(), members.end(), m));
      return std::nullopt;
    }
    if (member == nullptr) return Failure{op + m + ": No such file or directory"};
    // Tested before the search over all bridges, which would find this same bridge and report it
    // as busy.
    if (present) return Failure{op + m + ": File exists"};
    if (m == name_ || member->kind == "loop") return Failure{op + m + ": Invalid argument"};
    for (const auto& b : host_.ifaces) {
      if (b.kind == "bridge" && b.stack == stack_ && std::find(b.members.begin(), b.members.end(), m) != b.members.end()) {
        return Failure{op + m + ": Device busy"};
      }
    }
    if (member->kind == "vlan") {
      // A VLAN on a bridge is that bridge's own interface; the bridge driver refuses it.
      Iface* parent = host_.FindIface(member->vlan_parent, stack_);
      if (parent != nullptr && parent->kind == "bridge") return Failure{op + m + ": Invalid argument"};
    }
    // Inserted at the front to keep the list newest first, the order on which Block's port numbers
    // depend.
    members.insert(members.begin(), m);
    return std::nullopt;
  }

  std::optional<Failure> Vnet(bool into) {
    std::optional<Failure> f;
    if (!Need(into ? "vnet" : "-vnet", &f)) return f;
    std::string jname = args_[at_++];
    Jail* j = host_.FindJail(jname);
    if (j == nullptr) return Failure{"jail \"" + jname + "\" not found"};
    if (!j->vnet) return Failure{into ? "SIOCSIFVNET: Invalid argument" : "SIOCSIFRVNET: Invalid argument"};
    if (into) {
      // Only the host's stack can give an interface away; a caller inside a jail is refused.
      if (!stack_.empty()) return Failure{"SIOCSIFVNET: Operation not permitted"};
      if (host_.FindIface(name_, j->name) != nullptr) return Failure{"SIOCSIFVNET: File exists"};
      // A bridge and its members share one stack, so the interface leaves its bridges before it
      // moves.
      RemoveMemberEverywhere(host_, name_);
      Iface& self = Self();
      self.home = stack_;
      self.stack = j->name;
      // The interface arrives down and without addresses, whatever it had on the host. Its peer
      // name stays, so an epair can link the two stacks.
      self.up = false;
      self.inet.clear();
      moved_ = true;
      return std::nullopt;
    }
    // Taken back: the interface is looked up in the jail's stack, not the caller's.
    Iface* i = host_.FindIface(name_, j->name);
    if (i == nullptr) return Failure{"SIOCSIFRVNET: Invalid argument"};
    // The interface goes back to the host's stack, so its name has to be free there.
    if (host_.FindIface(name_, "") != nullptr) return Failure{"SIOCSIFRVNET: File exists"};
    i->stack = "";
    i->home.clear();
    i->up = false;
    i->inet.clear();
    moved_ = true;
    return std::nullopt;
  }

  std::optional<Failure> Vlan(const std::string& p) {
    Iface& self = Self();
    if (self.kind != "vlan") return Failure{"SIOCGETVLAN: Invalid argument"};
    if (p == "-vlandev") {
      self.vlan_parent.clear();
      return std::nullopt;
    }
    std::optional<Failure> f;
    if (!Need(p, &f)) return f;
    std::string v = args_[at_++];
    if (p == "vlan") {
      int tag = std::atoi(v.c_str());
      // Tags from 0 to 4094 are taken, and anything that is not all digits is refused.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || tag > 4094) {
        return Failure{"invalid vlan tag"};
      }
      self.vlan_tag = tag;
      return std::nullopt;
    }
    Iface* parent = host_.FindIface(v, stack_);
    if (parent == nullptr) return Failure{"SIOCSETVLAN: No such file or directory"};
    if (parent->kind == "loop") return Failure{"SIOCSETVLAN: Protocol not supported"};
    // Two VLANs in one stack may not share both parent and tag: with tag 5 already on em0,
    // attaching another VLAN with tag 5 to em0 fails.
    for (const auto& other : host_.ifaces) {
      if (other.kind == "vlan" && other.name != name_ && other.vlan_parent == v && other.vlan_tag == self.vlan_tag &&
          other.stack == stack_) {
        return Failure{"SIOCSETVLAN: File exists"};
      }
    }
    self.vlan_parent = v;
    // Follows the parent's address, as Create does for a VLAN made with its parent in the name.
    self.mac = parent->mac;
    return std::nullopt;
  }

 public:
  bool renamed_ = false;
  bool moved_ = false;

 private:
  HostState& host_;
  const std::string& stack_;
  std::string name_;
  const std::vector<std::string>& args_;
  size_t at_;
};

int List(Invocation& inv, const HostState& host, const std::string& stack, bool names_only, bool up_only,
         bool down_only, const std::string& group) {
  std::vector<std::string> names;
  std::string out;
  for (const auto* i : StackIfaces(host, stack)) {
    if (up_only && !i->up) continue;
    if (down_only && i->up) continue;
    if (!group.empty()) {
      // Membership comes from the stored groups or from the kind itself. Loopbacks are stored as
      // kind "loop" but belong to "lo", and "all" matches everything.
      bool in = std::find(i->groups.begin(), i->groups.end(), group) != i->groups.end() || i->kind == group ||
                (group == "lo" && i->kind == "loop") || group == "all";
      if (!in) continue;
      names.push_back(i->name);
      continue;
    }
    names.push_back(i->name);
    out += Block(host, *i);
  }
  // A group listing prints one name per line and takes precedence over -l, which joins the names
  // on a single line.
  if (!group.empty()) {
    for (const auto& n : names) inv.out << n << "\n";
  } else if (names_only) {
    inv.out << core::Join(names, " ") << "\n";
  } else {
    inv.out << out;
  }
  return 0;
}

// Reads the options, picks the stack, and then either lists or works on one named interface:
// create it if asked, apply the parameters, and print its name or block. Each failure gives status
// 1 and a message.
int Run(Invocation& inv, HostState& host) {
  const auto& a = inv.args;
  size_t at = 0;
  bool all = false, names = false, up_only = false, down_only = false;
  std::string group, jail;
  // Stops at the first word that is not an option; a lone "-" counts as such a word.
  for (; at < a.size() && a[at].size() > 1 && a[at][0] == '-'; ++at) {
    const std::string& opt = a[at];
    if (opt == "-g" || opt == "-j") {
      if (at + 1 >= a.size()) {
        inv.err << "ifconfig: option requires an argument -- " << opt[1] << "\n" << kUsage;
        return 1;
      }
      (opt == "-g" ? group : jail) = a[++at];
      continue;
    }
    // Letters may be combined, as in "-lu". The options -g and -j are recognised only as words of
    // their own, with the value in the next word.
    for (size_t k = 1; k < opt.size(); ++k) {
      switch (opt[k]) {
        case 'a': all = true; break;
        case 'l': names = true; break;
        case 'u': up_only = true; break;
        case 'd': down_only = true; break;
        // Accepted but without effect on the output.
        case 'm': case 'v': case 'L': case 'C': case 'n': case 'k': break;
        default:
          inv.err << "ifconfig: illegal option -- " << opt[k] << "\n" << kUsage;
          return 1;
      }
    }
  }
  // A copy, so that -j changes the jail for this lookup and leaves the caller's environment alone.
  ToolEnv env = inv.env;
  if (!jail.empty()) env.jail = jail;
  auto stack = ToolStack(host, env);
  if (!stack) {
    inv.err << "ifconfig: jail \"" << env.jail << "\" not found\n";
    return 1;
  }
  if (at >= a.size() || all || names || !group.empty()) {
    if (at < a.size() && (all || names)) {
      // "ifconfig -a inet" and the like: an address family filter; every interface has inet.
    }
    return List(inv, host, *stack, names, up_only, down_only, group);
  }
  const std::string& target = a[at++];
  // Checked before ValidIfaceName, which also refuses such a name, so that the message can say it
  // is too long.
  if (target.size() >= 16) {
    inv.err << "ifconfig: interface name '" << target << "' too long\n";
    return 1;
  }
  if (!ValidIfaceName(target)) {
    inv.err << "ifconfig: interface " << target << " does not exist\n";
    return 1;
  }
  std::string name = target;
  // These two differ: created means the unit was chosen here, so the caller must be told the name,
  // while creating only records that create was given. "tap create" prints tap0 on a host without
  // taps, and "tap3 create" prints nothing.
  bool created = false, creating = false;
  if (at < a.size() && a[at] == "create") {
    creating = true;
    ++at;
    auto req = ParseCloner(host, target);
    if (!req) {
      inv.err << "ifconfig: SIOCIFCREATE2 (" << target << "): Invalid argument\n";
      return 1;
    }
    if (!req->name.empty() && NameInUse(host, req->name)) {
      inv.err << "ifconfig: SIOCIFCREATE2 (" << target << "): File exists\n";
      return 1;
    }
    name = Create(host, *req, *stack);
    created = req->name.empty();
  } else if (host.FindIface(target, *stack) == nullptr && !(at < a.size() && a[at] == "-vnet")) {
    // Taking an interface back from a jail names one the caller's stack does not hold.
    inv.err << "ifconfig: interface " << target << " does not exist\n";
    return 1;
  }
  // The index is passed by value, so at still marks the first parameter when it is tested below.
  Params params(host, *stack, name, a, at);
  auto failure = params.Apply();
  if (failure) {
    // The new interface stays even when one of its parameters fails, so its name is printed for
    // the caller to find it.
    if (created) inv.out << params.Name() << "\n";
    inv.err << "ifconfig: " << failure->text << "\n";
    return 1;
  }
  if (created || params.renamed_) inv.out << params.Name() << "\n";
  // With no parameters and no create, the call is a query and prints the block.
  if (at >= a.size() && !creating) inv.out << Block(host, *host.FindIface(name, *stack));
  return 0;
}

}  // namespace

// Uses WithHost's default of write, so even a listing takes the exclusive lock. The model is
// written only if its text changed.
int RunIfconfig(Invocation& inv) {
  return WithHost(inv, [&](HostState& host) { return Run(inv, host); });
}

}  // namespace varnel::sim
