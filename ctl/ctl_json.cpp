/*
 * Reads and prints JSON through jsoncpp with a fresh reader or writer for each call, so calls
 * share no state; a failed parse, thrown or reported, ends as an empty result.
 */
#include "ctl/ctl_json.h"

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace ovkctl {

std::optional<Json::Value> ParseJsonObject(std::string_view text, std::string *why) {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception &e) {
        errors = e.what(); // nested past the reader's limit
    }
    // Text that parses but holds an array or a number gives nothing too, yet leaves why as it was,
    // since the parser had no complaint.
    if (!parsed && why)
        *why = errors;
    if (!parsed || !root.isObject())
        return std::nullopt;
    return root;
}

std::string CompactJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string IndentedJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, value);
}

} // namespace ovkctl
