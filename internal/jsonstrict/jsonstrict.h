// The strict JSON reader that every configuration loader uses.
//
// Configuration files are edited by hand, and the ordinary JSON rules let a repeated key silently
// override the first one, which hides mistakes. RejectDuplicateKeys refuses a document in which
// any object holds the same key twice (keys compared after their escapes are resolved, letter
// case significant) and names every such key with its position, the position of its first
// definition and the member path of the object. Only a document that passes is decoded.
//
// Member paths: the root is "$"; a member whose key is an identifier (ASCII letter or underscore,
// then letters, underscores and digits) appends "." and the key; any other key appends the key
// quoted in square brackets ($["a b"], $[""]); an array element appends [N].
//
// Syntax errors are this package's scanner's (see tokens.h for the forms): the document is valid
// JSON (RFC 8259) in well-formed UTF-8, without lone surrogate escapes, nested at most 1000 deep.
//
// Everything here is pure; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/error.h"

namespace varnel::jsonstrict {

// The kind of every duplicate-key refusal: Is(err, ErrDuplicateKey()) holds for the error of one
// duplicate, of several, and for each entry of several. Text: "duplicate JSON object key".
const core::Error& ErrDuplicateKey();

// One repeated key. Positions are those of the key's opening double quote.
struct DuplicateKeyError {
  std::string Key;   // as decoded
  std::string Path;  // member path of the object holding the key
  int64_t Line = 0;
  int64_t Column = 0;  // 1-based, in bytes
  int64_t Offset = 0;  // 0-based byte offset
  int64_t FirstLine = 0;
  int64_t FirstColumn = 0;
  int64_t FirstOffset = 0;

  // "duplicate key %q at line %d, column %d (byte offset %d) in object %s, first defined at line
  // %d, column %d (byte offset %d)"
  std::string Error() const;
  // The same text as an error of the kind ErrDuplicateKey.
  core::Error AsError() const;
};

// Several repeated keys, in document order.
struct DuplicateKeysError {
  std::vector<DuplicateKeyError> Dups;
  // Repeats that were counted but not kept: a hostile document can repeat keys deep inside long
  // member paths, and keeping every path would take memory quadratic in its size. Zero for
  // anything but such a document.
  int64_t Omitted = 0;

  // The entries' texts joined by "; " (then "; and N more duplicate keys" when some were omitted).
  std::string Error() const;
  // Each entry as an error of its own, in order.
  std::vector<core::Error> Unwrap() const;
  core::Error AsError() const;
};

// Refuses duplicate keys and anything after the top-level value; decodes into nothing.
// A document that does not start (after white space) with "{" or "[" is not checked at all and
// gives no error: a scalar or empty document is left to the ordinary decoding. A syntax error
// anywhere wins over duplicates. One duplicate gives DuplicateKeyError's text, several give
// DuplicateKeysError's; both are of the kind ErrDuplicateKey.
core::Error RejectDuplicateKeys(std::string_view data);

// The duplicate-key check with its findings as values: a syntax error, or every duplicate (none
// for a clean document; Omitted as described above).
core::Result<DuplicateKeysError> FindDuplicateKeys(std::string_view data);

// The ordinary decoder: exactly one JSON value and nothing but white space after it, into a value
// that keeps the members' order. A repeated key keeps its first place and its last value. No
// duplicate check (see Unmarshal). Numbers: integers that fit become signed (negative) or unsigned
// integers, the rest double; a number beyond the range of double is refused ("number %s is out of
// range at ...").
core::Result<nlohmann::ordered_json> Parse(std::string_view data);

// RejectDuplicateKeys, then Parse; the target is untouched on failure.
core::Error Unmarshal(std::string_view data, nlohmann::ordered_json& target);

// Member path of the member `key` of the object at `path`, and of element `index` of the array
// at `path`.
std::string MemberPath(std::string_view path, std::string_view key);
std::string ElementPath(std::string_view path, size_t index);

}  // namespace varnel::jsonstrict
