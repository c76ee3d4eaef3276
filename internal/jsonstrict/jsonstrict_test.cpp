/*
 * Pins down what the strict JSON reader reports and returns: exact error texts, byte positions,
 * member paths, and the values that decoding yields. Most tests feed a small document to one entry
 * point and compare the whole message, so a change of wording or of position counting shows up
 * here. The duplicate check and the decoder are also run on the same documents, because they have
 * to agree on syntax errors. The last tests go below those entry points, to path building, the
 * token stream and the mapping from offsets to lines. No test depends on state left by another.
 */
#include "internal/jsonstrict/jsonstrict.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/jsonstrict/tokens.h"

namespace varnel::jsonstrict {
namespace {

using Json = nlohmann::ordered_json;

// Maps a success, which is a false Error, to "<ok>", so that a table can hold passing and failing
// documents in one column and compare both with the same equality.
std::string Text(const core::Error& err) { return err ? err.message() : std::string("<ok>"); }

// Builds the expected text of one duplicate. The key and the path go in exactly as given, so a
// path must arrive already quoted and escaped, and a key that the reader prints in escaped form
// cannot use this helper. The row with control characters spells its text out for that reason.
std::string Dup(const std::string& key, int line, int col, int off, const std::string& path, int fline, int fcol,
                int foff) {
  return "duplicate key \"" + key + "\" at line " + std::to_string(line) + ", column " + std::to_string(col) +
         " (byte offset " + std::to_string(off) + ") in object " + path + ", first defined at line " +
         std::to_string(fline) + ", column " + std::to_string(fcol) + " (byte offset " + std::to_string(foff) + ")";
}

// The wording is written out here without the Dup helper, so a mistake in that helper cannot hide
// a changed message.
TEST(RejectDuplicateKeysTest, OneRepeatedKeyOnOneLine) {
  const std::string doc = R"({"a":1,"a":2})";
  // The positions below are counted by hand from this text: the brace is byte 0, the first key's
  // quote byte 1, the second key's quote byte 7 and therefore column 8.
  ASSERT_EQ(doc.size(), 13u);
  core::Error err = RejectDuplicateKeys(doc);
  EXPECT_EQ(Text(err),
            "duplicate key \"a\" at line 1, column 8 (byte offset 7) in object $, first defined at line 1, column 2 "
            "(byte offset 1)");
  EXPECT_TRUE(core::Is(err, ErrDuplicateKey()));

  // The same finding as values. The two assertions stop the test before an error result is
  // dereferenced or an empty list is indexed.
  auto found = FindDuplicateKeys(doc);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->Dups.size(), 1u);
  const DuplicateKeyError& d = found->Dups[0];
  EXPECT_EQ(d.Key, "a");
  EXPECT_EQ(d.Path, "$");
  EXPECT_EQ(d.Line, 1);
  EXPECT_EQ(d.Column, 8);
  EXPECT_EQ(d.Offset, 7);
  EXPECT_EQ(d.FirstLine, 1);
  EXPECT_EQ(d.FirstColumn, 2);
  EXPECT_EQ(d.FirstOffset, 1);
}

// Each row gives a document and the complete text expected from the check, with several duplicates
// joined by "; ".
TEST(RejectDuplicateKeysTest, CasesAndTexts) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"key at the first byte of a line", "{\n\"a\":1,\n\"a\":2}", Dup("a", 3, 1, 9, "$", 2, 1, 2)},
      {"only line feeds end lines", "{\r\n\"a\":1,\r\n\"a\":2}", Dup("a", 3, 1, 11, "$", 2, 1, 3)},
      {"a carriage return is an ordinary byte", "{\"a\":1,\r\"a\":2}", Dup("a", 1, 9, 8, "$", 1, 2, 1)},
      {"nested first, then outer, in document order", R"({"a":{"b":1,"b":2},"a":3})",
       Dup("b", 1, 13, 12, "$.a", 1, 7, 6) + "; " + Dup("a", 1, 20, 19, "$", 1, 2, 1)},
      {"a third occurrence names the first again", R"({"k":1,"k":2,"k":3})",
       Dup("k", 1, 8, 7, "$", 1, 2, 1) + "; " + Dup("k", 1, 14, 13, "$", 1, 2, 1)},
      {"key with a blank, then an array element", R"({"a b":[{"x":1,"x":2}]})",
       Dup("x", 1, 16, 15, "$[\"a b\"][0]", 1, 10, 9)},
      {"identifier key", R"({"_x1":{"x":1,"x":2}})", Dup("x", 1, 15, 14, "$._x1", 1, 9, 8)},
      {"key with a leading digit", R"({"1x":{"x":1,"x":2}})", Dup("x", 1, 14, 13, "$[\"1x\"]", 1, 8, 7)},
      {"empty key", R"({"":{"x":1,"x":2}})", Dup("x", 1, 12, 11, "$[\"\"]", 1, 6, 5)},
      {"hyphen in a key", R"({"a-b":{"x":1,"x":2}})", Dup("x", 1, 15, 14, "$[\"a-b\"]", 1, 9, 8)},
      {"top-level array", R"([{"a":1,"a":2}])", Dup("a", 1, 9, 8, "$[0]", 1, 3, 2)},
      {"escapes are resolved before comparing", R"({"a":1,"\u0061":2})", Dup("a", 1, 8, 7, "$", 1, 2, 1)},
      {"columns count bytes", "{\"\xc3\xa9\":1,\"\xc3\xa9\":2}", Dup("\xc3\xa9", 1, 9, 8, "$", 1, 2, 1)},
      {"control characters are escaped in paths and keys", "{\"a\\nb\":{\"\\t\":1,\"\\t\":2}}",
       "duplicate key \"\\t\" at line 1, column 17 (byte offset 16) in object $[\"a\\nb\"], first defined at line 1, "
       "column 10 (byte offset 9)"},
      {"quotes and backslashes in paths", R"({"q\"\\":{"x":1,"x":2}})",
       Dup("x", 1, 17, 16, "$[\"q\\\"\\\\\"]", 1, 11, 10)},
      {"path after closed siblings", R"({"a":{"x":[1,{}]},"b":[1,{"k":1,"k":2}],"c":{"k":1,"k":2}})",
       Dup("k", 1, 33, 32, "$.b[1]", 1, 27, 26) + "; " + Dup("k", 1, 52, 51, "$.c", 1, 46, 45)},
      {"deeper objects", R"({"a":{"a":{"k":1,"k":2}}})", Dup("k", 1, 18, 17, "$.a.a", 1, 12, 11)},
      {"letter case differs: no duplicate", R"({"a":1,"A":2})", "<ok>"},
      {"same key in sibling objects: no duplicate", R"([{"a":1},{"a":2}])", "<ok>"},
      {"trailing blanks and line ends", "{\"a\":1} \n\r\n\t ", "<ok>"},
      {"bare number is not checked", "42", "<ok>"},
      {"bare text is not checked", R"("x")", "<ok>"},
      {"empty document is not checked", "", "<ok>"},
      {"blank document is not checked", " \n ", "<ok>"},
      {"scalar with trailing content is left to the decoder", "1 2", "<ok>"},
      // Syntax problems are the ordinary decoder's errors, and win over duplicates.
      {"second object after the first", "{} {}",
       "invalid character '{' after top-level value at line 1, column 4 (byte offset 3)"},
      {"letter after the object", "{} x", "invalid character 'x' after top-level value at line 1, column 4 (byte offset 3)"},
      {"cut off with a duplicate", R"({"a":1,"a":2)", "unexpected end of JSON input at line 1, column 13 (byte offset 12)"},
      {"duplicate and a later syntax error", R"({"a":1,"a":2,})",
       "invalid character '}' looking for beginning of object key string at line 1, column 14 (byte offset 13)"},
      {"leading separator", ",{}", "invalid character ',' looking for beginning of value at line 1, column 1 (byte offset 0)"},
  };
  for (const Case& c : cases) {
    core::Error err = RejectDuplicateKeys(c.doc);
    EXPECT_EQ(Text(err), c.want) << c.name;
    // The expected kind follows from the expected text, so each row also proves that neither a
    // syntax error nor a success counts as a duplicate-key error.
    bool duplicate = c.want.rfind("duplicate key", 0) == 0;
    EXPECT_EQ(core::Is(err, ErrDuplicateKey()), duplicate) << c.name;
  }
}

