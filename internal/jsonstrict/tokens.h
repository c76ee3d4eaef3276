// A JSON token reader over a byte buffer: the one scanner behind both the duplicate-key walk and
// the ordinary decoder, so the two never disagree about what is valid JSON.
//
// The reader hides the separators: "," and ":" are checked against the grammar and consumed, and
// Next() hands out only delimiters, texts, numbers and literals. Every byte sequence yields either
// tokens or one syntax error; nothing recurses, and nesting is bounded by kMaxDepth.
//
// Syntax errors read "<what> at line L, column C (byte offset O)", where <what> is one of:
//   unexpected end of JSON input
//   invalid character 'x' looking for beginning of value
//   invalid character 'x' looking for beginning of object key string
//   invalid character 'x' after object key
//   invalid character 'x' after object key:value pair
//   invalid character 'x' after array element
//   invalid character 'x' after top-level value
//   invalid character 'x' in string literal          (a control character inside a text)
//   invalid character 'x' in string escape code
//   invalid character 'x' in \u hexadecimal character escape
//   invalid character 'x' in numeric literal
//   invalid character 'x' after decimal point in numeric literal
//   invalid character 'x' in exponent of numeric literal
//   invalid character 'x' in literal true (expecting 'r')
//   invalid UTF-8 byte 0xNN <one of the contexts above>
//   lone UTF-16 surrogate \uNNNN in string literal
//   exceeded max depth of 1000 nested arrays and objects
// The character is quoted in single quotes with backslash escapes ('\n', '\x00', '\'', 'é').
// Positions name the offending byte (for the end of input, the document's length).
//
// Internal to the package; a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::jsonstrict {

// Deep enough for any document a person writes, shallow enough that code walking a decoded value
// recursively cannot run out of stack.
inline constexpr size_t kMaxDepth = 1000;

enum class TokenKind { kEnd, kBeginObject, kEndObject, kBeginArray, kEndArray, kString, kNumber, kTrue, kFalse, kNull };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;   // a text with its escapes resolved, or a number's literal
  int64_t start = 0;  // byte offset of the token's first byte
};

// The token in its ordinary text form: the delimiter, the text itself, the number's literal,
// true, false, null, or EOF.
std::string TokenString(const Token& token);

// 1-based line and column (in bytes) of a byte offset, clamped to the document; only line feeds
// end lines.
struct LineColumn {
  int64_t line = 1;
  int64_t column = 1;
};
LineColumn LineColumnAt(std::string_view data, int64_t offset);

// Answers line and column for many offsets of one document without rescanning it.
class LineIndex {
 public:
  explicit LineIndex(std::string_view data);
  LineColumn At(int64_t offset) const;

 private:
  int64_t size_;
  std::vector<int64_t> line_feeds_;
};

class TokenReader {
 public:
  // single_value: the document is one value; content after it is "after top-level value". Without
  // it the reader accepts a stream of values and reports kEnd only at the end of input.
  TokenReader(std::string_view data, bool single_value);

  // The next token, kEnd at the end of input (single_value: after the value and trailing white
  // space). After an error the reader keeps returning that error.
  core::Result<Token> Next();

  // Whether another member or element follows in the current object or array (the next byte
  // after white space is neither a closing delimiter nor the end of input).
  bool More() const;

  // Byte offset just after the last token read.
  int64_t Offset() const { return static_cast<int64_t>(last_end_); }

  // Consumes one whole value (a scalar, or a container with everything in it).
  core::Error SkipValue();

  // Number of open arrays and objects.
  size_t Depth() const { return stack_.size(); }

 private:
  enum class State {
    kTop,          // before a top-level value
    kTopDone,      // after a top-level value
    kObjectStart,  // after "{"
    kObjectKey,    // after "," in an object
    kObjectColon,  // after a key
    kObjectValue,  // after ":"
    kObjectComma,  // after a member's value
    kArrayStart,   // after "["
    kArrayValue,   // after "," in an array
    kArrayComma,   // after an element
  };

  core::Result<Token> ReadValue(size_t pos, std::string_view context);
  core::Result<Token> ReadString(size_t pos);
  core::Result<Token> ReadNumber(size_t pos);
  core::Result<Token> ReadLiteral(size_t pos, std::string_view word, TokenKind kind);
  void AfterValue();
  size_t SkipWhite(size_t pos) const;
  core::Error Fail(size_t pos, std::string what);
  core::Error FailChar(size_t pos, std::string_view context);
  State& state() { return stack_.empty() ? top_ : stack_.back(); }

  std::string_view data_;
  bool single_value_;
  size_t pos_ = 0;
  size_t last_end_ = 0;
  State top_ = State::kTop;
  std::vector<State> stack_;
  core::Error failed_;
};

}  // namespace varnel::jsonstrict
