/*
 * Checks how configuration records are read from and written to JSON through a table of keys and
 * member pointers, and how the file helpers beside it warn, save and report errors. The schema
 * tests share one record type and one schema; several go through a helper that parses strictly
 * first and then fills the record, so an error can come from either stage. DecodeOwn is a second
 * way in with looser rules and has its own test. The file tests use real files in temporary
 * directories. Message text is compared closely, so rewording an error in the library fails here.
 */
#include "internal/commonconfig/configfile.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::commonconfig {
namespace {

using namespace std::chrono_literals;

// One member of every kind the configuration files use.
struct Sample {
  std::string Text;
  bool Flag = false;
  // Optional members can tell unset from false or zero, which a plain member cannot: null clears
  // them, and a false that was set is still encoded.
  std::optional<bool> Maybe;
  uint64_t Count = 0;
  int64_t Signed = 0;
  std::optional<int64_t> MaybeSigned;
  // Appears in JSON as a bare count of nanoseconds, so 45s is written as 45000000000 and a string
  // such as "1s" is refused.
  std::chrono::nanoseconds Span{0};
};

// The order of the entries is part of what is tested: Keys() and the encoded text both follow it.
// The schema is built on the first call and shared by reference afterwards.
const Schema<Sample>& SampleSchema() {
  static const Schema<Sample> schema{
      {"text", &Sample::Text},   {"flag", &Sample::Flag},     {"maybe", &Sample::Maybe},
      {"count", &Sample::Count}, {"signed", &Sample::Signed}, {"maybe_signed", &Sample::MaybeSigned},
      {"span", &Sample::Span},
  };
  return schema;
}

// A parse error returns before s is touched. Otherwise the schema fills s in place, so what s held
// beforehand shows through wherever the document has no say.
core::Error Decode(const std::string& doc, Sample& s) {
  auto parsed = StrictParse(doc);
  if (!parsed.ok()) return parsed.error();
  return SampleSchema().Decode(*parsed, s);
}

TEST(SchemaTest, OwnContentsDecodeLenientlyWithoutDefaults) {
  // Exact key first, then other letter case; the last occurrence in the document wins, unknown
  // keys are ignored, and the strict reader's duplicate refusal does not apply.
  auto own = DecodeOwn<Sample>(R"({"TEXT": "a", "count": 1, "count": 2, "Flag": true, "other": 1, "text": "b"})",
                               SampleSchema());
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(own->Text, "b");
  EXPECT_EQ(own->Count, 2u);
  // The document spells this key only as "Flag", so true here proves the fallback to another
  // letter case.
  EXPECT_TRUE(own->Flag);
  EXPECT_EQ(SampleSchema().Keys(),
            (std::vector<std::string>{"text", "flag", "maybe", "count", "signed", "maybe_signed", "span"}));
  EXPECT_TRUE(core::StartsWith(DecodeOwn<Sample>("{", SampleSchema()).error().message(), "json: "));
  // The leniency is about keys, not values: a string for an unsigned number is still an error.
  EXPECT_TRUE(DecodeOwn<Sample>(R"({"count": "x"})", SampleSchema()).error());
}

TEST(SchemaTest, FullRecordRoundTripsInFieldOrder) {
  // 18446744073709551615 is 2^64 - 1, the largest uint64; passing it through a double would change
  // it. Maybe is set to false, not unset, so it has to appear in the text.
  Sample s{"a\"b", true, false, 18446744073709551615u, -5, -7, 45s};
  std::string text = Marshal(SampleSchema().Encode(s));
  EXPECT_EQ(text,
            "{\n  \"text\": \"a\\\"b\",\n  \"flag\": true,\n  \"maybe\": false,\n  \"count\": 18446744073709551615,\n"
            "  \"signed\": -5,\n  \"maybe_signed\": -7,\n  \"span\": 45000000000\n}");
  Sample back;
  ASSERT_FALSE(Decode(text, back));
  EXPECT_EQ(back.Text, s.Text);
  EXPECT_EQ(back.Flag, s.Flag);
  EXPECT_EQ(back.Maybe, s.Maybe);
  EXPECT_EQ(back.Count, s.Count);
  EXPECT_EQ(back.Signed, s.Signed);
  EXPECT_EQ(back.MaybeSigned, s.MaybeSigned);
  EXPECT_EQ(back.Span, s.Span);
}

// Plain members at their zero value and unset optional ones are both left out, so a default record
// has no key to write.
TEST(SchemaTest, EmptyRecordIsTwoBraces) { EXPECT_EQ(Marshal(SampleSchema().Encode(Sample{})), "{}"); }

TEST(SchemaTest, AbsentKeysAndNullKeepPlainMembersAndNullUnsetsOptionalOnes) {
  Sample s{"keep", true, true, 3, 4, 5, 6ns};
  // Of the null keys, text and flag are plain and keep their values, while maybe and maybe_signed
  // are optional and lose theirs. The keys count and span are absent, and the unknown key is
  // skipped together with its array.
  ASSERT_FALSE(Decode("{\"text\": null, \"flag\": null, \"maybe\": null, \"maybe_signed\": null, \"other\": [1]}", s));
  EXPECT_EQ(s.Text, "keep");
  EXPECT_TRUE(s.Flag);
  EXPECT_FALSE(s.Maybe.has_value());
  EXPECT_EQ(s.Count, 3u);
  EXPECT_FALSE(s.MaybeSigned.has_value());
  EXPECT_EQ(s.Span, 6ns);
  // A document that is null as a whole succeeds and changes nothing, like null for a plain member.
  ASSERT_FALSE(Decode("null", s));
  EXPECT_EQ(s.Text, "keep");
}

TEST(SchemaTest, WrongTypesAreRefusedAndLeaveTheRecordUntouched) {
  // Messages quote a refused number but give only the kind of a string or array, and an optional
  // member is reported by its inner type, as maybe is by bool. 9223372036854775808 is 2^63, one
  // more than an int64 can hold.
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"text": 1})", "json: cannot unmarshal number 1 into field text of type string"},
      {R"({"flag": "true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"count": -1})", "json: cannot unmarshal number -1 into field count of type uint64"},
      {R"({"count": 1.5})", "json: cannot unmarshal number 1.5 into field count of type uint64"},
      {R"({"signed": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field signed of type int64"},
      {R"({"span": "1s"})", "json: cannot unmarshal string into field span of type time span in nanoseconds"},
      {R"({"maybe": 0})", "json: cannot unmarshal number 0 into field maybe of type bool"},
      {R"([])", "json: cannot unmarshal array into a configuration record"},
      {R"("x")", "json: cannot unmarshal string into a configuration record"},
  };
  for (const Case& c : cases) {
    Sample s{"before"};
    core::Error err = Decode(c.doc, s);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.message(), c.error) << c.doc;
    EXPECT_EQ(s.Text, "before") << c.doc;
  }
}