// The kind has to hold for each entry as well as for the combined error, so that a caller who
// unwraps the list can still test the parts one by one.
TEST(RejectDuplicateKeysTest, SeveralDuplicatesUnwrapIntoEntriesOfTheKind) {
  const std::string doc = R"({"a":{"b":1,"b":2},"a":3})";
  auto found = FindDuplicateKeys(doc);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->Dups.size(), 2u);
  EXPECT_EQ(found->Dups[0].Path, "$.a");
  EXPECT_EQ(found->Dups[1].Path, "$");
  std::vector<core::Error> parts = found->Unwrap();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].message(), found->Dups[0].Error());
  EXPECT_EQ(parts[1].message(), found->Dups[1].Error());
  for (const auto& part : parts) EXPECT_TRUE(core::Is(part, ErrDuplicateKey()));
  // The error form and the value form must give the same joined text, since callers may use
  // either.
  EXPECT_EQ(Text(RejectDuplicateKeys(doc)), found->Error());
  EXPECT_EQ(ErrDuplicateKey().message(), "duplicate JSON object key");
}

// Repeats deep inside long member paths would otherwise cost memory quadratic in the document.
TEST(RejectDuplicateKeysTest, KeepsMemberPathsWithinABudget) {
  // A hundred nested objects with keys of 1000 letters give the innermost object a path of 1 + 100
  // * 1001 = 100101 bytes. The document itself is only about 100 KB, but 20 repeats that each kept
  // this path would take about 2 MB.
  const std::string key(1000, 'k');
  std::string doc;
  for (int i = 0; i < 100; ++i) doc += "{\"" + key + "\":";
  doc += "{";
  // The key "d" is written 21 times. The first is the definition, which leaves 20 repeats.
  for (int i = 0; i < 21; ++i) doc += std::string(i ? "," : "") + "\"d\":" + std::to_string(i);
  doc += "}";
  for (int i = 0; i < 100; ++i) doc += "}";
  auto found = FindDuplicateKeys(doc);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // How many entries the budget admits is left open. What must hold is that none is lost: those
  // kept and those omitted add up to the 20 repeats.
  EXPECT_EQ(found->Dups.size() + static_cast<size_t>(found->Omitted), 20u);
  EXPECT_GT(found->Omitted, 0);
  // The budget must leave room for more than one entry even with paths this long.
  EXPECT_GT(found->Dups.size(), 1u);
  std::string text = Text(RejectDuplicateKeys(doc));
  EXPECT_NE(text.find("; and " + std::to_string(found->Omitted) + " more duplicate keys"), std::string::npos);
  EXPECT_TRUE(core::Is(RejectDuplicateKeys(doc), ErrDuplicateKey()));
}

