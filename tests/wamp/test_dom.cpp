/*
 * Checks the JSON tree behind DomRef from both ends: text goes through Parse into nodes that are
 * then queried, and nodes from NewNode and CreateObject are filled by setters, Insert and Append
 * and then written with ToText. Two kinds of failure are kept apart: ParseException for malformed
 * text and missing keys, and other exceptions whose exact wording is compared through ErrorText.
 * The expected values also fix behaviour that strict JSON does not have, such as accepted leading
 * zeros and unescaped output, so changing it in the parser or writer fails here.
 */
#include "wamp/dom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// std::string keeps a zero byte after its contents, as the parser requires.
DomRef Parse(const std::string &text) {
    return ParseJsonDocument(text.c_str(), text.size());
}

// The text of a std::exception that is not a ParseException, or a marker.
std::string ErrorText(const std::function<void()> &fn) {
    // ParseException derives from std::exception, so its handler has to come first; in the other
    // order its own text would be returned and the marker would not appear.
    try {
        fn();
    } catch (const ParseException &) {
        return "<ParseException>";
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

DomRef NewNode() {
    // The temporary JsonObject serves only as a factory. The node it returns does not depend on it
    // and lives on after this statement.
    return JsonObject().CreateObject();
}

std::string Repeat(const std::string &part, size_t count) {
    std::string out;
    // Reserving the full size avoids repeated copying: the depth tests ask for a million repeats
    // of a five-character part, which is 5,000,000 bytes.
    out.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += part;
    return out;
}

// ---------------------------------------------------------------------------
// Types

TEST(DomTypeName, NamesEveryValueAndUnknown) {
    // The position of a name is the numeric value of its type, so the order here must follow the
    // enumeration.
    const char *names[] = {"NullType",   "BoolType",   "FloatType", "IntegerType",
                           "StringType", "BinaryType", "ArrayType", "MapType"};
    for (int t = 0; t < 8; ++t)
        EXPECT_STREQ(TypeName(static_cast<DomType>(t)), names[t]) << t;
    // 8 is one past MapType and -1 lies below NullType, so both ends of the range check are
    // covered.
    EXPECT_STREQ(TypeName(static_cast<DomType>(8)), "Unknown Type");
    EXPECT_STREQ(TypeName(static_cast<DomType>(-1)), "Unknown Type");
}

TEST(DomTypeName, ValuesAreFixed) {
    // Inserting or moving an enumerator changes these numbers. Other tests here rely on them too,
    // by using 0 to 7 as indexes into their tables.
    EXPECT_EQ(NullType, 0);
    EXPECT_EQ(BoolType, 1);
    EXPECT_EQ(FloatType, 2);
    EXPECT_EQ(IntegerType, 3);
    EXPECT_EQ(StringType, 4);
    EXPECT_EQ(BinaryType, 5);
    EXPECT_EQ(ArrayType, 6);
    EXPECT_EQ(MapType, 7);
    static_assert(sizeof(DomType) == 4, "DomType is 32-bit");
}

// One text with its expected type and Size. Size is 0 for null, 1 for a scalar whatever its
// length, and the number of direct entries for an array or map, so [1,[2],3] has 3.
struct TypeCase {
    const char *text;
    DomType type;
    uint64_t size;
};

TEST(DomParse, TypeOfEachValue) {
    // The spelling decides between the number types, not the value: a '.' makes a float and an
    // exponent alone does not. So 2.0 is a float, while 15e-1 is an integer node although it means
    // 1.5.
    const TypeCase cases[] = {
        {"null", NullType, 0},       {"true", BoolType, 1},
        {"false", BoolType, 1},      {"0", IntegerType, 1},
        {"-0", IntegerType, 1},      {"12", IntegerType, 1},
        {"1e3", IntegerType, 1},     {"1E+3", IntegerType, 1},
        {"15e-1", IntegerType, 1},   {"012", IntegerType, 1},
        {"1.5", FloatType, 1},       {"2.0", FloatType, 1},
        {"-.5", FloatType, 1},       {"-2.9", FloatType, 1},
        {"1.", FloatType, 1},        {"\"x\"", StringType, 1},
        {"\"\"", StringType, 1},     {"[]", ArrayType, 0},
        {"[1,[2],3]", ArrayType, 3}, {"{}", MapType, 0},
        {"{\"a\":[]}", MapType, 1},  {"\t\n\r 7 \t\n\r", IntegerType, 1},
    };
    for (const TypeCase &c : cases) {
        DomRef node = Parse(c.text);
        ASSERT_TRUE(node) << c.text;
        EXPECT_EQ(node->GetType(), c.type) << c.text;
        EXPECT_EQ(node->Size(), c.size) << c.text;
        EXPECT_TRUE(node->IsValid()) << c.text;
    }
}

TEST(DomParse, PredicatesFollowType) {
    // Pairs a type with the predicate that must be true for it, held as a pointer to member so
    // that one loop can call them all.
    struct Pred {
        DomType type;
        bool (IDomReaderObject::*is)() const;
    };
    const Pred preds[] = {
        {NullType, &IDomReaderObject::IsNull},     {BoolType, &IDomReaderObject::IsBool},
        {FloatType, &IDomReaderObject::IsFloat},   {IntegerType, &IDomReaderObject::IsInteger},
        {StringType, &IDomReaderObject::IsString}, {BinaryType, &IDomReaderObject::IsBinary},
        {ArrayType, &IDomReaderObject::IsArray},   {MapType, &IDomReaderObject::IsMap},
    };
    // The index is again the type's value. Slot 5 has no text because none of the JSON forms gives
    // a BinaryType node, so the loop makes that one with SetBinary.
    const char *texts[] = {"null", "true", "1.5", "1", "\"s\"", nullptr, "[]", "{}"};
    for (int t = 0; t < 8; ++t) {
        DomRef node;
        if (texts[t]) {
            node = Parse(texts[t]);
        } else {
            node = NewNode();
            // SetBinary throws, but only after the node has become a BinaryType, which is what is
            // wanted here.
            EXPECT_THROW(node->SetBinary({}), std::exception);
        }
        ASSERT_EQ(node->GetType(), t);
        // Asks all eight predicates of each node, so a node that answers to two types is caught as
        // well as one that answers to none.
        for (const Pred &p : preds)
            EXPECT_EQ(((*node).*p.is)(), p.type == t) << t << " asked " << p.type;
    }
}

TEST(DomParse, SpecExampleArray) {
    DomRef root = Parse("  [1, 2.5, \"Hey THere\"]\r\n");
    ASSERT_EQ(root->GetType(), ArrayType);
    ASSERT_EQ(root->Size(), 3u);
    EXPECT_EQ(root->GetArrayItem(0)->GetType(), IntegerType);
    EXPECT_EQ(root->GetArrayItem(0)->GetInt(), 1);
    EXPECT_EQ(root->GetArrayItem(1)->GetType(), FloatType);
    EXPECT_EQ(root->GetArrayItem(1)->GetFloat(), 2.5);
    EXPECT_EQ(root->GetArrayItem(2)->GetType(), StringType);
    EXPECT_EQ(root->GetArrayItem(2)->GetString(), "Hey THere");
}

TEST(DomParse, ValuesOfScalars) {
    EXPECT_TRUE(Parse("true")->GetBool());
    EXPECT_FALSE(Parse("false")->GetBool());
    EXPECT_EQ(Parse("1e3")->GetInt(), 1000);
    EXPECT_EQ(Parse("-2.9")->GetFloat(), -2.9);
    EXPECT_EQ(Parse("-.5")->GetFloat(), -0.5);
    EXPECT_EQ(Parse("012")->GetInt(), 12);
    // -0.0 compares equal to 0.0, so the sign that the parser must keep can only be seen with
    // signbit.
    EXPECT_TRUE(std::signbit(Parse("-0.0")->GetFloat()));
    // A number at the very end of the text stops at the caller's zero byte.
    EXPECT_EQ(Parse("123456789012345")->GetInt(), 123456789012345);
    // The number passes through a double. At this size doubles are 256 apart, so ...789 becomes
    // the nearest one, ...768. The 15-digit number above is below 2^53 and stays exact.
    EXPECT_EQ(Parse("1234567890123456789")->GetInt(), 1234567890123456768); // via double
    EXPECT_EQ(Parse("[48,9]")->GetArrayItem(1)->GetInt(), 9);
}

TEST(DomParse, GetIntTruncatesAndSaturatesLow) {
    struct IntCase {
        const char *text;
        int64_t value;
    };
    // An integer node is cut towards zero when read: 15e-1 gives 1 and -15e-1 gives -1, not -2.
    // Values that do not fit into int64_t give INT64_MIN whatever their sign, so 1e400 and -1e400
    // read the same. The largest double below 2^63 is 2^63 - 1024, the last positive value that is
    // still read as itself.
    const IntCase cases[] = {
        {"15e-1", 1},
        {"-15e-1", -1},
        {"1e-400", 0},
        {"9223372036854774784", INT64_C(9223372036854774784)}, // largest double below 2^63
        {"-9223372036854775808", INT64_MIN},                   // -2^63 is in range
        {"9223372036854775808", INT64_MIN},                    // 2^63 is not
        {"-1e19", INT64_MIN},
        {"1e400", INT64_MIN}, // infinite
        {"-1e400", INT64_MIN},
    };
    for (const IntCase &c : cases) {
        DomRef node = Parse(c.text);
        ASSERT_EQ(node->GetType(), IntegerType) << c.text;
        EXPECT_EQ(node->GetInt(), c.value) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Malformed text

TEST(DomParse, MalformedTextThrowsParseException) {
    // Several rows guard against leaning on C library rules: strtod would take "nan", "inf",
    // "0x10", "+1" and ".5", and isspace would count \v and \f as blanks. The row with a zero byte
    // gives its length, 5, because a plain literal would end at that byte and test another text.
    const std::string cases[] = {
        "[1,]",
        "[1 2]",
        "{1:2}",
        "tru",
        "nul",
        "fals",
        "+1",
        ".5",
        "",
        "   ",
        "{\"a\" 1}", // blank and a digit instead of ':'
        "[1] x",
        "[1]\v",
        "\v[1]",
        "\f1",
        "1 2",
        "nulll",
        "truex",
        "falsey",
        "nan",
        "NaN",
        "-",
        "[-]",
        "{\"a\":-}",
        "-x",
        "- 1",
        "0x10",
        "-0x1p3",
        "0X1",
        "-inf",
        "inf",
        "Infinity",
        "-Infinity",
        "1e",
        "1.5.5",
        "[",
        "]",
        "[1",
        "[1,",
        "{",
        "}",
        "{\"a\"",
        "{\"a\":",
        "{\"a\":1",
        "{\"a\":1,}",
        "{\"a\":1,",
        "{,}",
        "[,1]",
        "{\"a\":1 \"b\":2}",
        "{true:1}",
        "{[]:1}",
        "{null:1}",
        "\"",
        "\"abc",
        "\"abc\\",
        "\"\\",
        "\"\\\"",
        "\"a\x01b\"",
        std::string("\"a\0b\"", 5),
        "\"a\nb\"",
        "\"a\tb\"",
        "\"\\\x01\"", // unknown escape of a control byte
        "\"\\u00e\"",
        "\"\\u00\"",
        "\"\\u\"",
        "\"\\u00e9",
        "\"\\u00eg\"",
        "\"\\uZZZZ\"",
        "\"ab\"c",
        "'a'",
        "[1]]",
        "{}}",
        "//",
        "/*x*/1",
        "\xEF\xBB\xBF[]",
    };
    for (const std::string &text : cases)
        EXPECT_THROW(Parse(text), ParseException) << '"' << text << '"';
}

TEST(DomParse, TrailingWhitespaceIsAccepted) {
    // Tab, space, carriage return and line feed are the four blanks allowed after the value; \v is
    // refused in the malformed cases above.
    for (const char *text : {"[1]\t", "[1] ", "[1]\r\n", "[1]\n\n\t \r"})
        EXPECT_EQ(Parse(text)->Size(), 1u) << text;
}

TEST(DomParse, ParseExceptionIsStdException) {
    // Catches by the base class on purpose: a caller that handles only std::exception must receive
    // parse errors too, with their real type intact. FAIL is reached when nothing was thrown.
    try {
        Parse("[1,]");
        FAIL();
    } catch (const std::exception &e) {
        EXPECT_NE(dynamic_cast<const ParseException *>(&e), nullptr);
    }
}

TEST(DomParse, NullTextThrows) {
    EXPECT_THROW(ParseJsonDocument(nullptr, 0), ParseException);
}

TEST(DomParse, LengthBoundsTheText) {
    // Five characters cover "[1]" and two blanks, a complete document. The sixth is the 'g', which
    // counts as text after the value. The first call also shows that the characters beyond the
    // length are left out of account.
    const char text[] = "[1]  garbage";
    EXPECT_EQ(ParseJsonDocument(text, 5)->Size(), 1u);
    EXPECT_THROW(ParseJsonDocument(text, 6), ParseException);
}

// ---------------------------------------------------------------------------
// Strings

TEST(DomParse, StringEscapes) {
    struct EscapeCase {
        std::string text; // the JSON string's contents, between the quotes
        std::string bytes;
    };
    const EscapeCase cases[] = {
        {"a\\u00e9b", "a\xC3\xA9"
                      "b"},
        {"\\q", "q"},
        {"\\x41", "x41"},
        {"\\\"\\\\\\/", "\"\\/"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\u0041\\u007F", "A\x7F"},
        {"\\u0080\\u07FF", "\xC2\x80\xDF\xBF"},
        {"\\u0800\\uFFFF\\uffff", "\xE0\xA0\x80\xEF\xBF\xBF\xEF\xBF\xBF"},
        {"\\uD83D\\uDE00", "\xED\xA0\xBD\xED\xB8\x80"}, // halves one by one
        {"\\u0000", std::string("\0", 1)},
        {"\xC3\xA9\xF0\x9F\x98\x80\xFF", "\xC3\xA9\xF0\x9F\x98\x80\xFF"}, // raw bytes kept
        {"Hey THere", "Hey THere"},
        {"\x7F ~", "\x7F ~"},
    };
    for (const EscapeCase &c : cases) {
        DomRef node = Parse("\"" + c.text + "\"");
        ASSERT_EQ(node->GetType(), StringType) << c.text;
        EXPECT_EQ(node->GetString(), c.bytes) << c.text;
    }
}

TEST(DomParse, EscapeAtEveryRunBoundary) {
    // A plain run and an escape take turns a thousand times, so text lost or doubled where the
    // parser switches between them shows up. Each four characters of input must give three bytes.
    std::string text = "\"" + Repeat("ab\\n", 1000) + "\"";
    EXPECT_EQ(Parse(text)->GetString(), Repeat("ab\n", 1000));
}

// ---------------------------------------------------------------------------
// Cast errors

struct CastCase {
    const char *text; // nullptr: a BinaryType node made by SetBinary
    const char *name;
};

TEST(DomCast, GettersOnOtherTypesGiveExactTexts) {
    const CastCase cases[] = {
        {"null", "NullType"}, {"true", "BoolType"},    {"1.5", "FloatType"},
        {"1", "IntegerType"}, {"\"s\"", "StringType"}, {nullptr, "BinaryType"},
        {"[]", "ArrayType"},  {"{}", "MapType"},
    };
    for (const CastCase &c : cases) {
        DomRef node;
        if (c.text) {
            node = Parse(c.text);
        } else {
            node = NewNode();
            EXPECT_THROW((node->SetBinary({1, 2})), std::exception);
        }
        // For a bool node asked for an integer, the full text is "Invalid Cast: BoolType to Int".
        const std::string prefix = std::string("Invalid Cast: ") + c.name;
        const DomType type = node->GetType();
        // The getter that fits the type would succeed, so it is skipped. The binary node has no
        // such exception and is put through all four.
        if (type != BoolType) {
            EXPECT_EQ(ErrorText([&] { node->GetBool(); }), prefix + " to Bool");
        }
        if (type != FloatType) {
            EXPECT_EQ(ErrorText([&] { node->GetFloat(); }), prefix + " to Float");
        }
        if (type != IntegerType) {
            EXPECT_EQ(ErrorText([&] { node->GetInt(); }), prefix + " to Int");
        }
        if (type != StringType) {
            EXPECT_EQ(ErrorText([&] { node->GetString(); }), prefix + " to String");
        }
        // GetBinary fails for each of the types, the binary node included, and with a text that
        // names no type.
        EXPECT_EQ(ErrorText([&] { node->GetBinary(); }), "Not Implemented") << c.name;
        EXPECT_EQ(node->GetType(), type); // a failed getter changes nothing
    }
}

TEST(DomCast, NumbersAreNotConverted) {
    // A getter goes by the stored type, not by whether the value would fit: 1e3 is an integer node
    // and so cannot be read as a float, though 1000 has an exact float form.
    EXPECT_EQ(ErrorText([] { Parse("1e3")->GetFloat(); }), "Invalid Cast: IntegerType to Float");
    EXPECT_EQ(ErrorText([] { Parse("-2.9")->GetInt(); }), "Invalid Cast: FloatType to Int");
    EXPECT_EQ(ErrorText([] { Parse("\"7\"")->GetInt(); }), "Invalid Cast: StringType to Int");
}

// ---------------------------------------------------------------------------
// Items and bounds

TEST(DomItems, BoundsOfArrayItems) {
    DomRef root = Parse("[10, 20, 30]");
    EXPECT_EQ(root->GetArrayItem(2)->GetInt(), 30);
    EXPECT_EQ(root->ItemAt(0)->GetInt(), 10);
    EXPECT_EQ(root->GetArrayItem(0), root->ItemAt(0)); // the same node
    // 3 is the size itself, the first index out of range. UINT64_MAX catches a check that adds one
    // to the index, since the sum would wrap to 0 and pass.
    for (uint64_t index : {uint64_t{3}, uint64_t{4}, UINT64_MAX}) {
        EXPECT_EQ(ErrorText([&] { root->GetArrayItem(index); }), "Out of Bounds") << index;
        EXPECT_EQ(ErrorText([&] { root->ItemAt(index); }), "Out of Bounds") << index;
    }
    // The type is not checked: a node that is not an array has no items.
    for (const char *text : {"[]", "{\"a\":1}", "\"abc\"", "1", "null"})
        EXPECT_EQ(ErrorText([&] { Parse(text)->GetArrayItem(0); }), "Out of Bounds") << text;
}

TEST(DomItems, ChildOutlivesRoot) {
    DomRef item;
    {
        std::string text = "[[\"deep\"]]";
        // The root is a temporary and is gone at the end of this statement; the child must not
        // need it.
        item = Parse(text)->GetArrayItem(0);
        text.assign(text.size(), 'X'); // the text is not read after the parse
    }
    // A count of 1 means that item is the sole owner, so no hidden reference from the old tree
    // keeps the node alive.
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(item->GetArrayItem(0)->GetString(), "deep");
}

// ---------------------------------------------------------------------------
// Lookup by key

TEST(DomLookup, ByKey) {
    DomRef map = Parse("{\"a\": 1, \"b\": 2}");
    ASSERT_EQ(map->Size(), 2u);
    DomRef a = map->GetMapItem("a");
    EXPECT_EQ(a->GetType(), IntegerType);
    EXPECT_EQ(a->GetInt(), 1);
    EXPECT_EQ(map->ItemByKey("b")->GetInt(), 2);
    EXPECT_EQ(map->ItemByKey("a"), a);
    // Near misses of the key "a": nothing, another case, an extra zero byte and a longer name. The
    // one with the zero byte would match if keys were compared as C strings.
    for (const std::string &key : {std::string("c"), std::string(""), std::string("A"),
                                   std::string("a\0", 2), std::string("ab")}) {
        EXPECT_THROW(map->GetMapItem(key), ParseException);
        EXPECT_THROW(map->ItemByKey(key), ParseException);
    }
}

TEST(DomLookup, NodeWithoutEntriesThrows) {
    // A lookup in something that is not a map fails like a missing key, with ParseException.
    // GetKeys differs: it reports "Invalid Type" for such nodes.
    for (const char *text : {"{}", "[\"a\"]", "\"a\"", "null"})
        EXPECT_THROW(Parse(text)->GetMapItem("a"), ParseException) << text;
}

TEST(DomLookup, NonStringKeyNodeThrows) {
    // Parsed text can only give string keys, so the map is built by hand. The key is the integer
    // 1, and looking up the string "1" must not match it by conversion.
    DomRef map = NewNode();
    map->SetMap();
    DomRef key = map->CreateObject();
    key->SetInt64(1);
    map->Insert(key, map->CreateObject());
    EXPECT_THROW(map->GetMapItem("1"), ParseException);
    EXPECT_THROW(map->ItemByKey("1"), ParseException);
}

TEST(DomLookup, KeyWithEmbeddedZeroMatchesByLength) {
    DomRef map = Parse("{\"a\\u0000b\": 5}");
    EXPECT_EQ(map->GetMapItem(std::string("a\0b", 3))->GetInt(), 5);
    EXPECT_THROW(map->GetMapItem("a"), ParseException);
}

TEST(DomLookup, DuplicateKeysAreAllKept) {
    DomRef map = Parse("{\"a\": 1, \"a\": 2}");
    EXPECT_EQ(map->Size(), 2u);
    std::vector<DomRef> keys = map->GetKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]->GetString(), "a");
    EXPECT_EQ(keys[1]->GetString(), "a");
    EXPECT_NE(keys[0], keys[1]);
    // Either value is right, because entries are ordered by the address of the key node and the
    // two addresses can fall either way. Callers must not count on the first or the last duplicate
    // winning.
    const int64_t found = map->GetMapItem("a")->GetInt();
    EXPECT_TRUE(found == 1 || found == 2);
}

TEST(DomLookup, KeysAreInKeyNodeAddressOrder) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    DomRef map = Parse(text);
    std::vector<DomRef> keys = map->GetKeys();
    ASSERT_EQ(keys.size(), 200u);
    // std::less gives a total order for pointers to unrelated objects, which the plain < operator
    // does not promise. Since addresses set the order, the order of the keys in the text cannot be
    // read back from GetKeys.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const DomRef &x, const DomRef &y) {
        return std::less<const IDomReaderObject *>()(x.get(), y.get());
    }));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(map->GetMapItem("k" + std::to_string(i))->GetInt(), i);
}

