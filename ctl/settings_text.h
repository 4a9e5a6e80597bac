// One member of a settings file's text set to an array of strings, every other byte of the
// text as it was: an operator's file keeps its layout, order, comments and other values.
#ifndef OVKCTL_SETTINGS_TEXT_H
#define OVKCTL_SETTINGS_TEXT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovkctl {

struct MemberEdit {
    std::string text;
    bool added = false; // the object had no such member; it now ends with one
};

// text is a JSON object as the host reads it (comments and trailing commas allowed);
// member is looked for at its top level only. The array is written in the file's style:
// one string per line, indented one step deeper than the member, when the old array
// spanned lines or the members stand on lines of their own; else on one line. Nothing,
// with error set, when the text cannot be followed or holds the member twice.
std::optional<MemberEdit> SetStringArrayMember(std::string_view text, std::string_view member,
                                               const std::vector<std::string> &values,
                                               std::string &error);

// The whole text of a new file that holds only the member.
std::string NewObjectWithMember(std::string_view member, const std::vector<std::string> &values);

} // namespace ovkctl

#endif
