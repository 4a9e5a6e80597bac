// The message document model alone: the input is a JSON text. A text either fails with
// ParseException or gives a tree whose every node answers its getters by its type; its
// ToText parses again, and where the writer can express the tree (no string that needs
// escaping, no integer-typed number that is not a whole 64-bit value) the second tree
// equals the first.
#include "fuzz_support.h"
#include "wamp/dom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using ovk::fuzz::Check;
using ovk::fuzz::Fail;

// The getter succeeds on the wanted type and throws the cast error on every other.
template <typename Getter>
void ExpectCast(const IDomReaderObject &node, Getter get, DomType wanted, const char *suffix) {
    bool threw = false;
    try {
        get(node);
    } catch (const std::exception &e) {
        threw = true;
        std::string text = std::string("Invalid Cast: ") + TypeName(node.GetType()) + suffix;
        Check(text == e.what(), std::string("cast error text ") + e.what() + " for " + text);
    }
    Check(threw == (node.GetType() != wanted),
          std::string("getter") + suffix + " on " + TypeName(node.GetType()));
}

bool ThrowsText(const std::function<void()> &call, const char *text) {
    try {
        call();
    } catch (const std::exception &e) {
        return std::strcmp(e.what(), text) == 0;
    }
    return false;
}

bool Expressible(const std::string &s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// Checks one node and its children; builds a form of the tree in which map entries are
// sorted, so two trees compare whatever order their entries are kept in. Clears
// expressible where the writer cannot render the node faithfully.
std::string Walk(const DomRef &ref, bool &expressible, unsigned depth) {
    Check(ref != nullptr, "a null node in the tree");
    Check(depth <= kMaxDomDepth, "a tree deeper than the parser's limit");
    const IDomReaderObject &node = *ref;
    const DomType type = node.GetType();
    Check(type >= NullType && type <= MapType && type != BinaryType, "parsed node type");
    Check(node.IsValid(), "IsValid");
    ExpectCast(
        node, [](const IDomReaderObject &n) { n.GetBool(); }, BoolType, " to Bool");
    ExpectCast(
        node, [](const IDomReaderObject &n) { n.GetFloat(); }, FloatType, " to Float");
    ExpectCast(
        node, [](const IDomReaderObject &n) { n.GetInt(); }, IntegerType, " to Int");
    ExpectCast(
        node, [](const IDomReaderObject &n) { n.GetString(); }, StringType, " to String");
    Check(ThrowsText([&] { node.GetBinary(); }, "Not Implemented"), "GetBinary");
    // Only arrays have items: past the end is Size for them, 0 for everything else.
    Check(ThrowsText([&] { node.GetArrayItem(type == ArrayType ? node.Size() : 0); },
                     "Out of Bounds"),
          "GetArrayItem past the end");

    switch (type) {
    case NullType:
        Check(node.Size() == 0, "Size of null");
        return "n";
    case BoolType:
        Check(node.Size() == 1, "Size of bool");
        return node.GetBool() ? "t" : "f";
    case FloatType: {
        Check(node.Size() == 1, "Size of float");
        double value = node.GetFloat();
        if (!std::isfinite(value))
            expressible = false;
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return "d" + std::to_string(bits);
    }
    case IntegerType: {
        Check(node.Size() == 1, "Size of integer");
        // The writer renders what GetInt gives, so that is what a round trip keeps.
        return "i" + std::to_string(node.GetInt());
    }
    case StringType: {
        Check(node.Size() == 1, "Size of string");
        std::string value = node.GetString();
        if (!Expressible(value))
            expressible = false;
        return "s" + std::to_string(value.size()) + ":" + value;
    }
    case ArrayType: {
        Check(ThrowsText([&] { node.GetKeys(); }, "Invalid Type"), "GetKeys of an array");
        std::string form = "[";
        for (uint64_t i = 0; i < node.Size(); ++i) {
            Check(node.ItemAt(i) == node.GetArrayItem(i), "ItemAt and GetArrayItem differ");
            form += Walk(node.ItemAt(i), expressible, depth + 1) + ",";
        }
        return form + "]";
    }
    case MapType: {
        std::vector<DomRef> keys = node.GetKeys();
        Check(keys.size() == node.Size(), "GetKeys and Size differ");
        std::map<std::string, int> count;
        for (const DomRef &key : keys) {
            Check(key && key->IsString(), "a map key that is not a string");
            ++count[key->GetString()];
        }
        std::vector<std::string> entries;
        for (const DomRef &key : keys) {
            // Lookup gives the first entry of that text in the map's own order, so only
            // the value of a key that occurs once is known to belong to it (and walking
            // the shared first value once per duplicate could take exponential time).
            // The values of the others stay unseen, so the round trip cannot be judged.
            const std::string text = key->GetString();
            DomRef value = node.GetMapItem(text);
            Check(value == node.ItemByKey(text), "ItemByKey and GetMapItem differ");
            if (count[text] > 1)
                expressible = false;
            std::string valueForm = count[text] == 1 ? Walk(value, expressible, depth + 1) : "?";
            entries.push_back(Walk(key, expressible, depth + 1) + "=" + valueForm);
        }
        std::sort(entries.begin(), entries.end());
        std::string form = "{";
        for (const std::string &entry : entries)
            form += entry + ",";
        return form + "}";
    }
    default:
        Fail("unreachable node type");
    }
}

DomRef Parse(const std::string &text, bool &failed) {
    failed = false;
    try {
        return ParseJsonDocument(text.c_str(), text.size());
    } catch (const ParseException &) {
        failed = true;
    } catch (const std::exception &e) {
        Fail(std::string("the parser threw something else: ") + e.what());
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text is followed by a zero byte, as the model requires of its callers.
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool failed = false;
    DomRef root = Parse(text, failed);
    if (failed)
        return 0;

    bool expressible = true;
    const std::string form = Walk(root, expressible, 0);
    const std::string written = root->ToText();
    if (!expressible)
        return 0;
    DomRef again = Parse(written, failed);
    Check(!failed, "the writer's text does not parse: " + written);
    bool expressibleAgain = true;
    Check(Walk(again, expressibleAgain, 0) == form, "the round trip changed the tree: " + written);
    Check(again->ToText().size() == written.size(), "writing is not stable: " + written);
    return 0;
}
