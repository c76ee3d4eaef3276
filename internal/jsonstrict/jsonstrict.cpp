#include "internal/jsonstrict/jsonstrict.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/jsonstrict/tokens.h"

namespace varnel::jsonstrict {

namespace {

using core::Error;
using core::Result;
using Json = nlohmann::ordered_json;

// Bound on the bytes of member paths kept for duplicates; see DuplicateKeysError::Omitted.
constexpr size_t kDuplicatePathBudget = size_t{1} << 20;

bool IsIdentifier(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key[0])) return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void AppendMember(std::string& path, std::string_view key) {
  if (IsIdentifier(key)) {
    path.append(".").append(key);
  } else {
    path.append("[").append(core::Quote(key)).append("]");
  }
}

void AppendElement(std::string& path, size_t index) { path.append("[").append(std::to_string(index)).append("]"); }

// Where the next token starts: past white space and the separators that follow a token.
size_t SkipToToken(std::string_view data, size_t pos) {
  while (pos < data.size()) {
    char c = data[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
    ++pos;
  }
  return pos;
}

std::string OffsetText(int64_t offset) { return std::to_string(offset); }

// The duplicate-key walk over one document. The nesting of the document is kept on an explicit
// stack, and the member path of the current container in one string that grows and shrinks, so
// that neither depth nor long keys cost more than the document's own size.
class Walker {
 public:
  explicit Walker(std::string_view data) : data_(data), reader_(data, /*single_value=*/false), lines_(data) {}

  // Walks the top-level container that starts with `open`, then checks that nothing follows.
  Error Run(char open) {
    path_ = "$";
    if (Error err = OpenContainer(open)) return err;
    while (!frames_.empty()) {
      if (Error err = Step()) return err;
    }
    auto after = reader_.Next();
    if (!after.ok()) return after.error();
    if (after->kind != TokenKind::kEnd) {
      return Error::New("jsonstrict: unexpected " + TokenString(*after) + " after the top-level value, at byte offset " +
                        OffsetText(reader_.Offset()));
    }
    return Error();
  }

  DuplicateKeysError TakeDuplicates() { return std::move(dups_); }

 private:
  struct Frame {
    bool object = false;
    size_t path_len = 0;
    size_t index = 0;
    std::unordered_map<std::string, int64_t> first;  // key -> offset of its first occurrence
  };

  Error OpenContainer(char open) {
    auto tok = reader_.Next();
    if (!tok.ok()) return tok.error();
    TokenKind want = open == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray;
    if (tok->kind != want) {
      return Error::New(std::string("jsonstrict: expected '") + open + "' at byte offset " +
                        OffsetText(reader_.Offset()) + ", got " + TokenString(*tok));
    }
    Frame frame;
    frame.object = open == '{';
    frame.path_len = path_.size();
    frames_.push_back(std::move(frame));
    return Error();
  }

  // One member or element of the innermost container, or its end.
  Error Step() {
    Frame& frame = frames_.back();
    if (!reader_.More()) {
      auto close = reader_.Next();
      if (!close.ok()) return close.error();
      frames_.pop_back();
      path_.resize(frames_.empty() ? 1 : frames_.back().path_len);
      return Error();
    }
    if (frame.object) {
      int64_t pos = static_cast<int64_t>(SkipToToken(data_, static_cast<size_t>(std::max<int64_t>(reader_.Offset(), 0))));
      auto key = reader_.Next();
      if (!key.ok()) return key.error();
      if (key->kind != TokenKind::kString) {
        return Error::New("jsonstrict: expected a key in object " + path_ + " at byte offset " +
                          OffsetText(reader_.Offset()) + ", got " + TokenString(*key));
      }
      auto [it, fresh] = frame.first.emplace(key->text, pos);
      if (!fresh) Record(key->text, pos, it->second);
      AppendMember(path_, key->text);
    } else {
      AppendElement(path_, frame.index++);
    }
    return Value();
  }

  // The value of the member or element whose path is path_.
  Error Value() {
    size_t start = SkipToToken(data_, static_cast<size_t>(reader_.Offset()));
    if (start < data_.size() && (data_[start] == '{' || data_[start] == '[')) return OpenContainer(data_[start]);
    Error err = reader_.SkipValue();
    path_.resize(frames_.back().path_len);
    return err;
  }

  void Record(const std::string& key, int64_t offset, int64_t first_offset) {
    if (!dups_.Dups.empty() && kept_path_bytes_ + frames_.back().path_len > kDuplicatePathBudget) {
      ++dups_.Omitted;
      return;
    }
    kept_path_bytes_ += frames_.back().path_len + key.size();
    LineColumn at = lines_.At(offset);
    LineColumn first = lines_.At(first_offset);
    DuplicateKeyError dup;
    dup.Key = key;
    dup.Path = path_;
    dup.Line = at.line;
    dup.Column = at.column;
    dup.Offset = offset;
    dup.FirstLine = first.line;
    dup.FirstColumn = first.column;
    dup.FirstOffset = first_offset;
    dups_.Dups.push_back(std::move(dup));
  }

  std::string_view data_;
  TokenReader reader_;
  LineIndex lines_;
  std::vector<Frame> frames_;
  std::string path_;
  DuplicateKeysError dups_;
  size_t kept_path_bytes_ = 0;
};

// A JSON number literal as a double, independent of the locale. False when its magnitude is
// beyond the range of double; a number too small to represent reads as zero.
bool ParseDouble(const std::string& s, double* out) {
  if (std::from_chars(s.data(), s.data() + s.size(), *out).ec == std::errc()) return true;
  // Out of range: tell overflow from underflow by the decimal exponent of the first non-zero digit.
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t exponent = 0;  // value is about 10^exponent
  bool seen_digit = false;
  bool in_fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen_digit && s[i] == '0') {
      if (in_fraction) --exponent;
      continue;
    }
    if (!seen_digit) {
      seen_digit = true;
      if (in_fraction) --exponent;
      continue;
    }
    if (!in_fraction) ++exponent;
  }
  if (i < s.size()) {
    // Clamp: any exponent this large is far outside double either way.
    std::string_view e(s.data() + i + 1, s.size() - i - 1);
    bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    int64_t v = 0;
    for (char c : e) v = std::min<int64_t>(v * 10 + (c - '0'), 1'000'000);
    exponent += negative ? -v : v;
  }
  if (exponent < 0) {
    *out = s[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Builds the value of a document from the reader's tokens, without recursion.
class Builder {
 public:
  explicit Builder(std::string_view data) : data_(data), reader_(data, /*single_value=*/true) {}

  Result<Json> Run() {
    Json root;
    for (;;) {
      auto tok = reader_.Next();
      if (!tok.ok()) return tok.error();
      if (tok->kind == TokenKind::kEnd) return root;
      if (!open_.empty() && open_.back().value->is_object() && !pending_key_ && tok->kind == TokenKind::kString) {
        pending_key_ = std::move(tok->text);
        continue;
      }
      if (tok->kind == TokenKind::kEndObject || tok->kind == TokenKind::kEndArray) {
        open_.pop_back();
        continue;
      }
      auto value = Scalar(*tok);
      if (!value.ok()) return value.error();
      Json* slot = Place(open_.empty() ? &root : nullptr, std::move(*value));
      if (tok->kind == TokenKind::kBeginObject || tok->kind == TokenKind::kBeginArray) {
        open_.push_back(Open{slot, {}});
      }
    }
  }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // object members by key
  };

  Result<Json> Scalar(const Token& tok) {
    switch (tok.kind) {
      case TokenKind::kBeginObject: return Json::object();
      case TokenKind::kBeginArray: return Json::array();
      case TokenKind::kString: return Json(tok.text);
      case TokenKind::kTrue: return Json(true);
      case TokenKind::kFalse: return Json(false);
      case TokenKind::kNull: return Json(nullptr);
      case TokenKind::kNumber: return Number(tok);
      default: return Json();
    }
  }

  Result<Json> Number(const Token& tok) {
    const std::string& s = tok.text;
    bool integral = s.find_first_of(".eE") == std::string::npos;
    if (integral) {
      const char* end = s.data() + s.size();
      if (s[0] == '-') {
        int64_t v = 0;
        if (std::from_chars(s.data(), end, v).ec == std::errc()) return Json(v);
      } else {
        uint64_t v = 0;
        if (std::from_chars(s.data(), end, v).ec == std::errc()) return Json(v);
      }
    }
    double d = 0;
    if (!ParseDouble(s, &d)) {
      LineColumn lc = LineColumnAt(data_, tok.start);
      return Error::New("number " + s + " is out of range at line " + std::to_string(lc.line) + ", column " +
                        std::to_string(lc.column) + " (byte offset " + std::to_string(tok.start) + ")");
    }
    return Json(d);
  }

  // Puts a value into the innermost open container (or at the root) and answers where it went.
  Json* Place(Json* root, Json value) {
    if (root != nullptr) {
      *root = std::move(value);
      return root;
    }
    Open& open = open_.back();
    if (open.value->is_array()) {
      auto& array = open.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(open.value->get_ref<Json::object_t&>());
    std::string key = std::move(*pending_key_);
    pending_key_.reset();
    auto [it, fresh] = open.index.emplace(key, members.size());
    if (!fresh) {
      members[it->second].second = std::move(value);
      return &members[it->second].second;
    }
    members.emplace_back(std::move(key), std::move(value));
    return &members.back().second;
  }

  std::string_view data_;
  TokenReader reader_;
  std::vector<Open> open_;
  std::optional<std::string> pending_key_;
};

}  // namespace

const Error& ErrDuplicateKey() {
  static const Error err = Error::Sentinel("duplicate JSON object key");
  return err;
}

std::string DuplicateKeyError::Error() const {
  return "duplicate key " + core::Quote(Key) + " at line " + std::to_string(Line) + ", column " +
         std::to_string(Column) + " (byte offset " + std::to_string(Offset) + ") in object " + Path +
         ", first defined at line " + std::to_string(FirstLine) + ", column " + std::to_string(FirstColumn) +
         " (byte offset " + std::to_string(FirstOffset) + ")";
}

core::Error DuplicateKeyError::AsError() const { return core::WrapMessage(Error(), ErrDuplicateKey()); }

std::string DuplicateKeysError::Error() const {
  std::string text;
  for (size_t i = 0; i < Dups.size(); ++i) {
    if (i > 0) text += "; ";
    text += Dups[i].Error();
  }
  if (Omitted > 0) text += "; and " + std::to_string(Omitted) + " more duplicate keys";
  return text;
}

std::vector<core::Error> DuplicateKeysError::Unwrap() const {
  std::vector<core::Error> out;
  out.reserve(Dups.size());
  for (const auto& dup : Dups) out.push_back(dup.AsError());
  return out;
}

core::Error DuplicateKeysError::AsError() const { return core::WrapMessage(Error(), ErrDuplicateKey()); }

Result<DuplicateKeysError> FindDuplicateKeys(std::string_view data) {
  size_t start = SkipToToken(data, 0);
  if (start >= data.size() || (data[start] != '{' && data[start] != '[')) return DuplicateKeysError{};
  Walker walker(data);
  if (Error err = walker.Run(data[start])) {
    // The ordinary decoder's verdict on the whole document is what a reader of the file can act
    // on; the walk's own complaint stands only if the decoder finds nothing wrong.
    auto parsed = Parse(data);
    if (!parsed.ok()) return parsed.error();
    return err;
  }
  return walker.TakeDuplicates();
}

core::Error RejectDuplicateKeys(std::string_view data) {
  auto found = FindDuplicateKeys(data);
  if (!found.ok()) return found.error();
  const DuplicateKeysError& dups = *found;
  if (dups.Dups.empty()) return Error();
  if (dups.Dups.size() == 1 && dups.Omitted == 0) return dups.Dups[0].AsError();
  return dups.AsError();
}

Result<Json> Parse(std::string_view data) { return Builder(data).Run(); }

core::Error Unmarshal(std::string_view data, Json& target) {
  if (Error err = RejectDuplicateKeys(data)) return err;
  auto parsed = Parse(data);
  if (!parsed.ok()) return parsed.error();
  target = std::move(*parsed);
  return Error();
}

std::string MemberPath(std::string_view path, std::string_view key) {
  std::string out(path);
  AppendMember(out, key);
  return out;
}

std::string ElementPath(std::string_view path, size_t index) {
  std::string out(path);
  AppendElement(out, index);
  return out;
}

}  // namespace varnel::jsonstrict