TEST(ParseIntoTest, FailuresNameThePackageAndThePath) {
  Sample s{"before"};
  // The first object is valid by itself; the second value after it makes the whole document fail,
  // and "a" must not reach the record.
  core::Error err = ParseInto("samplepkg", "/x/s.json", "{\"text\": \"a\"} {}", SampleSchema(), s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "samplepkg: parsing /x/s.json: ")) << err.message();
  EXPECT_EQ(s.Text, "before");
  // Empty content is a parse error as well, not a record without keys.
  err = ParseInto("samplepkg", "/x/s.json", "", SampleSchema(), s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "samplepkg: parsing /x/s.json: ")) << err.message();
}

TEST(CheckSingleLineTest, LineFeedAndCarriageReturnAreRefused) {
  EXPECT_FALSE(CheckSingleLine("pkg", "k", ""));
  // Other white space passes, a tab included; only the two line-break characters count.
  EXPECT_FALSE(CheckSingleLine("pkg", "k", "a b\t"));
  // The break is found at the end, at the start and between multi-byte characters.
  for (const char* v : {"a\n", "\rb", "é\nü"}) {
    core::Error err = CheckSingleLine("pkg", "k", v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "pkg: invalid k: must not contain newlines");
  }
}

TEST(WarnIfExposedTest, WarnsOnlyWhenGroupOrOthersHaveAnyBit) {
  std::string dir = core::testutil::TempDir("configfile");
  std::string path = dir + "/f.json";
  // The warning rows each set a single bit for group or others, execute alone included, so a check
  // of the read bits only would miss 0610 and 0601.
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0610, true}, {0601, true}};
  for (const Case& c : cases) {
    // After the 0400 row a user other than root cannot reopen the file for writing, but its
    // content is already right and the owner may still change its mode.
    testing::WriteFile(path, "{}", c.mode);
    ::testing::internal::CaptureStderr();
    WarnIfExposed(path, "secret_key");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        out, c.warns ? "varnel: " + path + " is readable by group/other but contains secret_key - recommend chmod 600\n"
                     : "")
        << std::oct << c.mode;
  }
  ::testing::internal::CaptureStderr();
  // A file that does not exist exposes nothing and must stay silent.
  WarnIfExposed(dir + "/missing.json", "secret_key");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(WriteAtomicTest, ReplacesWithMode0600AndCleansUpOnFailure) {
  std::string dir = core::testutil::TempDir("configfile");
  std::string path = dir + "/f.json";
  testing::WriteFile(path, "old", 0644);
  ASSERT_FALSE(WriteAtomic("pkg", path, "new"));
  EXPECT_EQ(testing::ReadAll(path), "new");
  // The old file had 0644, so the mode comes from the save and not from the file it replaces.
  EXPECT_EQ(testing::Mode(path), 0600u);
  {
    // "too long" has 8 bytes, so a limit of 2 stops the save part-way. The inner block lifts the
    // limit again before the checks below.
    testing::FileSizeLimit limit(2);
    core::Error err = WriteAtomic("pkg", path, "too long");
    ASSERT_TRUE(err);
    // The middle of the temporary name varies from run to run, so only the start and the end of
    // the message can be compared.
    EXPECT_TRUE(core::StartsWith(err.message(), "pkg: writing temp file: write " + dir + "/.pkg-")) << err.message();
    EXPECT_TRUE(core::EndsWith(err.message(), ".tmp: file too large")) << err.message();
  }
  EXPECT_EQ(testing::ReadAll(path), "new");
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"f.json"});
}

TEST(BesideTest, JoinsWithTheDirectoryOfThePath) {
  // The three cases are a normal directory, a path without a slash, which gains no "./", and a
  // file in the root, which gains no second slash.
  EXPECT_EQ(Beside("/usr/local/etc/varnel/tallyd.json", "common.json"), "/usr/local/etc/varnel/common.json");
  EXPECT_EQ(Beside("tallyd.json", "common.json"), "common.json");
  EXPECT_EQ(Beside("/tallyd.json", "common.json"), "/common.json");
}

}  // namespace
}  // namespace varnel::commonconfig
