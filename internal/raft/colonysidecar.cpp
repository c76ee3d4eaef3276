/*
 * Stores and checks the record that ties a data directory to a Colony. Writing builds the text,
 * makes the directory and then replaces the file; reading keeps "no file" apart from "unreadable
 * file". GuardSelfBootstrap depends on that difference: a missing record lets a bootstrap go
 * ahead, but one that cannot be read stops it, because it might name a Colony.
 */
#include "internal/raft/colonysidecar.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"

namespace varnel::raft {

namespace {

std::string SidecarPath(const std::string& data_dir) { return data_dir + "/" + kColonySidecarFile; }

}  // namespace

const core::Error& ErrDataDirInColony() {
  // A function-local static is built once, on first use, so each caller gets the same instance
  // whatever the order of static initialisation.
  static const core::Error err = core::Error::Sentinel("raft: this data directory already belonged to a Colony");
  return err;
}

std::string FormatColonySidecar(const ColonySidecar& sidecar) {
  // ordered_json keeps insertion order. Its dump throws on text that is not valid UTF-8, which
  // WriteColonySidecar catches.
  nlohmann::ordered_json j;
  j["colony_id"] = sidecar.ColonyID;
  j["node_id"] = sidecar.NodeID;
  j["written_at_unix"] = sidecar.WrittenAtUnix;
  return j.dump(2) + "\n";
}

core::Result<std::optional<ColonySidecar>> ReadColonySidecar(const std::string& data_dir) {
  auto text = core::ReadFile(SidecarPath(data_dir));
  if (!text.ok()) {
    // Only a missing file counts as "no sidecar"; a permission failure, for example, must stay an
    // error or the guard would let a bootstrap through.
    if (core::IsNotExist(text.error())) return std::optional<ColonySidecar>();
    return core::Wrap("reading the Colony sidecar in " + data_dir, text.error());
  }
  auto unparsable = [&](const std::string& cause) {
    return core::Wrap("the Colony sidecar in " + data_dir + " exists but could not be parsed", core::Error::New(cause));
  };
  ColonySidecar sidecar;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return unparsable("not a JSON object");
    // A missing or null key leaves the field's default, so {"colony_id": null} reads as an empty
    // id. A value of another type, such as 5, makes get throw and ends as a parse error.
    if (auto it = j.find("colony_id"); it != j.end() && !it->is_null()) sidecar.ColonyID = it->get<std::string>();
    if (auto it = j.find("node_id"); it != j.end() && !it->is_null()) sidecar.NodeID = it->get<std::string>();
    if (auto it = j.find("written_at_unix"); it != j.end() && !it->is_null()) {
      sidecar.WrittenAtUnix = it->get<std::int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return unparsable(e.what());
  }
  return std::optional<ColonySidecar>(std::move(sidecar));
}

core::Error WriteColonySidecar(const std::string& data_dir, const std::string& colony_id, const std::string& node_id) {
  // An empty id would read back as "no Colony" and leave the directory unprotected.
  if (colony_id.empty()) return core::Error::New("refusing to write a Colony sidecar with an empty colony_id");
  std::string text;
  try {
    // Serialised before the directory is made, so text that cannot be encoded changes nothing on
    // disk.
    text = FormatColonySidecar(ColonySidecar{colony_id, node_id, static_cast<std::int64_t>(std::time(nullptr))});
  } catch (const nlohmann::json::exception& e) {
    // Only a text that is not valid UTF-8 fails to serialize.
    return core::Wrap("marshaling the Colony sidecar", core::Error::New(e.what()));
  }
  if (auto err = core::MakeDirs(data_dir, 0700)) return core::Wrap("creating " + data_dir + " for the Colony sidecar", err);
  std::string path = SidecarPath(data_dir);
  mode_t mode = 0600;
  struct stat st;
  // The mask drops the file-type bits: 0100640 becomes 0640. The mode is looked up beforehand
  // because the write replaces the file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto err = core::WriteFileAtomic(path, text, mode)) return core::Wrap("writing the Colony sidecar to " + path, err);
  return core::Error();
}

core::Error GuardSelfBootstrap(const std::string& data_dir) {
  auto sidecar = ReadColonySidecar(data_dir);
  // A damaged sidecar refuses the bootstrap instead of counting as absent.
  if (!sidecar.ok()) return core::Wrap("refusing to self-bootstrap", sidecar.error());
  if (!*sidecar || (*sidecar)->ColonyID.empty()) return core::Error();
  const ColonySidecar& s = **sidecar;
  // Keeps the sentinel as the wrapped cause, so core::Is still recognises it under the longer
  // message.
  return core::WrapMessage(
      ErrDataDirInColony().message() + ": " + data_dir + " records that it belonged to Colony " + s.ColonyID +
          " (node " + s.NodeID +
          "), so bootstrapping a new single-node cluster here would form a second, unrelated Colony that nothing "
          "in the system could detect. Join that Colony instead, or declare a new Colony deliberately by moving "
          "the whole data directory aside (tallyd -reset), which carries the sidecar with it",
      ErrDataDirInColony());
}

}  // namespace varnel::raft
