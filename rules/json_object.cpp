#include "rules/json_object.h"

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace ovk::rules {
namespace {

std::string Written(const Json::Value &value, const char *indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, value);
}

} // namespace

std::optional<Json::Value> ParseJsonObject(std::string_view text, std::string *why) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            if (why)
                *why = errors;
            return std::nullopt;
        }
    } catch (const std::exception &e) {
        if (why)
            *why = e.what(); // nested past the reader's limit
        return std::nullopt;
    }
    if (!root.isObject())
        return std::nullopt;
    return root;
}

std::string CompactJson(const Json::Value &value) {
    return Written(value, "");
}

std::string IndentedJson(const Json::Value &value) {
    return Written(value, "  ");
}

} // namespace ovk::rules
