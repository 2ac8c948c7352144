/*
 * Checks the JSON writers, the reader and the document model, first against fixed tables and then
 * against each other. The tables pin exact text, bytes, kinds and error offsets; seeded random
 * documents and doubles are then written, parsed and compared with what went in. Strings are
 * treated as raw bytes, so invalid UTF-8 and lone surrogates have escape forms on which reader and
 * writer must agree. The document round trips rest on Json equality, whose own rules the model
 * tests near the end pin down; where equality is too lenient, as with the sign of zero, a test
 * compares signs or bits as well.
 */
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace agent {
namespace {

using ::testing::HasSubstr;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Inserts through set() in the order given, so tests can fix the member order, which both the
// written text and equality depend on. The list is taken by value so that its strings and values
// can be moved out.
Json object_of(std::vector<std::pair<std::string, Json>> members) {
  JsonObject object;
  for (auto& [key, value] : members) object.set(std::move(key), std::move(value));
  return Json(std::move(object));
}

// append_json_string adds to whatever the buffer holds, so an empty one yields just the quoted
// literal, quotes included.
std::string escaped(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writers

struct StringCase {
  // What a Json string holds in memory. The writer tests go from here to json;
  // ReadsEscapesAndBytes uses the same struct in the other direction.
  std::string bytes;
  std::string json;
};

TEST(JsonWriter, EscapesStringsToAsciiWithLowerHex) {
  const std::vector<StringCase> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a/b", R"("a/b")"},  // "/" stays as it is
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x8e\xb5 x", R"("\ud83c\udfb5 x")"},  // beyond U+FFFF: surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},      // U+10FFFF
      {"\xd0\x96\xd0\xb8", R"("\u0416\u0438")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.bytes), c.json) << c.json;
}

TEST(JsonWriter, WritesBytesOfInvalidUtf8AsLoneLowSurrogates) {
  // Literals such as "\xe2\x82" "A" are split because a hex escape takes in every hex digit that
  // follows it; joined, the A would become part of the escape.
  const std::vector<StringCase> cases = {
      {"\x80", R"("\udc80")"},
      {"a\xff" "b", R"("a\udcffb")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},                        // overlong "/"
      {"\xe0\x80\x80", R"("\udce0\udc80\udc80")"},              // overlong NUL
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},              // a surrogate encoded in UTF-8
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},    // above U+10FFFF
      {"\xf5\x80", R"("\udcf5\udc80")"},
      {"\xe2\x82" "A", R"("\udce2\udc82A")"},                   // cut short by another character
      {"x\xe2\x82", R"("x\udce2\udc82")"},                      // cut short by the end
      {"\xf0\x9f\x8e", R"("\udcf0\udc9f\udc8e")"},
      {"\xc3\xa9\xff\xc3\xa9", R"("\u00e9\udcff\u00e9")"},      // valid around invalid
      {"\xc3", R"("\udcc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.bytes), c.json) << c.json;
}

struct NumberCase {
  double value;
  std::string text;
};

TEST(JsonWriter, WritesDoublesInShortestRoundTripForm) {
  // Values from 0.0001 up to below 1e16 come out in plain notation, those outside with an exponent
  // of at least two digits: 1e15 is spelled out, 1e+16 is not. A whole number keeps its ".0",
  // without which the reader would return an integer kind. 9007199254740993 is 2^53 + 1, which no
  // double can hold, so the literal itself is already ...992.
  const std::vector<NumberCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {215.344, "215.344"},
      {1e-05, "1e-05"},
      {1e+16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The last argument says whether NaN and the infinities may be written. For finite values the
    // text must match that of the state writer.
    append_json_number(out, c.value, false);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(write_state_json(Json(c.value)), c.text);
  }
}

TEST(JsonWriter, WritesNonFiniteInStateFormOnly) {
  EXPECT_EQ(write_state_json(Json(JsonArray{NAN_VALUE, INF, -INF})),
            "[\n  NaN,\n  Infinity,\n  -Infinity\n]");
  for (const double bad : {NAN_VALUE, INF, -INF}) {
    // The bad number sits inside an object in an array in an object, after valid members, so the
    // refusal has to come from deep in the document and not just from a check of the top value.
    const Json doc = object_of({{"ok", 1}, {"deep", JsonArray{1, object_of({{"x", bad}})}}});
    EXPECT_THROW(write_compact_json(doc), JsonError);
    std::string out;
    EXPECT_THROW(append_json_number(out, bad, false), JsonError);
  }
}

TEST(JsonWriter, WritesIntegersExactly) {
  // The 64-bit limits lie far beyond 2^53, so a writer that went through double would change their
  // last digits. The booleans and null stand beside them to show that they keep their own spelling
  // and do not turn into 1 or 0.
  EXPECT_EQ(write_compact_json(Json(JsonArray{
                0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::uint64_t>::max(), true, false, nullptr})),
            "[0, -1, -9223372036854775808, 9223372036854775807, 18446744073709551615, true, false, null]");
}

TEST(JsonWriter, StateFormIndentsEveryLevel) {
  const Json doc = object_of({
      {"user_id", "test-user-001"},
      {"library_version", 1700000000},
      {"tracks", object_of({{"Artist/Album/01 - Caf\xc3\xa9.flac",
                              object_of({{"file_size", 123456}, {"mtime", 1700000001}, {"track_id", "0123456789abcdef"}})}})},
      {"empty_object", Json::object()},
      {"empty_array", Json::array()},
      {"list", JsonArray{1, JsonArray{2, Json::array()}, object_of({{"k", nullptr}})}},
  });
  // Two spaces per level, one member or element per line, no newline at the end. Empty containers
  // stay closed on one line, also when nested inside a list.
  EXPECT_EQ(write_state_json(doc),
            "{\n"
            "  \"user_id\": \"test-user-001\",\n"
            "  \"library_version\": 1700000000,\n"
            "  \"tracks\": {\n"
            "    \"Artist/Album/01 - Caf\\u00e9.flac\": {\n"
            "      \"file_size\": 123456,\n"
            "      \"mtime\": 1700000001,\n"
            "      \"track_id\": \"0123456789abcdef\"\n"
            "    }\n"
            "  },\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      2,\n"
            "      []\n"
            "    ],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_state_json(Json::object()), "{}");
  EXPECT_EQ(write_state_json(Json::array()), "[]");
  EXPECT_EQ(write_state_json(Json("x\xff")), "\"x\\udcff\"");
}

TEST(JsonWriter, CompactFormIsOneLine) {
  const Json body = object_of({
      {"user_id", "u\xc3\xa9"},
      {"library", JsonArray{object_of({{"title", "T"}, {"duration_sec", 215.344}, {"d", nullptr}}),
                            object_of({{"title", "\xf0\x9f\x8e\xb5"}, {"duration_sec", 0.0}})}},
      {"library_version", 1700000000},
      {"replace", true},
      {"e", Json::object()},
      {"a", Json::array()},
  });
  // The separators are ", " and ": ", each with a space, so the text is one line but not the
  // tightest JSON possible.
  EXPECT_EQ(write_compact_json(body),
            R"({"user_id": "u\u00e9", "library": [{"title": "T", "duration_sec": 215.344, "d": null}, )"
            R"({"title": "\ud83c\udfb5", "duration_sec": 0.0}], "library_version": 1700000000, )"
            R"("replace": true, "e": {}, "a": []})");
  // The appending form must leave what the buffer already holds untouched, so a caller can build a
  // larger text around the document.
  std::string streamed = "[";
  append_compact_json(streamed, body);
  EXPECT_EQ(streamed, "[" + write_compact_json(body));
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(JsonWriter, ShownFormIsTheCompactOneWithNonFiniteNumbersWritten) {
  // The input is already spelled the way the writer spells it, so plain text equality shows that
  // reading and writing both kept every value.
  const Json value = parse_json(R"({"a": [NaN, -Infinity, 1.5, "\u00e9"], "b": {}, "c": null})");
  EXPECT_EQ(write_shown_json(value), R"({"a": [NaN, -Infinity, 1.5, "\u00e9"], "b": {}, "c": null})");
  const Json finite = parse_json(R"([1, {"x": [true, "y"]}])");
  EXPECT_EQ(write_shown_json(finite), write_compact_json(finite));
}

TEST(JsonReader, ReadsScalars) {
  EXPECT_TRUE(parse_json("null").is_null());
  EXPECT_EQ(parse_json("true"), Json(true));
  EXPECT_EQ(parse_json(" \t\r\n false \n"), Json(false));
  // NaN never equals itself as a double, hence isnan here. Two Json values holding NaN do compare
  // equal, which the array check below relies on.
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_double()));
  EXPECT_EQ(parse_json("Infinity"), Json(INF));
  EXPECT_EQ(parse_json("-Infinity"), Json(-INF));
  EXPECT_EQ(parse_json("[NaN, -Infinity]"), Json(JsonArray{NAN_VALUE, -INF}));
}

struct ReadNumberCase {
  std::string text;
  Json value;
};

TEST(JsonReader, ReadsIntegersExactlyAndOthersAsDoubles) {
  // Integer text becomes Int if it fits in 64 signed bits, UInt from 2^63 to 2^64 - 1, and Double
  // beyond either end. A fraction or exponent makes it a Double even when the value is whole, as
  // with 1e2. "-0" is the integer 0 and loses its sign, while "-0.0" keeps it. Overflow gives an
  // infinity and underflow a zero, both with the sign of the text; neither is an error.
  const std::vector<ReadNumberCase> cases = {
      {"0", Json(0)},
      {"-0", Json(0)},
      {"42", Json(42)},
      {"9223372036854775807", Json(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Json(9223372036854775808ULL)},
      {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"100000000000000000000000", Json(1e23)},
      {"1.5", Json(1.5)},
      {"-0.0", Json(-0.0)},
      {"1e2", Json(100.0)},
      {"1E+2", Json(100.0)},
      {"2.5e-3", Json(0.0025)},
      {"5e-324", Json(5e-324)},
      {"1e400", Json(INF)},
      {"-1e400", Json(-INF)},
      {"123.456e99999999999999999999", Json(INF)},
      {"1e-400", Json(0.0)},
      {"-1e-400", Json(-0.0)},
      {"0.0000001e-999", Json(0.0)},
  };
  for (const auto& c : cases) {
    const Json value = parse_json(c.text);
    EXPECT_EQ(value, c.value) << c.text;
    // Equality treats 0.0 and -0.0 as the same, so a lost sign on "-0.0" or "-1e-400" would slip
    // past the check above.
    if (value.kind() == Json::Kind::Double) {
      EXPECT_EQ(std::signbit(value.as_double()), std::signbit(c.value.as_double())) << c.text;
    }
  }
  // The boundary between the two integer kinds: 2^63 is the first value that needs UInt, 2^63 - 1
  // the last that is Int.
  EXPECT_EQ(parse_json("9223372036854775808").kind(), Json::Kind::UInt);
  EXPECT_EQ(parse_json("9223372036854775807").kind(), Json::Kind::Int);
}

TEST(JsonReader, ReadsEscapesAndBytes) {
  const std::vector<StringCase> cases = {
      {"\"\\/\b\f\n\r\t", R"("\"\\\/\b\f\n\r\t")"},
      {"\xc3\xa9\xe2\x82\xac", R"("\u00e9\u20AC")"},
      {"\xf0\x9f\x8e\xb5", R"("\ud83c\udfb5")"},
      {"\xf4\x8f\xbf\xbf", R"("\uDBFF\uDFFF")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x80", R"("\udc80")"},
      {"x\xff" "y", R"("x\udcffy")"},
      {"\xc3\xa9 raw", "\"\xc3\xa9 raw\""},     // UTF-8 written raw
      {"\xff\xfe raw", "\"\xff\xfe raw\""},     // and bytes that are not UTF-8: taken as they are
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.json), Json(c.bytes)) << c.json;
}

struct ErrorCase {
  std::string text;
  // Counted from zero in bytes, as the error message must state it.
  std::size_t offset;
};

TEST(JsonReader, RejectsInvalidInputNamingTheOffset) {
  const std::vector<ErrorCase> cases = {
      {"", 0},
      {"   ", 3},
      {"nul", 0},
      {"tru", 0},
      {"+1", 0},
      {".5", 0},
      {"-", 1},
      {"-NaN", 1},
      {"1.", 2},
      {"1.e5", 2},
      {"1e", 2},
      {"1e+", 3},
      {"01", 1},
      {"1 x", 2},
      {"NaNx", 3},
      {"{} {}", 3},
      {"[", 1},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"[1]]", 3},
      {"{", 1},
      {"{1: 2}", 1},
      {"{\"a\" 1}", 5},
      {"{\"a\": 1,}", 8},
      {"{\"a\": 1]", 7},
      {"\"abc", 4},
      {"\"a\x01\"", 2},
      {"\"a\nb\"", 2},
      {"\"\\x\"", 1},
      {"\"\\u12\"", 1},
      {"\"\\u12g4\"", 1},
      {"\"\\ud800\\u00\"", 7},
      {"\"\\ud800\\uzzzz\"", 7},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& e) {
      // The colon closes the number, so an expected offset of 1 cannot be satisfied by a message
      // that says 12.
      EXPECT_THAT(e.what(), HasSubstr("at byte offset " + std::to_string(c.offset) + ":")) << c.text;
    }
  }
}

TEST(JsonReader, LimitsNestingDepthTo1000) {
  // Depth counts containers, not the scalar inside: nested(2) is "[[1]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  const Json deepest = parse_json(nested(1000));
  const Json copy = deepest;  // copying, comparing and writing are fine at this depth
  EXPECT_EQ(copy, deepest);
  EXPECT_EQ(write_compact_json(copy), nested(1000));
  EXPECT_EQ(parse_json(write_state_json(copy)), deepest);
  // 999 arrays around one object make exactly 1000 levels, so both container kinds draw on the
  // same limit and an empty innermost one counts too.
  EXPECT_EQ(parse_json(std::string(999, '[') + "{}" + std::string(999, ']')).kind(), Json::Kind::Array);

  // The 1001st bracket is the one refused, and counted from zero it stands at byte 1000.
  try {
    parse_json(nested(1001));
    ADD_FAILURE() << "accepted 1001 levels";
  } catch (const JsonError& e) {
    EXPECT_THAT(e.what(), HasSubstr("at byte offset 1000:"));
  }
  std::string objects;
  for (int i = 0; i < 1001; ++i) objects += "{\"a\": ";
  EXPECT_THROW(parse_json(objects + "1" + std::string(1001, '}')), JsonError);
  // Input made of nothing but opening brackets must still end in JsonError. A reader that went one
  // call deeper per bracket without a limit could run out of stack here.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonError);
}

TEST(JsonReader, LaterDuplicateKeyWinsAtFirstPosition) {
  const Json small = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(small, object_of({{"a", 3}, {"b", 2}}));

  // The same rule on a larger object: k3 and k19 come a second time, so the size stays 20, the new
  // values win, and both keys keep the positions of their first appearance.
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k3": "again", "k19": null})";
  const Json doc = parse_json(text);
  const JsonObject& big = doc.as_object();
  ASSERT_EQ(big.size(), 20u);
  EXPECT_EQ(*big.find("k3"), Json("again"));
  EXPECT_TRUE(big.find("k19")->is_null());
  EXPECT_EQ((big.begin() + 3)->first, "k3");
  EXPECT_EQ((big.end() - 1)->first, "k19");
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(JsonRoundTrip, KeysThatAreNotUtf8SurviveUnchanged) {
  // Keys need the same care as string values, since a file name may be any bytes. 0xe9 alone is
  // not UTF-8, \xc3\x28 is a lead byte without its continuation, and the key with a NUL gets an
  // explicit length of 8.
  const Json doc = object_of({
      {"tracks", object_of({
                     {"Latin1/caf\xe9.mp3", object_of({{"file_size", 1}})},
                     {"\xed\xa0\x80 encoded surrogate.flac", object_of({{"file_size", 2}})},
                     {"\xf0\x9f\x8e\xb5 ok/\xc3\x28.ogg", object_of({{"file_size", 3}})},
                     {std::string("nul\0byte", 8), object_of({{"file_size", 4}})},
                 })},
  });
  const std::string text = write_state_json(doc);
  const Json back = parse_json(text);
  EXPECT_EQ(back, doc);
  // Writing the parsed copy must give the same text again, so loading and saving a state does not
  // alter it.
  EXPECT_EQ(write_state_json(back), text);
  ASSERT_NE(back.find("tracks")->find("Latin1/caf\xe9.mp3"), nullptr);
}

// JSON allows a surrogate escape without its partner, and a state file written elsewhere may
// hold one anywhere. Each is read and written back as the same escape, in lower-case hex,
// while a name whose raw bytes spell an encoded surrogate keeps its escapes byte by byte.
TEST(JsonRoundTrip, LoneSurrogateEscapesAreWrittenBackAsRead) {
  struct Case {
    std::string in;   // a JSON string
    std::string out;  // as both writers give it back
  };
  const std::vector<Case> cases = {
      {R"("\ud83d")", R"("\ud83d")"},
      {R"("\udc41")", R"("\udc41")"},
      {R"("\uD83D x \uDC41")", R"("\ud83d x \udc41")"},
      {R"("a\ud800b")", R"("a\ud800b")"},
      {R"("\ud800\ud800")", R"("\ud800\ud800")"},              // two high ones, no pair
      {R"("\udfff\ud800")", R"("\udfff\ud800")"},              // low before high: no pair either
      {R"("\ud83d\u0041")", R"("\ud83dA")"},
      {R"("\udc00\udc7f\udd00\udfff")", R"("\udc00\udc7f\udd00\udfff")"},
      {R"("\ud83d\udc41")", R"("\ud83d\udc41")"},              // a pair stays one character
      {R"("\ud83d\ud83c\udfb5")", R"("\ud83d\ud83c\udfb5")"},  // lone, then a pair
      {R"("\u0000\ud83d\u0000")", R"("\u0000\ud83d\u0000")"},
      {R"("\udbff\u00e9\udc80")", R"("\udbff\u00e9\udc80")"},
      {R"("\udced\udca0\udcbd")", R"("\udced\udca0\udcbd")"},  // three bytes, not a surrogate
      {R"("\udced\udcbf\udcbf.flac")", R"("\udced\udcbf\udcbf.flac")"},
  };
  for (const Case& c : cases) {
    const Json value = parse_json(c.in);
    EXPECT_EQ(write_state_json(value), c.out) << c.in;
    EXPECT_EQ(write_compact_json(value), c.out) << c.in;
    EXPECT_EQ(parse_json(c.out), value) << c.in;
    // Used both as a key and as a value, because the two must pass through the writer and the
    // reader in the same way.
    const Json doc = object_of({{"tracks", object_of({{value.as_string(), object_of({{"x", value}})}})}});
    EXPECT_EQ(parse_json(write_state_json(doc)), doc) << c.in;
  }
  // A lone high surrogate put together in code right before what is written as a low one
  // would read back as a pair; it is written as its bytes instead.
  for (const std::string& held : {std::string("\0\xed\xa0\xbd\x80", 5),
                                  std::string("\0\xed\xa0\xbd\0\xed\xb1\x81", 8)}) {
    EXPECT_EQ(parse_json(write_state_json(Json(held))), Json(held));
  }
  // A NUL before the UTF-8 bytes of a surrogate that stands for a byte (DC80 to DCFF) is never
  // what the reader makes of an escape (those escapes are the bytes themselves): it is written
  // as the NUL and the bytes, not as a surrogate escape that would read back as one byte.
  struct Held {
    std::string bytes;
    const char* written;
  };
  const Held byte_surrogates[] = {
      {std::string("\0\xed\xb2\x80", 4), R"("\u0000\udced\udcb2\udc80")"},
      {std::string("\0\xed\xb3\xbf", 4), R"("\u0000\udced\udcb3\udcbf")"},
      {std::string("\xe2\xe2\0\xed\xb3\xa2\xe2\xe2\0\xed\xa2\xe2\xe2\xb1", 14),  // found by json_fuzz
       R"("\udce2\udce2\u0000\udced\udcb3\udca2\udce2\udce2\u0000\udced\udca2\udce2\udce2\udcb1")"},
      {std::string("\0\xed\xb2\x7f", 4), R"("\u0000\udced\udcb2\u007f")"},  // not a sequence at all
      {std::string("\0\xed\xb1\xbf", 4), R"("\udc7f")"},  // below DC80: a lone surrogate
      {std::string("\0\xed\xb4\x80", 4), R"("\udd00")"},  // above DCFF: a lone surrogate
  };
  for (const Held& h : byte_surrogates) {
    // The exact text is checked as well as the round trip, since a writer could choose another
    // spelling that still reads back equal.
    EXPECT_EQ(write_state_json(Json(h.bytes)), h.written);
    EXPECT_EQ(parse_json(write_state_json(Json(h.bytes))), Json(h.bytes)) << h.written;
  }
  // Held apart from the bytes of a file name that spell the same surrogate in UTF-8.
  EXPECT_NE(parse_json(R"("\ud83d")"), Json("\xed\xa0\xbd"));
  EXPECT_EQ(parse_json(R"("\udced\udca0\udcbd")"), Json("\xed\xa0\xbd"));
  EXPECT_EQ(write_state_json(Json("\xed\xa0\xbd/\xed\xb1\x81.mp3")),
            R"("\udced\udca0\udcbd/\udced\udcb1\udc81.mp3")");
}

bool is_ascii_text(const std::string& text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as positive ones above 0x7e. The newline is let through because the state form breaks
    // lines.
    if ((c < 0x20 || c > 0x7e) && c != '\n') return false;
  }
  return true;
}

// Generates documents from one seeded engine, so a failure can be reproduced. Every draw advances
// that engine: adding, removing or reordering draws changes all documents that follow.
class RandomDocuments {
 public:
  explicit RandomDocuments(unsigned seed) : random_(seed) {}

  Json value(int depth, bool finite_only) {
    // Depth 0 picks 6 or 7, so the top is an array or an object. Depths 1 to 3 may pick any kind,
    // and deeper levels pick 0 to 5, which are scalars; this ends the recursion at depth 4.
    const int kind = depth == 0 ? 6 + pick(2) : pick(depth > 3 ? 6 : 8);  // a container on top
    switch (kind) {
      case 0: return Json();
      case 1: return Json(pick(2) == 0);
      case 2: return Json(static_cast<long long>(random_()));
      // Setting the top bit puts the value at 2^63 or above, the range in which an unsigned number
      // is kept as UInt.
      case 3: return Json(static_cast<unsigned long long>(random_()) | (1ULL << 63));
      case 4: return Json(a_double(finite_only));
      case 5: return Json(bytes());
      case 6: {
        JsonArray items;
        for (int n = pick(5); n > 0; --n) items.push_back(value(depth + 1, finite_only));
        return Json(std::move(items));
      }
      default: {
        JsonObject object;
        // Random keys can repeat, the empty one especially, and set() then replaces the earlier
        // value. The object may therefore end up with fewer members than were drawn.
        for (int n = pick(12); n > 0; --n) object.set(bytes(), value(depth + 1, finite_only));
        return Json(std::move(object));
      }
    }
  }

 private:
  // Returns 0 to n - 1, so n must be positive. The slight bias of the remainder does not matter
  // for choosing test data.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  // Random bit patterns reach subnormals, huge exponents, infinities and NaNs, which a uniform
  // draw from a range would hardly produce. With finite_only set, it draws again until the value
  // is finite.
  double a_double(bool finite_only) {
    double d;
    do {
      const std::uint64_t bits = random_();
      std::memcpy(&d, &bits, sizeof d);
    } while (finite_only && !std::isfinite(d));
    return d;
  }

  // Short byte strings, biased towards the interesting bytes: escapes, UTF-8 and its faults.
  std::string bytes() {
    // The lone NUL is built with a count because the literal "\0" would convert to an empty
    // string. Next to \xed\xa0\x80 it forms the in-memory shape of a lone surrogate, so random
    // strings can hit that case too.
    static const std::vector<std::string> pieces = {
        "a", "/", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x8e\xb5", "\x80", "\xff", "\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", std::string(1, '\0')};
    std::string out;
    for (int n = pick(6); n > 0; --n) {
      // One time in three a random byte, otherwise a piece from the list.
      out += pick(3) == 0 ? std::string(1, static_cast<char>(random_())) : pieces[pick(static_cast<int>(pieces.size()))];
    }
    return out;
  }

  std::mt19937_64 random_;
};

TEST(JsonRoundTrip, RandomDocumentsReadBackEqual) {
  RandomDocuments documents(20240601);
  for (int i = 0; i < 300; ++i) {
    const Json doc = documents.value(0, false);
    const std::string state = write_state_json(doc);
    ASSERT_TRUE(is_ascii_text(state)) << state;
    ASSERT_EQ(parse_json(state), doc) << state;

    // The compact writer throws on NaN and the infinities, so its documents are drawn without
    // them, while the state form above has to carry them.
    const Json finite = documents.value(0, true);
    const std::string compact = write_compact_json(finite);
    // is_ascii_text accepts newlines, so the one-line rule needs its own check.
    ASSERT_TRUE(is_ascii_text(compact) && compact.find('\n') == std::string::npos) << compact;
    ASSERT_EQ(parse_json(compact), finite) << compact;
  }
}

TEST(JsonRoundTrip, DoublesKeepTheirExactBits) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Every NaN is written as the same word, so the payload bits of a random one cannot come back.
    if (std::isnan(d)) continue;
    std::string text;
    // Infinities are among the random patterns, hence the true that permits them.
    append_json_number(text, d, true);
    const double back = parse_json(text).as_double();
    // Compared as bytes because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Objects and the document model

TEST(JsonObjectIndex, FindsEveryOneOf100kKeysInInsertionOrder) {
  constexpr int COUNT = 100000;
  // The number at the end makes each key unique, while many keys share a long prefix: 3 and 100
  // both start with "Artist 3/Album/".
  const auto key = [](int i) { return "Artist " + std::to_string(i % 97) + "/Album/" + std::to_string(i) + ".flac"; };
  JsonObject tracks;
  for (int i = 0; i < COUNT; ++i) tracks.set(key(i), i);
  ASSERT_EQ(tracks.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) {
    const Json* found = tracks.find(key(i));
    ASSERT_NE(found, nullptr) << key(i);
    ASSERT_EQ(found->as_int(), i);
  }
  // Missing keys, one shaped like the stored ones and one empty, must give a null pointer and not
  // some neighbouring entry.
  EXPECT_EQ(tracks.find("Artist 0/Album/100000.flac"), nullptr);
  EXPECT_EQ(tracks.find(""), nullptr);
  int i = 0;
  for (const auto& [k, v] : tracks) {
    ASSERT_EQ(k, key(i));
    ++i;
  }

  const JsonObject copy = tracks;  // the index comes along
  EXPECT_EQ(copy.find(key(54321))->as_int(), 54321);
  EXPECT_EQ(copy, tracks);
}

TEST(JsonObjectIndex, SetReplacesInPlaceAtEverySize) {
  for (const int size : {1, 8, 9, 100}) {
    JsonObject object;
    for (int i = 0; i < size; ++i) object.set(std::string("k").append(std::to_string(i)), i);
    JsonObject before = object;
    // k0 was inserted first, so a replacement that removed and re-added the key would move it to
    // the end and fail the begin() check for sizes above 1. The returned reference is to the
    // stored value.
    Json& replaced = object.set("k0", "new");
    EXPECT_EQ(replaced, Json("new"));
    EXPECT_EQ(object.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(object.begin()->first, "k0");
    EXPECT_EQ(*object.find("k0"), Json("new"));
    EXPECT_EQ(*before.find("k0"), Json(0)) << "a copy shares nothing";
    EXPECT_FALSE(object == before);
    *object.find("k0") = Json(0);
    // Writing through the pointer from find() changes the object itself, so undoing the
    // replacement makes it equal to the earlier copy again.
    EXPECT_EQ(object, before);
  }
}

TEST(JsonObjectIndex, KeysAreBytes) {
  JsonObject object;
  object.reserve(20);
  // Keys of 0 to 19 NUL bytes differ in nothing but length. A comparison that stopped at the first
  // NUL would take them all for the empty key.
  for (int i = 0; i < 20; ++i) object.set(std::string(static_cast<std::size_t>(i), '\0'), i);
  object.set("\xff", "ff");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(object.find(std::string(static_cast<std::size_t>(i), '\0'))->as_int(), i);
  EXPECT_EQ(*object.find("\xff"), Json("ff"));
  EXPECT_EQ(object.find("\xfe"), nullptr);
}

TEST(JsonModel, EqualityComparesKindOrderAndValue) {
  // These rules decide what the round-trip tests can detect. NaN equals NaN so that documents
  // holding it can be compared at all; 1 and 1.0 differ, so a number that changed kind is noticed;
  // members in another order make a different object.
  EXPECT_EQ(Json(NAN_VALUE), Json(NAN_VALUE));
  EXPECT_EQ(Json(0.0), Json(-0.0));
  EXPECT_NE(Json(1), Json(1.0));
  EXPECT_NE(Json(1), Json(true));
  EXPECT_NE(Json(""), Json());
  EXPECT_NE(object_of({{"a", 1}, {"b", 2}}), object_of({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Json(JsonArray{1, 2}), Json(JsonArray{1, 2, 3}));
}

TEST(JsonModel, UnsignedAboveInt64MaxOnlyIsUInt) {
  // The kind follows the value and not the C++ type it came from. Without this, Json(5ULL) would
  // differ from Json(5), because equality looks at the kind.
  EXPECT_EQ(Json(5ULL).kind(), Json::Kind::Int);
  EXPECT_EQ(Json(9223372036854775807ULL).kind(), Json::Kind::Int);
  EXPECT_EQ(Json(9223372036854775808ULL).kind(), Json::Kind::UInt);
  EXPECT_EQ(Json(5ULL), Json(5));
  // 2^64 - 1 has no exact double; the nearest one is 2^64.
  EXPECT_DOUBLE_EQ(Json(18446744073709551615ULL).as_double(), 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(Json(-3).as_double(), -3.0);
}

TEST(JsonModel, TruthinessFollowsPython) {
  // Zero of either sign, null, false and anything empty count as false. NaN, the text "0" and a
  // container holding nothing but a null count as true, because only emptiness matters for strings
  // and containers.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json(), false},          {Json(false), false},      {Json(true), true},
      {Json(0), false},         {Json(-1), true},          {Json(9223372036854775808ULL), true},
      {Json(0.0), false},       {Json(-0.0), false},       {Json(NAN_VALUE), true},
      {Json(0.5), true},        {Json(""), false},         {Json("0"), true},
      {Json::array(), false},   {Json(JsonArray{Json()}), true},
      {Json::object(), false},  {object_of({{"", Json()}}), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first.truthy(), cases[i].second) << i;
}

TEST(JsonModel, FindLooksOnlyIntoObjects) {
  const Json doc = object_of({{"tracks", Json::object()}});
  EXPECT_NE(doc.find("tracks"), nullptr);
  EXPECT_EQ(doc.find("missing"), nullptr);
  // An array containing the name, a string equal to it and a null all give a null pointer without
  // throwing, so a caller can look up a member before knowing what kind of value it has.
  EXPECT_EQ(Json(JsonArray{"tracks"}).find("tracks"), nullptr);
  EXPECT_EQ(Json("tracks").find("tracks"), nullptr);
  EXPECT_EQ(Json().find("tracks"), nullptr);
}

}  // namespace
}  // namespace agent