TEST(DomLookup, GetKeysOnNonMapThrows) {
    for (const char *text : {"[]", "null", "\"a\"", "1"})
        EXPECT_EQ(ErrorText([&] { Parse(text)->GetKeys(); }), "Invalid Type") << text;
    EXPECT_TRUE(Parse("{}")->GetKeys().empty());
}

// ---------------------------------------------------------------------------
// Insert

TEST(DomInsert, SameKeyNodeIsIgnoredSameTextIsKept) {
    // A map tells entries apart by the key node itself, not by its text. Inserting the same node
    // again changes nothing and the first value stays, while a second node that also says "a"
    // becomes an entry of its own.
    DomRef map = NewNode();
    map->SetMap();
    DomRef key = map->CreateObject();
    key->SetString("a");
    DomRef first = map->CreateObject();
    first->SetInt64(1);
    DomRef second = map->CreateObject();
    second->SetInt64(2);
    map->Insert(key, first);
    map->Insert(key, second);
    EXPECT_EQ(map->Size(), 1u);
    EXPECT_EQ(map->GetMapItem("a"), first);

    DomRef other = map->CreateObject();
    other->SetString("a");
    map->Insert(other, second);
    EXPECT_EQ(map->Size(), 2u);
}

TEST(DomInsert, TypeIsNotChecked) {
    // Insert and Append store their nodes even in a null node, where both can be fetched again.
    // Size goes by the type and still says 0, so it is no proof that a node holds nothing.
    DomRef node = NewNode(); // NullType
    DomRef key = node->CreateObject();
    key->SetString("k");
    node->Insert(key, node->CreateObject());
    node->Append(node->CreateObject());
    EXPECT_EQ(node->Size(), 0u); // a null node counts nothing
    EXPECT_TRUE(node->GetMapItem("k")->IsNull());
    EXPECT_TRUE(node->GetArrayItem(0)->IsNull());
}

