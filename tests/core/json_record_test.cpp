/*
 * Pins down how JSON text becomes a C++ struct and back, including the exact wording of the
 * errors. A struct describes itself once, as a list of named fields, and that description drives
 * both reading and writing. Reading goes in two steps: the text is parsed into a JSON value, then
 * the record is filled from an object by key or from an array by position. The structs at the top
 * differ in how they treat unknown keys, defaults and absent optionals, and the tests set those
 * rules against each other. The texts are compared whole, so a change of wording in the reader
 * fails here.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The order of the fields in the description matters: it gives the positions in the array form,
// the order of the written members and which missing field is named first.
struct SlotRect {
  double x = 0, y = 0, width = 0, height = 0;
  static auto json_record() {
    return core::record<SlotRect>("SlotRect", core::field("x", &SlotRect::x), core::field("y", &SlotRect::y),
                                  core::field("width", &SlotRect::width), core::field("height", &SlotRect::height));
  }
};

struct OpenSystemSettingsRequest {
  std::string pane;
  static auto json_record() {
    return core::record<OpenSystemSettingsRequest>("OpenSystemSettingsRequest",
                                                   core::field("pane", &OpenSystemSettingsRequest::pane));
  }
};

// Strict form (unknown keys refused), integers of every width, optionals.
struct ItemsRequest {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  std::optional<std::string> calendarId;
  std::optional<std::uint64_t> limit;
};
// The description can also be a free function beside the struct, which leaves the struct itself
// untouched. The unused `type_identity` argument names the type, and argument-dependent lookup
// finds the function through it.
auto json_record(std::type_identity<ItemsRequest>) {
  return core::record<ItemsRequest>("ItemsRequest", core::field("fromMs", &ItemsRequest::fromMs),
                                    core::field("toMs", &ItemsRequest::toMs),
                                    core::field("calendarId", &ItemsRequest::calendarId),
                                    core::field("limit", &ItemsRequest::limit))
      .refuse_unknown();
}

// The first two fields are required. The other three may be left out, and then keep the values of
// their member initialisers: true, 64 and 0.
struct Hotkey {
  std::string actionId;
  std::string accelerator;
  bool enabled = true;
  std::uint32_t size = 64;
  std::int32_t pid = 0;
  static auto json_record() {
    return core::record<Hotkey>("Hotkey", core::field("actionId", &Hotkey::actionId),
                                core::field("accelerator", &Hotkey::accelerator),
                                core::field("enabled", &Hotkey::enabled).or_default(),
                                core::field("size", &Hotkey::size).or_default(),
                                core::field("pid", &Hotkey::pid).or_default());
  }
};

// An absent `slot` is left out of the written object, whereas an absent optional without that
// mark, as in ItemsRequest, is written as null.
struct Bindings {
  std::vector<Hotkey> bindings;
  std::optional<SlotRect> slot;
  static auto json_record() {
    return core::record<Bindings>("Bindings", core::field("bindings", &Bindings::bindings),
                                  core::field("slot", &Bindings::slot).omit_if_absent());
  }
};

// Success becomes a fixed marker instead of an empty string, so an input that was wrongly accepted
// shows up clearly in the failed comparison.
template <class T>
std::string error_of(std::string_view text) {
  auto result = core::read_json_text<T>(text);
  return result ? std::string("<accepted>") : result.error().text();
}

// `what` only labels the case in a failure message; `text` is the input and `expected` the full
// error text.
struct ErrorCase {
  const char* what;
  std::string text;
  std::string expected;
};

TEST(JsonRecordErrors, RecordShapesAnswerWithTheKnownTexts) {
  // An array that is too short is told how many elements the struct has, while one that is too
  // long is told only to have fewer. With `height` alone given, three fields are missing and the
  // first declared, `x`, is the one named.
  const std::vector<ErrorCase> cases = {
      {"missing field", R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {"first missing in declared order", R"({"height":1})", "missing field `x`"},
      {"duplicate field", R"({"x":1,"y":2,"x":3,"width":3,"height":4})", "duplicate field `x`"},
      {"short array", "[1,2]", "invalid length 2, expected struct SlotRect with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct SlotRect with 4 elements"},
      {"surplus array", "[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {"string for a record", R"("abc")", "invalid type: string \"abc\", expected struct SlotRect"},
      {"null for a record", "null", "invalid type: null, expected struct SlotRect"},
      {"number for a record", "7", "invalid type: integer `7`, expected struct SlotRect"},
      {"wrong member type", R"({"x":"1","y":2,"width":3,"height":4})",
       "invalid type: string \"1\", expected f64"},
      {"wrong element type", R"([1,2,true,4])", "invalid type: boolean `true`, expected f64"},
      {"error comes in document order", R"({"y":"no","x":"no"})", "invalid type: string \"no\", expected f64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<SlotRect>(c.text), c.expected) << c.what;
  }
}

TEST(JsonRecordErrors, OneFieldRecordSaysElement) {
  EXPECT_EQ(error_of<OpenSystemSettingsRequest>("[]"),
            "invalid length 0, expected struct OpenSystemSettingsRequest with 1 element");
  auto read = core::read_json_text<OpenSystemSettingsRequest>(R"(["privacy"])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pane, "privacy");
}

TEST(JsonRecordErrors, StrictRecordTable) {
  // The kind of number is decided by how it is written, not by its value: 2000.0 and 1e3 are
  // floats and no integer member takes them. 9223372036854775808 is one above the largest i64 but
  // still fits u64, so it is an integer out of range; 18446744073709551616 is above u64 too and
  // becomes a float. An optional may be missing from an object, but in an array its place must be
  // filled, if only with null.
  const std::vector<ErrorCase> cases = {
      {"unknown key", R"({"fromMs":1,"toMs":2,"x":0})",
       "unknown field `x`, expected one of `fromMs`, `toMs`, `calendarId`, `limit`"},
      {"unknown key before a missing one", R"({"x":0})",
       "unknown field `x`, expected one of `fromMs`, `toMs`, `calendarId`, `limit`"},
      {"integer with fraction", R"({"fromMs":1,"toMs":2000.0})", "invalid type: floating point `2000.0`, expected i64"},
      {"integer with exponent", R"({"fromMs":1,"toMs":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {"fraction", R"({"fromMs":1.5,"toMs":1})", "invalid type: floating point `1.5`, expected i64"},
      {"negative unsigned", R"({"fromMs":1,"toMs":2,"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"above i64", R"({"fromMs":9223372036854775808,"toMs":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"above u64 is a float", R"({"fromMs":1,"toMs":2,"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"null for a required member", R"({"fromMs":null,"toMs":2})", "invalid type: null, expected i64"},
      {"optional element still required", "[1,2,null]", "invalid length 3, expected struct ItemsRequest with 4 elements"},
      {"object for text", R"({"fromMs":1,"toMs":2,"calendarId":{}})", "invalid type: map, expected a string"},
      {"array for text", R"({"fromMs":1,"toMs":2,"calendarId":[]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<ItemsRequest>(c.text), c.expected) << c.what;
  }
}

TEST(JsonRecordErrors, UnknownFieldExpectationNamesOneOrTwoFields) {
  struct One {
    std::string a;
  };
  struct Two {
    std::string a, b;
  };
  // The descriptions are local values handed straight to `read_record`, so these structs need no
  // `json_record` of their own.
  auto one = core::record<One>("One", core::field("a", &One::a)).refuse_unknown();
  auto two = core::record<Two>("Two", core::field("a", &Two::a), core::field("b", &Two::b)).refuse_unknown();
  One o;
  Two t;
  auto value = core::parse_json_text(R"({"z":1})");
  ASSERT_TRUE(value);
  // The wording changes with the number of fields: one is named alone, two are joined with "or",
  // and the four of ItemsRequest above become "one of" and a list.
  EXPECT_EQ(core::json_detail::read_record(*value, one, o).error().text(), "unknown field `z`, expected `a`");
  EXPECT_EQ(core::json_detail::read_record(*value, two, t).error().text(), "unknown field `z`, expected `a` or `b`");
}

TEST(JsonRecordErrors, IntegerRangesFollowTheMemberType) {
  struct Ints {
    std::int32_t i = 0;
    std::uint32_t u = 0;
  };
  auto rec = core::record<Ints>("Ints", core::field("i", &Ints::i), core::field("u", &Ints::u));
  // Elements go by position, the first to `i` and the second to `u`, so the other one is a
  // harmless 0. Each limit is tried at its last good value and one step beyond: 2147483647 is read
  // as i32 and 2147483648 is not.
  const std::vector<ErrorCase> cases = {
      {"i32 max", "[2147483647,0]", "<accepted>"},
      {"i32 min", "[-2147483648,0]", "<accepted>"},
      {"i32 above", "[2147483648,0]", "invalid value: integer `2147483648`, expected i32"},
      {"i32 below", "[-2147483649,0]", "invalid value: integer `-2147483649`, expected i32"},
      {"u32 max", "[0,4294967295]", "<accepted>"},
      {"u32 above", "[0,4294967296]", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", "[0,-1]", "invalid value: integer `-1`, expected u32"},
      {"string for integer", R"([0,"1"])", "invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) {
    auto value = core::parse_json_text(c.text);
    ASSERT_TRUE(value) << c.what;
    Ints out;
    auto status = core::json_detail::read_record(*value, rec, out);
    // An empty status error never occurs on success, so the marker stands in for it and one table
    // can hold accepted and refused inputs.
    EXPECT_EQ(status ? std::string("<accepted>") : status.error().text(), c.expected) << c.what;
  }
}

TEST(JsonRecordRead, ObjectAndArrayFormsGiveTheSameRecord) {
  // The third text has the keys in reverse, which shows that an object is matched by name alone;
  // only the array depends on the declared order.
  for (const char* text : {R"({"fromMs":-5,"toMs":2,"calendarId":"cal","limit":10})", R"([-5,2,"cal",10])",
                           R"({"limit":10,"calendarId":"cal","toMs":2,"fromMs":-5})"}) {
    auto read = core::read_json_text<ItemsRequest>(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->fromMs, -5);
    EXPECT_EQ(read->toMs, 2);
    EXPECT_EQ(read->calendarId, "cal");
    EXPECT_EQ(read->limit, 10u);
  }
  // A missing key, a null in an object and a null in an array all end as an empty optional.
  for (const char* text : {R"({"fromMs":1,"toMs":2})", R"({"fromMs":1,"toMs":2,"calendarId":null,"limit":null})",
                           "[1,2,null,null]"}) {
    auto read = core::read_json_text<ItemsRequest>(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_FALSE(read->calendarId.has_value()) << text;
    EXPECT_FALSE(read->limit.has_value()) << text;
  }
}

TEST(JsonRecordRead, IgnoredUnknownKeysMayEvenRepeat) {
  // SlotRect does not refuse unknown keys, so `z` is skipped both times, whatever its type. A
  // repeated `x` is an error, as the table above shows.
  auto read = core::read_json_text<SlotRect>(R"({"x":1,"z":1,"y":2,"z":[1],"width":3,"height":4.5})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->height, 4.5);
}

TEST(JsonRecordRead, DefaultedFieldsAndNestedLists) {
  // The two list elements use different forms, object and array, and each is read on its own. The
  // first leaves out its last three fields, the second gives all five in declared order.
  auto read = core::read_json_text<Bindings>(
      R"({"bindings":[{"actionId":"app.toggle","accelerator":"Cmd+K"},["session.new","Cmd+N",false,16,-3]]})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->bindings.size(), 2u);
  EXPECT_TRUE(read->bindings[0].enabled);
  EXPECT_EQ(read->bindings[0].size, 64u);
  EXPECT_EQ(read->bindings[1].actionId, "session.new");
  EXPECT_FALSE(read->bindings[1].enabled);
  EXPECT_EQ(read->bindings[1].pid, -3);
  // Trailing defaulted elements may be left out of the array form.
  auto shortForm = core::read_json_text<Hotkey>(R"(["a","b"])");
  // "a" and "b" fill the two required fields, so the three that follow can fall back to their
  // defaults. ItemsRequest has no such marks and needs its full four elements.
  ASSERT_TRUE(shortForm) << shortForm.error();
  EXPECT_EQ(shortForm->size, 64u);
  EXPECT_EQ(error_of<Bindings>(R"({"bindings":{}})"), "invalid type: map, expected a sequence");
  // An error inside a list element comes out as it is, without the name or index of the list
  // around it.
  EXPECT_EQ(error_of<Bindings>(R"({"bindings":[{"actionId":"a"}]})"), "missing field `accelerator`");
  // The third position is `enabled`, and a 1 is not taken for true.
  EXPECT_EQ(error_of<Bindings>(R"({"bindings":[["a","b",1]]})"), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRecordRead, DuplicateKeysSurviveParsingOnlyWhereARecordLooksAtThem) {
  // Parsing keeps the repeated keys and does not fail on them. The duplicate is reported only once
  // a record that declares the field is read from the value.
  auto value = core::parse_json_text(R"({"request":{"pane":"a","pane":"b"},"k":1,"k":2})");
  ASSERT_TRUE(value) << value.error();
  const core::JsonValue* request = core::find_json_member(*value, "request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(core::read_json<OpenSystemSettingsRequest>(*request).error().text(), "duplicate field `pane`");
  const core::JsonValue* k = core::find_json_member(*value, "k");
  ASSERT_NE(k, nullptr);
  // Of the two values for `k`, 1 and then 2, the lookup gives the last.
  EXPECT_EQ(*k, 2);
  EXPECT_EQ(core::find_json_member(*value, "missing"), nullptr);
  // Looking for a member in something that is not an object gives null, the same answer as for a
  // missing key.
  EXPECT_EQ(core::find_json_member(core::JsonValue::array(), "k"), nullptr);
  // A value already read into the plain JSON type reads the same way.
  auto plain = core::read_json<SlotRect>(nlohmann::json::parse(R"({"x":1,"y":2,"width":3,"height":4})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->width, 3);
}

TEST(JsonRecordParse, RefusesAnythingButOneJsonValue) {
  // Among these are a byte order mark, trailing commas, a byte that is not UTF-8, half of a
  // surrogate pair, a comment and arrays nested 129 deep.
  const std::vector<std::string> refused = {
      "",     " ",    "{} {}", "{}x", "\xEF\xBB\xBF{}", "{\"a\":1,}", "[1,]", "'a'", "{\"a\":\"\xff\"}",
      "\"\\ud800\"", "NaN", "// c\n{}", std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(core::parse_json_text(text)) << text;
  }
  // A NUL byte is no JSON white space: nothing may follow the value but that.
  using namespace std::string_literals;
  // The `s` suffix keeps the whole literal. Built from a plain character pointer, the string would
  // end at the first NUL, and "{}\0garbage" would be tested as a valid "{}".
  for (const std::string& text : {"{}\0{\"x\":1}"s, "{\"a\":1}\0garbage"s, "{}\0"s, "\0{}"s, "{\"a\":\"b\0c\"}"s, "1\0"s}) {
    auto parsed = core::parse_json_text(text);
    EXPECT_FALSE(parsed) << testing::PrintToString(text);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().text().empty());
    }
  }
  // Arrays nested 128 deep are accepted and 129 are refused above, which fixes the limit exactly.
  // JSON white space is allowed on both sides of the value.
  for (const std::string& text : std::vector<std::string>{" \t\r\n{} \n", std::string(128, '[') + std::string(128, ']'), "\"\\u00e9\""}) {
    EXPECT_TRUE(core::parse_json_text(text)) << text;
  }
}

TEST(JsonRecordWrite, MembersInDeclaredOrderAndAbsentOptionals) {
  ItemsRequest items{.fromMs = 5, .toMs = -1, .calendarId = std::nullopt, .limit = 7};
  // An absent `calendarId` is still written, as null, so the four members are present in their
  // declared order.
  EXPECT_EQ(core::write_json(items).dump(), R"({"fromMs":5,"toMs":-1,"calendarId":null,"limit":7})");
  Bindings bindings{.bindings = {Hotkey{.actionId = "a", .accelerator = "b"}}, .slot = std::nullopt};
  // `slot` is missing from the text, but fields with defaults are written even when they hold
  // them: only reading may leave those out.
  EXPECT_EQ(core::write_json(bindings).dump(),
            R"({"bindings":[{"actionId":"a","accelerator":"b","enabled":true,"size":64,"pid":0}]})");
  // What is written reads back to the same record.
  auto again = core::read_json<ItemsRequest>(core::write_json(items));
  // The null written for `calendarId` has to be accepted on the way back, although this record is
  // the strict one.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->limit, 7u);
}

}  // namespace
