// ovkctl tokens list [--origin ORIGIN] [--json] | remove NAME [--origin ORIGIN]
#include <unistd.h>

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <json/json.h>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"
#include "ctl/host_user.h"
#include "ctl/origin_text.h"
#include "ctl/plugin_settings.h"
#include "ctl/shown_text.h"
#include "ctl/token_files.h"
#include "platform/settings.h"
#include "rules/json_object.h"
#include "rules/origin_directory.h"
#include "rules/token_names.h"
#include "rules/utc_time_text.h"

namespace ovkctl {
namespace {

// One object serves both subcommands. The callback points originOption at the option of the
// subcommand that ran, and its count() tells an --origin that was not given from one given as an
// empty text.
struct TokensOptions {
    std::string origin;
    CLI::Option *originOption = nullptr;
    bool json = false;
    std::string name;
};

// Parentheses mark the texts that are no origin: "(no origin)" for the token directory itself, and
// "(domain NAME)" for a directory that no origin could be derived from.
std::string OwnerText(const TokenFile &token) {
    if (token.directory.empty())
        return "(no origin)";
    if (token.origin)
        return Shown(*token.origin);
    return "(domain " + Shown(token.directory) + ")";
}

// The directory of --origin, as the plug-in names it for that origin's pages; the
// token directory itself without the option. Nothing, with the exit code set, for an
// origin no page could file under.
std::optional<std::string> SelectedDirectory(const TokensOptions &options, CtlContext &context) {
    if (!options.originOption || options.originOption->count() == 0)
        return std::string();
    // An empty --origin counts as given. Taking it for a missing option would select the tokens of
    // local programs, which is not what was asked for.
    if (options.origin.empty()) {
        std::cerr << "ovkctl: error: --origin needs an origin, such as https://bank.example\n";
        context.exitCode = kExitUsage;
        return std::nullopt;
    }
    // Written as browsers send it, as the plug-in named the directory; a text that
    // is no origin (an alternate domain's) is taken as it stands.
    std::string why;
    // The reason in why is not used, because a text that cannot be serialised is no error here.
    std::string directory = ovk::rules::OriginDirectoryName(
        SerialiseOrigin(options.origin, why).value_or(options.origin));
    if (!ovk::rules::IsTokenDomain(directory)) {
        std::cerr << "ovkctl: error: no page of " << Shown(options.origin)
                  << " can file tokens: its directory name would be longer than "
                  << ovk::rules::kMaxTokenDomainChars << " characters; check the origin\n";
        context.exitCode = kExitFailed;
        return std::nullopt;
    }
    return directory;
}

// As root, the store of the running host's user (a system-wide service's), else of the
// token directory's owner.
uid_t StoreOwner(const CtlContext &context, const std::string &installDir) {
    std::optional<uid_t> hostUser;
    // The host is asked only as root, because ExpectedStoreOwner ignores the answer for other
    // users. Without an answer hostUser stays empty and the token directory's owner decides.
    if (geteuid() == 0)
        if (auto host = RunningHostUser(context.adminSocket))
            hostUser = host->uid;
    return ExpectedStoreOwner(installDir, hostUser);
}

// Writes to standard error, so the table or JSON on standard output stays whole for a script. It
// only ever changes the exit code to kExitIoError, so the caller has to set kExitOk before the
// call, not after it.
void ReportProblems(const StoreListing &listing, CtlContext &context) {
    for (const StoreProblem &problem : listing.problems) {
        std::cerr << "ovkctl: warning: " << Shown(problem.finding);
        if (problem.fatal)
            std::cerr << "; its tokens are not listed";
        if (!problem.action.empty())
            std::cerr << " (" << Shown(problem.action) << ")";
        std::cerr << '\n';
        // What the store will not use could not be read: the list is not complete.
        if (problem.fatal)
            context.exitCode = kExitIoError;
    }
}

// Goes over the rows twice, first to find the widest cell of each column, headings included, then
// to print. Widths are counted in bytes, on the text as Shown returns it, since that is what gets
// printed.
void PrintTable(const std::vector<TokenFile> &tokens) {
    std::vector<std::array<std::string, 4>> rows = {{"ORIGIN", "NAME", "SIZE", "MODIFIED"}};
    for (const TokenFile &token : tokens)
        rows.push_back({OwnerText(token), Shown(token.name), std::to_string(token.size),
                        ovk::rules::UtcTimeText(static_cast<std::time_t>(token.modified))});
    std::array<std::size_t, 4> width{};
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus two spaces: a cell of 4 characters in a column of
            // width 6 gets 6 - 4 + 2 = 4. The last column gets none, so lines do not end in
            // blanks.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << '\n';
    }
}

// Names are passed on as they are and not through Shown, so that a script gets the real file name.
// The list is created as an array because a default Json::Value would print null when there are no
// tokens.
void PrintJson(const std::vector<TokenFile> &tokens) {
    Json::Value list(Json::arrayValue);
    for (const TokenFile &token : tokens) {
        Json::Value item;
        // Null both for the token directory's own files and for a domain that no origin was
        // derived from; "directory" tells them apart, being empty for the former.
        item["origin"] = token.origin ? Json::Value(*token.origin) : Json::Value();
        item["directory"] = token.directory;
        item["name"] = token.name;
        item["size"] = Json::UInt64(token.size);
        item["modified"] = ovk::rules::UtcTimeText(static_cast<std::time_t>(token.modified));
        list.append(item);
    }
    std::cout << ovk::rules::IndentedJson(list) << '\n';
}

void RunList(const TokensOptions &options, CtlContext &context) {
    auto directory = SelectedDirectory(options, context);
    if (!directory)
        return;
    UsePluginSettings(context.settingsPath);
    const std::string installDir = ovk::platform::ReadInstallDirSetting();
    // Without --origin SelectedDirectory returns an empty string, which ListTokens would take for
    // the token directory alone. all turns that into nullopt, so that the domains are listed too.
    const bool all = !options.originOption || options.originOption->count() == 0;
    StoreListing listing = ListTokens(installDir, StoreOwner(context, installDir),
                                      all ? std::nullopt : std::optional<std::string>(*directory));
    if (!listing.readError.empty()) {
        std::cerr << "ovkctl: error: " << listing.readError << "; check \"InstallDir\" in "
                  << context.settingsPath << '\n';
        context.exitCode = kExitIoError;
        return;
    }
    // Set before ReportProblems, which may replace it; the other way round, an incomplete list
    // would exit as a success.
    context.exitCode = kExitOk;
    ReportProblems(listing, context);
    // Comes before the check for an empty list, so that a script gets an empty array and not a
    // sentence.
    if (options.json) {
        PrintJson(listing.tokens);
        return;
    }
    if (listing.tokens.empty()) {
        std::cout << "no tokens" << (all ? "" : " for " + Shown(options.origin)) << " in "
                  << Shown(listing.tokenDirectory) << '\n';
        return;
    }
    PrintTable(listing.tokens);
}

// Without --origin the name is looked up among the local programs' tokens only; when pages
// filed it, the message names the --origin to give, as "tokens list" showed it.
std::string OriginsFiling(const std::string &installDir, uid_t owner, const std::string &name) {
    // Lists the whole store again, domains included, because RemoveToken looked only in the token
    // directory.
    StoreListing listing = ListTokens(installDir, owner);
    std::vector<std::string> origins;
    for (const TokenFile &token : listing.tokens) {
        if (token.name != name || token.directory.empty())
            continue;
        // An alternate domain's directory is given as its own name, when that names it.
        std::string origin = token.origin.value_or(token.directory);
        // A domain without an origin is suggested only if its name maps to itself; otherwise the
        // suggested --origin would select a different directory.
        if (token.origin || ovk::rules::OriginDirectoryName(origin) == origin)
            origins.push_back(origin);
    }
    if (origins.empty())
        return {};
    // Shown with the rest of the message.
    std::string text = "; pages of " + origins.front();
    // With three origins A, B and C, i = 1 adds ", B" and i = 2, the last, adds " and C". The
    // command that follows names only the first of them.
    for (std::size_t i = 1; i < origins.size(); ++i)
        text += (i + 1 == origins.size() ? " and " : ", ") + origins[i];
    text += " filed a token of that name: ovkctl tokens remove " + ShellWord(name) + " --origin " +
            ShellWord(origins.front());
    return text;
}

// The cases other than kRemoved break out of the switch to the one error line at the end, where
// Shown escapes the whole message, the hint of OriginsFiling included.
void RunRemove(const TokensOptions &options, CtlContext &context) {
    auto directory = SelectedDirectory(options, context);
    if (!directory)
        return;
    UsePluginSettings(context.settingsPath);
    const std::string installDir = ovk::platform::ReadInstallDirSetting();
    const uid_t owner = StoreOwner(context, installDir);
    RemoveOutcome outcome = RemoveToken(installDir, owner, *directory, options.name);
    switch (outcome.result) {
    case RemoveResult::kRemoved:
        std::cout << "removed " << Shown(outcome.path) << '\n';
        context.exitCode = kExitOk;
        return;
    case RemoveResult::kNotFound:
        if (directory->empty())
            outcome.message += OriginsFiling(installDir, owner, options.name);
        context.exitCode = kExitFailed;
        break;
    case RemoveResult::kNotAToken:
    case RemoveResult::kRefusedName:
        context.exitCode = kExitFailed;
        break;
    // The store could not be used or a system call failed, which gets another exit code than a
    // name that is wrong or not there.
    case RemoveResult::kUnsafe:
    case RemoveResult::kFailed:
        context.exitCode = kExitIoError;
        break;
    }
    std::cerr << "ovkctl: error: " << Shown(outcome.message) << '\n';
}

} // namespace