// ---------------------------------------------------------------------------
// Setters, Clear and CreateObject

TEST(DomSet, EachSetterClearsAndSets) {
    DomRef node = Parse("[1, {\"a\": 2}]");
    // Keeps a second reference to an item, so that its use count can show whether the node lets go
    // of it.
    DomRef keep = node->GetArrayItem(1);

    node->SetBool(true);
    EXPECT_EQ(node->GetType(), BoolType);
    EXPECT_TRUE(node->GetBool());
    EXPECT_EQ(node->Size(), 1u);
    EXPECT_THROW(node->GetArrayItem(0), std::exception); // items dropped
    // The count is down to 1: SetBool released the old items and did not merely hide them behind
    // the new type.
    EXPECT_EQ(keep.use_count(), 1);

    node->SetInt64(-42);
    EXPECT_EQ(node->GetInt(), -42);
    // UINT64_MAX has all 64 bits set, which read as a signed number is -1. Values above INT64_MAX
    // therefore come back negative.
    node->SetUInt64(UINT64_MAX); // read as signed
    EXPECT_EQ(node->GetType(), IntegerType);
    EXPECT_EQ(node->GetInt(), -1);
    node->SetUInt64(50);
    EXPECT_EQ(node->GetInt(), 50);
    // 1.5 has an exact form as a float, so widening it to a double does not change it and the
    // comparison may be exact.
    node->SetFloat(1.5f);
    EXPECT_EQ(node->GetType(), FloatType);
    EXPECT_EQ(node->GetFloat(), 1.5);
    node->SetDouble(-2.25);
    EXPECT_EQ(node->GetFloat(), -2.25);
    node->SetString("Hey THere");
    EXPECT_EQ(node->GetString(), "Hey THere");
    node->SetArray();
    EXPECT_EQ(node->GetType(), ArrayType);
    EXPECT_EQ(node->Size(), 0u);
    // Gives the array an item, so that the check after SetMap can tell dropped items from an array
    // that had none. GetArrayItem does not look at the type and would return a leftover.
    node->Append(node->CreateObject());
    node->SetMap();
    EXPECT_EQ(node->GetType(), MapType);
    EXPECT_EQ(node->Size(), 0u);
    EXPECT_THROW(node->GetArrayItem(0), std::exception);
    node->Clear();
    EXPECT_EQ(node->GetType(), NullType);
    EXPECT_EQ(node->Size(), 0u);
}