// Fixes the text and the position of each kind of syntax error, first for the decoder and then,
// where it applies, for the duplicate check.
TEST(ParseTest, SyntaxErrorTexts) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The position is that of the byte that cannot continue the document, or the document's length
  // when input ends too early: "[" fails at byte 1. A lone surrogate is reported at its backslash,
  // a malformed UTF-8 sequence at its first byte, and an out-of-range number at its start. "[01]"
  // complains about the 1 because a leading 0 is already a complete number. The row with a zero
  // byte passes its length, as the string would otherwise end at that byte.
  const Case cases[] = {
      {"", "unexpected end of JSON input at line 1, column 1 (byte offset 0)"},
      {"  ", "unexpected end of JSON input at line 1, column 3 (byte offset 2)"},
      {"[", "unexpected end of JSON input at line 1, column 2 (byte offset 1)"},
      {R"({"a" 1})", "invalid character '1' after object key at line 1, column 6 (byte offset 5)"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at line 1, column 8 (byte offset 7)"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4 (byte offset 3)"},
      {"[1}", "invalid character '}' after array element at line 1, column 3 (byte offset 2)"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1, column 4 (byte offset 3)"},
      {"{,}", "invalid character ',' looking for beginning of object key string at line 1, column 2 (byte offset 1)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1, column 2 (byte offset 1)"},
      {R"(["a\qb"])", "invalid character 'q' in string escape code at line 1, column 5 (byte offset 4)"},
      {R"(["\u12x4"])", "invalid character 'x' in \\u hexadecimal character escape at line 1, column 7 (byte offset 6)"},
      {"[\"a\tb\"]", "invalid character '\\t' in string literal at line 1, column 4 (byte offset 3)"},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal at line 1, column 4 (byte offset 3)"},
      {"[\"ab", "unexpected end of JSON input at line 1, column 5 (byte offset 4)"},
      {"[-x]", "invalid character 'x' in numeric literal at line 1, column 3 (byte offset 2)"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal at line 1, column 4 (byte offset 3)"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal at line 1, column 4 (byte offset 3)"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal at line 1, column 5 (byte offset 4)"},
      {"[01]", "invalid character '1' after array element at line 1, column 3 (byte offset 2)"},
      {"[+1]", "invalid character '+' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"[.5]", "invalid character '.' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e') at line 1, column 5 (byte offset 4)"},
      {"[nul", "unexpected end of JSON input at line 1, column 5 (byte offset 4)"},
      {"[True]", "invalid character 'T' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"['a']", "invalid character '\\'' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {R"({"a":1}})", "invalid character '}' after top-level value at line 1, column 8 (byte offset 7)"},
      {"1 2", "invalid character '2' after top-level value at line 1, column 3 (byte offset 2)"},
      {"{\n  \"a\": x\n}", "invalid character 'x' looking for beginning of value at line 2, column 8 (byte offset 9)"},
      {std::string("[\0]", 3), "invalid character '\\x00' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"// note\n{}", "invalid character '/' looking for beginning of value at line 1, column 1 (byte offset 0)"},
      // UTF-8: text must be well-formed; outside texts a character is named, a stray byte shown in hex.
      {"[\"\xff\"]", "invalid UTF-8 byte 0xff in string literal at line 1, column 3 (byte offset 2)"},
      {"[\"ok\xc0\xaf\"]", "invalid UTF-8 byte 0xc0 in string literal at line 1, column 5 (byte offset 4)"},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 byte 0xed in string literal at line 1, column 3 (byte offset 2)"},
      {"[\"\xf4\x90\x80\x80\"]", "invalid UTF-8 byte 0xf4 in string literal at line 1, column 3 (byte offset 2)"},
      {"[\"\xe2\x82\"]", "invalid UTF-8 byte 0xe2 in string literal at line 1, column 3 (byte offset 2)"},
      {"{\"\x80\":1}", "invalid UTF-8 byte 0x80 in string literal at line 1, column 3 (byte offset 2)"},
      {R"(["\ud800"])", "lone UTF-16 surrogate \\ud800 in string literal at line 1, column 3 (byte offset 2)"},
      {R"(["\udc00x"])", "lone UTF-16 surrogate \\udc00 in string literal at line 1, column 3 (byte offset 2)"},
      {R"(["\ud800\u0041"])", "lone UTF-16 surrogate \\ud800 in string literal at line 1, column 3 (byte offset 2)"},
      {"[\xff]", "invalid UTF-8 byte 0xff looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"[\xc3\xa9]", "invalid character '\xc3\xa9' looking for beginning of value at line 1, column 2 (byte offset 1)"},
      {"\xef\xbb\xbf{}", "invalid character '\\ufeff' looking for beginning of value at line 1, column 1 (byte offset 0)"},
      {"[1e400]", "number 1e400 is out of range at line 1, column 2 (byte offset 1)"},
      {"[-1e400]", "number -1e400 is out of range at line 1, column 2 (byte offset 1)"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.doc);
    EXPECT_EQ(parsed.ok() ? std::string("<ok>") : parsed.error().message(), c.want) << c.doc;
    // The strict check reports the same syntax errors for documents it walks.
    size_t first = c.doc.find_first_not_of(" \t\r\n,:");
    // The duplicate check walks a document whose first byte other than white space, commas and
    // colons opens an object or array. The npos test comes first because the empty and blank rows
    // have no such byte to index.
    bool walked = first != std::string::npos && (c.doc[first] == '{' || c.doc[first] == '[');
    // An out-of-range number is valid JSON that only the decoder converts, so the duplicate check
    // has nothing to report for those rows.
    if (walked && c.want.rfind("number", 0) != 0) {
      EXPECT_EQ(Text(RejectDuplicateKeys(c.doc)), c.want) << c.doc;
    }
  }
}

// The limit is inclusive: exactly kMaxDepth open brackets pass in both readers, and one more is
// refused at the bracket that exceeds it.
TEST(ParseTest, NestingIsBounded) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
  EXPECT_EQ(Text(RejectDuplicateKeys(ok)), "<ok>");

  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string want =
      "exceeded max depth of 1000 nested arrays and objects at line 1, column 1001 (byte offset 1000)";
  EXPECT_EQ(Parse(deep).error().message(), want);
  EXPECT_EQ(Text(RejectDuplicateKeys(deep)), want);

  // The loop runs kMaxDepth + 1 times and each round adds 5 bytes, so the brace that goes too deep
  // is at byte 1000 * 5 = 5000. Nothing is closed, so the depth error must also come before the
  // one for the missing end.
  std::string objects;
  for (size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(Text(RejectDuplicateKeys(objects)),
            "exceeded max depth of 1000 nested arrays and objects at line 1, column 5001 (byte offset 5000)");

  // Far deeper than any stack would survive if anything recursed.
  std::string hostile(1 << 20, '[');
  EXPECT_FALSE(Parse(hostile).ok());
  EXPECT_FALSE(RejectDuplicateKeys(hostile).ok());
}

// The keys are deliberately not in alphabetical order, so a container that sorts them would fail.
TEST(ParseTest, ValuesKeepOrderAndTypes) {
  auto parsed = Parse(R"({"z":1,"a":[true,false,null,"t\u00e9\ud83d\ude00"],"m":{"b":-2,"a":2.5},"z2":{}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Json& v = *parsed;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "z2"}));
  EXPECT_EQ(v["a"][3].get<std::string>(), "t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v["a"][2].is_null());
  EXPECT_EQ(v["m"]["b"].get<int64_t>(), -2);
  EXPECT_DOUBLE_EQ(v["m"]["a"].get<double>(), 2.5);
  EXPECT_TRUE(v["z2"].is_object());
}

// Takes the integer ranges at their edges: 2^64 - 1 is still unsigned and 2^64 becomes a double;
// -2^63 is still signed and one less becomes a double.
TEST(ParseTest, Numbers) {
  auto v = Parse("[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0,1e-400,1E2]");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)[1].is_number_float());
  EXPECT_TRUE((*v)[2].is_number_integer());
  EXPECT_EQ((*v)[2].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[3].is_number_float());
  // Only the value of -0 is fixed here, since get converts from whichever number type was stored.
  EXPECT_EQ((*v)[4].get<int64_t>(), 0);
  // A number too small for a double becomes zero and is accepted, unlike 1e400, which is refused
  // as out of range.
  EXPECT_DOUBLE_EQ((*v)[5].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ((*v)[6].get<double>(), 100.0);
}

// Parse alone accepts repeats. The result keeps "a" ahead of "b" but with the later value 3.
TEST(ParseTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"a":3,"b":2})");
}

// One target goes through all the calls, so its content after each group shows whether a failed
// call touched it.
TEST(UnmarshalTest, RefusesBeforeDecodingAndLeavesTargetAlone) {
  Json target = {{"keep", true}};
  core::Error err = Unmarshal(R"({"a":1,"a":2})", target);
  EXPECT_TRUE(core::Is(err, ErrDuplicateKey()));
  EXPECT_EQ(target.dump(), R"({"keep":true})");

  EXPECT_EQ(Text(Unmarshal("{} x", target)), "invalid character 'x' after top-level value at line 1, column 4 (byte offset 3)");
  // An empty document passes the duplicate check unexamined, so this error comes from the decoding
  // step.
  EXPECT_EQ(Text(Unmarshal("", target)), "unexpected end of JSON input at line 1, column 1 (byte offset 0)");
  EXPECT_EQ(target.dump(), R"({"keep":true})");

  // A success replaces the target as a whole: the earlier member "keep" is gone, and the scalar
  // below then replaces the object.
  ASSERT_FALSE(Unmarshal(R"({"a":1,"A":2})", target));
  EXPECT_EQ(target.dump(), R"({"a":1,"A":2})");
  ASSERT_FALSE(Unmarshal("42", target));
  EXPECT_EQ(target.get<int>(), 42);
}

// Only ASCII identifiers take the dot form. A key with an accented letter is quoted but stays
// readable, while control and invisible characters are escaped. The literal below is split before
// "b" because a hexadecimal escape would otherwise take in that letter as another digit.
TEST(MemberPathTest, Forms) {
  EXPECT_EQ(MemberPath("$", "node_id"), "$.node_id");
  EXPECT_EQ(MemberPath("$", "A9_"), "$.A9_");
  EXPECT_EQ(MemberPath("$", "9a"), "$[\"9a\"]");
  EXPECT_EQ(MemberPath("$", "\xc3\xa9"), "$[\"\xc3\xa9\"]");
  EXPECT_EQ(MemberPath("$", std::string("\x01", 1)), "$[\"\\x01\"]");
  // A character that would reorder or hide what an operator reads is escaped, not printed.
  EXPECT_EQ(MemberPath("$", "a\xe2\x80\xae" "b"), "$[\"a\\u202eb\"]");
  EXPECT_EQ(MemberPath("$", "\xc2\xa0"), "$[\"\\u00a0\"]");
  EXPECT_EQ(ElementPath("$.a", 12), "$.a[12]");
}

// Commas and colons yield no tokens of their own, and a string's range includes its quotes: "a"
// with quotes spans bytes 2 to 5. With single_value false, the 7 after the closed object is read
// as a further value.
TEST(TokenReaderTest, StreamOfValuesAndOffsets) {
  TokenReader reader(R"( {"a" : [1, "x"]} 7 )", /*single_value=*/false);
  std::vector<std::string> seen;
  for (;;) {
    auto tok = reader.Next();
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    if (tok->kind == TokenKind::kEnd) break;
    // Offset() is read straight after Next(), when it stands just past the token, and so gives the
    // token's end.
    seen.push_back(TokenString(*tok) + "@" + std::to_string(tok->start) + "-" + std::to_string(reader.Offset()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{@1-2", "a@2-5", "[@8-9", "1@9-10", "x@12-15", "]@15-16", "}@16-17",
                                             "7@18-19"}));
}

TEST(LineColumnTest, ClampsAndCountsBytes) {
  const std::string doc = "ab\ncd\r\nef";
  const LineIndex index(doc);
  const int64_t offsets[] = {-5, 0, 1, 2, 3, 5, 6, 7, 9, 100};
  const LineColumn want[] = {{1, 1}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 3}, {2, 4}, {3, 1}, {3, 3}, {3, 3}};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    LineColumn a = LineColumnAt(doc, offsets[i]);
    LineColumn b = index.At(offsets[i]);
    EXPECT_EQ(a.line, want[i].line) << offsets[i];
    EXPECT_EQ(a.column, want[i].column) << offsets[i];
    EXPECT_EQ(b.line, want[i].line) << offsets[i];
    EXPECT_EQ(b.column, want[i].column) << offsets[i];
  }
}

}  // namespace
}  // namespace varnel::jsonstrict