// Only registers the commands; the callbacks run when CLI11 parses the command line. Each holds a
// share of options, which keeps the bound variables alive after this function returns. context is
// captured by reference and has to outlive the parse.
void AddTokensCommand(CLI::App &app, CtlContext &context) {
    auto options = std::make_shared<TokensOptions>();
    auto *tokens = app.add_subcommand(
        "tokens", "The tokens pages filed in the token store (\"InstallDir\" of the settings "
                  "file): list them, or remove one. Their contents are never shown.");
    // Exactly one subcommand is needed, so a bare "ovkctl tokens" is an error.
    tokens->require_subcommand(1);

    auto *list = tokens->add_subcommand(
        "list", "Lists the filed tokens: origin, name, size and time of the last change. "
                "Without --origin every token, with the origin it belongs to or \"(no origin)\" "
                "for those of local programs.");
    list->add_option("--origin", options->origin,
                     "only the tokens of this origin's pages, such as https://bank.example");
    list->add_flag("--json", options->json,
                   "an array of {origin, directory, name, size, modified} for scripts");
    list->callback([options, list, &context] {
        // Both subcommands have an --origin bound to the same string, so the option to count is
        // known only once one of them runs.
        options->originOption = list->get_option("--origin");
        RunList(*options, context);
    });

    auto *remove = tokens->add_subcommand(
        "remove", "Removes one filed token. Exits 1 when there is no such token.");
    remove->add_option("NAME", options->name, "the token's name, as \"tokens list\" shows it")
        ->required();
    remove->add_option("--origin", options->origin,
                       "the origin whose pages filed it; without it, a token of a local "
                       "program (\"(no origin)\")");
    remove->callback([options, remove, &context] {
        options->originOption = remove->get_option("--origin");
        RunRemove(*options, context);
    });
}

} // namespace ovkctl