TEST(DomSet, SetBinaryThrowsAndLeavesBinaryType) {
    DomRef node = Parse("[1, 2]");
    // The exception comes after the change: the two old items are gone and the type is BinaryType,
    // so a caller that catches it does not get its former node back. The text ends in '!', unlike
    // the one from GetBinary.
    EXPECT_EQ(ErrorText([&] { node->SetBinary({1, 2, 3}); }), "Not Implemented!");
    EXPECT_EQ(node->GetType(), BinaryType);
    EXPECT_TRUE(node->IsBinary());
    EXPECT_EQ(node->Size(), 1u);
    EXPECT_EQ(node->ToText(), "");
    EXPECT_EQ(ErrorText([&] { node->GetArrayItem(0); }), "Out of Bounds");
}

TEST(DomSet, CreateObjectLeavesTheNodeAlone) {
    DomRef node = Parse("\"x\"");
    // CreateObject works as a factory on whatever node is at hand and neither links the new node
    // to it nor changes it. Append or Insert has to attach the result.
    DomRef fresh = node->CreateObject();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, node);
    EXPECT_EQ(fresh->GetType(), NullType);
    EXPECT_EQ(fresh->Size(), 0u);
    EXPECT_EQ(node->GetString(), "x");
    EXPECT_EQ(JsonObject().GetType(), NullType);
}

TEST(DomSet, SetStringStopsAtZero) {
    DomRef node = NewNode();
    node->SetString("ab\0cd");
    EXPECT_EQ(node->GetString(), "ab");
}

// ---------------------------------------------------------------------------
// Writing

TEST(DomWrite, BuiltResultExample) {
    DomRef root = NewNode();
    root->SetArray();
    // Empty nodes are appended first and filled afterwards. This works because GetArrayItem hands
    // out the node in the tree and not a copy.
    for (int i = 0; i < 4; ++i)
        root->Append(root->CreateObject());
    root->GetArrayItem(0)->SetUInt64(50);
    root->GetArrayItem(1)->SetUInt64(7);
    root->GetArrayItem(2)->SetMap();
    DomRef inner = root->GetArrayItem(3);
    inner->SetArray();
    DomRef text = root->CreateObject();
    text->SetString("Hey THere");
    inner->Append(text);
    // Numbers are written without a blank after them, while the other values end with one. Hence
    // "50, 7" but "{ } , [".
    EXPECT_EQ(root->ToText(), "[ 50, 7, { } , [ \"Hey THere\" ] ] ");
}

TEST(DomWrite, BuiltSpecExample) {
    DomRef root = NewNode();
    root->SetArray();
    for (int64_t v : {8, 48, 123}) {
        DomRef n = root->CreateObject();
        n->SetInt64(v);
        root->Append(n);
    }
    DomRef map = root->CreateObject();
    map->SetMap();
    root->Append(map);
    DomRef s = root->CreateObject();
    s->SetString("Hey THere");
    root->Append(s);
    EXPECT_EQ(root->ToText(), "[ 8, 48, 123, { } , \"Hey THere\" ] ");
}

TEST(DomWrite, Forms) {
    struct WriteCase {
        const char *text;
        const char *form;
    };
    // Integer nodes are written as GetInt reads them, so 1e3 becomes 1000 and 2^63 becomes
    // INT64_MIN. Floats keep a '.' so that they are parsed as floats again: 1.0e-7 gives 1.0e-07,
    // whereas 1e-7 is an integer node and gives 0. An infinite float has no JSON form and is
    // written as null.
    const WriteCase cases[] = {
        {"[8,48,123,{},\"Hey THere\"]", "[ 8, 48, 123, { } , \"Hey THere\" ] "},
        {"[]", "[ ] "},
        {"{}", "{ } "},
        {"[[],[[]]]", "[ [ ] , [ [ ] ] ] "},
        {"true", "true "},
        {"false", "false "},
        {"null", "null "},
        {"-5", "-5"},
        {"1e3", "1000"},
        {"9223372036854775808", "-9223372036854775808"},
        {"\"a\\\"b\\n\"", "\"a\"b\n\" "}, // written as it is, unescaped
        {"[true,null]", "[ true , null ] "},
        // Our own choices: floats read back exactly and keep a '.', maps keep their entries.
        {"2.5", "2.5"},
        {"2.0", "2.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1e-7", "0"}, // an integer node, truncated by GetInt
        {"1.0e-7", "1.0e-07"},
        {"1.5e300", "1.5e+300"},
        {"1.0e20", "1.0e+20"},
        {"1.5e999", "null"},
        {"{\"a\":1}", "{ \"a\" : 1} "},
        {"{\"a\":{\"b\":[]}}", "{ \"a\" : { \"b\" : [ ] } } "},
    };
    for (const WriteCase &c : cases)
        EXPECT_EQ(Parse(c.text)->ToText(), c.form) << c.text;
}

TEST(DomWrite, MapEntriesRoundTrip) {
    DomRef map = Parse("{\"a\":1,\"b\":[2.5,\"x\"],\"c\":{}}");
    // Entries are looked up by key and the text is not compared, since the order in which a map is
    // written may differ from the input.
    DomRef again = Parse(map->ToText());
    ASSERT_EQ(again->Size(), 3u);
    EXPECT_EQ(again->GetMapItem("a")->GetInt(), 1);
    EXPECT_EQ(again->GetMapItem("b")->GetArrayItem(0)->GetFloat(), 2.5);
    EXPECT_EQ(again->GetMapItem("b")->GetArrayItem(1)->GetString(), "x");
    EXPECT_TRUE(again->GetMapItem("c")->IsMap());
}

TEST(DomWrite, RoundTripKeepsText) {
    for (const char *text : {"[48,9,{},\"demo/simple\",[\"a\"]]", "[1,2.5,-0.5,1e300,true,null]",
                             "[[[[\"x\"]]],{},[]]", "0.30000000000000004"}) {
        // The first output is the reference and not the input, whose spacing differs. The maps
        // among the samples are empty and the strings need no escapes, so a second pass must give
        // the same text.
        const std::string once = Parse(text)->ToText();
        EXPECT_EQ(Parse(once)->ToText(), once) << text;
    }
}

TEST(DomWrite, MapEntryWithNonStringKeyIsLeftOut) {
    DomRef map = NewNode();
    map->SetMap();
    DomRef key = map->CreateObject();
    key->SetInt64(1);
    // The map holds one entry but is written as if it were empty, because a JSON key has to be a
    // string. The entry is dropped without an error.
    map->Insert(key, map->CreateObject());
    EXPECT_EQ(map->ToText(), "{ } ");
}

// ---------------------------------------------------------------------------
// Nesting depth

TEST(DomDepth, AtTheLimitParses) {
    // Each bracket is one level, so this nests to exactly kMaxDomDepth. Writing and parsing the
    // result again shows that the writer copes with the same depth.
    const std::string arrays = Repeat("[", kMaxDomDepth) + Repeat("]", kMaxDomDepth);
    DomRef root = Parse(arrays);
    EXPECT_EQ(root->ToText(), Repeat("[ ", kMaxDomDepth) + Repeat("] ", kMaxDomDepth));
    EXPECT_EQ(Parse(root->ToText())->ToText(), root->ToText());

    // The inner {} is a level of its own, so only kMaxDomDepth - 1 maps go round it.
    const std::string maps =
        Repeat("{\"a\":", kMaxDomDepth - 1) + "{}" + Repeat("}", kMaxDomDepth - 1);
    EXPECT_TRUE(Parse(maps)->IsMap());
    // One repeat opens an array and a map, two levels, so half as many are needed. The scalar 1
    // adds none.
    const std::string mixed =
        Repeat("[{\"a\":", kMaxDomDepth / 2) + "1" + Repeat("}]", kMaxDomDepth / 2);
    EXPECT_TRUE(Parse(mixed)->IsArray());
}

TEST(DomDepth, OnePastTheLimitThrows) {
    const unsigned n = kMaxDomDepth + 1;
    EXPECT_THROW(Parse(Repeat("[", n) + Repeat("]", n)), ParseException);
    // n - 1 maps and the inner {} make n levels, one more than is allowed.
    EXPECT_THROW(Parse(Repeat("{\"a\":", n - 1) + "{}" + Repeat("}", n - 1)), ParseException);
    // With an even limit, n / 2 rounds down and the pairs alone just reach the limit; the [1] in
    // the middle is the level too many. With a limit of 8, n is 9, and four pairs plus one array
    // make 9 levels.
    EXPECT_THROW(Parse(Repeat("[{\"a\":", n / 2) + "[1]" + Repeat("}]", n / 2)), ParseException);
}

TEST(DomDepth, MillionDeepThrowsInsteadOfOverflowing) {
    // A parser that recursed without a limit would run out of stack here and take the whole test
    // program down. The first two texts are also unclosed, but the third is well formed apart from
    // its depth, so there the limit alone must refuse it.
    EXPECT_THROW(Parse(std::string(1000000, '[')), ParseException);
    EXPECT_THROW(Parse(Repeat("{\"a\":", 1000000)), ParseException);
    EXPECT_THROW(Parse(Repeat("[", 1000000) + Repeat("]", 1000000)), ParseException);
}

// ---------------------------------------------------------------------------
// Size of the work

TEST(DomScale, WideDocumentsParse) {
    // Builds an array and a map with 100,000 entries side by side. No time is checked, but work
    // that grows with the square of the width would make the run noticeably slow.
    std::string array = "[";
    std::string map = "{";
    for (int i = 0; i < 100000; ++i) {
        if (i) {
            array += ',';
            map += ',';
        }
        array += std::to_string(i);
        map += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    array += "]";
    map += "}";
    DomRef a = Parse(array);
    EXPECT_EQ(a->Size(), 100000u);
    // The last entry of each is read, which shows that the contents were kept to the end and not
    // just counted.
    EXPECT_EQ(a->GetArrayItem(99999)->GetInt(), 99999);
    DomRef m = Parse(map);
    EXPECT_EQ(m->Size(), 100000u);
    EXPECT_EQ(m->GetMapItem("k99999")->GetInt(), 99999);
}

} // namespace
