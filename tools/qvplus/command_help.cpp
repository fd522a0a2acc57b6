// SPDX-License-Identifier: MIT
// What `qvplus help COMMAND` and `qvplus COMMAND --help` show beyond the
// usage line: each argument's meaning and two examples, per command; the
// manual page takes its EXAMPLES from here too.
#include <cstring>
#include <string>

#include "cli.hpp"

namespace cli {

namespace {

// Holds the fixed help texts and prints the help page of one command. help_of looks a command up
// by name in the table, and print_command_help joins that entry with the command's own usage and
// summary and with the rows of option_table that name the command. The three sources are linked by
// the command's name alone, so an entry whose name differs from the command's is not found, and
// its arguments and examples drop out of the page without an error.
const std::vector<command_help> kHelp = {
        {"version", {}, {"qvplus version", "qvplus --version"}},
        {"login",
         {{"EMAIL", "the account's e-mail address; the password comes from --password-file or stdin"}},
         {"qvplus login me@example.com --save < password.txt",
          "qvplus --password-file pw.txt --auth-url https://auth.example.com login me@example.com"}},
        {"logout", {}, {"qvplus logout", "qvplus logout && qvplus login me@example.com --save"}},
        {"title",
         {{"IMDB_ID", "the title's id, such as tt0133093"}},
         {"qvplus title tt0133093", "qvplus --fake routes.json --base-url https://cat.test title tt0133093"}},
        {"tv",
         {{"IMDB_ID", "the series' id"}, {"SEASON", "the season number (-1: the service's default)"}},
         {"qvplus tv tt0903747 1", "qvplus tv tt0903747 -1"}},
        {"person",
         {{"ID_OR_NAME", "a person's id (nm...) or name"}},
         {"qvplus person nm0000206", "qvplus person 'Keanu Reeves'"}},
        {"search",
         {{"QUERY", "the words to look for"}, {"PAGE", "the page of results, from 1 (default 1)"}},
         {"qvplus search matrix", "qvplus search 'the matrix' 2"}},
        {"account", {}, {"qvplus account", "qvplus --token-file token.txt account"}},
        {"browse",
         {{"KIND", "movie or tv"},
          {"LIST_NAME", "the list, such as popular or top_rated"},
          {"PAGE", "the page, from 1 (default 1)"}},
         {"qvplus browse movie popular", "qvplus browse tv top_rated 3"}},
        {"watchlist", {}, {"qvplus watchlist", "qvplus --profile 1 watchlist"}},
        {"prewarm",
         {{"IMDB_ID", "the title's id"},
          {"SEASON", "the season (-1 for a film)"},
          {"EPISODE", "the episode (-1 for a film)"}},
         {"qvplus prewarm tt0903747 1 1", "qvplus prewarm tt0133093 -1 -1"}},
        {"home",
         {{"PROFILE", "the profile (-1 or left out: the active one)"},
          {"CAP", "the most items per shelf (0: the service's default)"}},
         {"qvplus home", "qvplus --cache-dir ~/.cache/qvplus home 1 20"}},
        {"home-cached",
         {{"PROFILE", "the profile (-1 or left out: the active one)"}},
         {"qvplus --cache-dir ~/.cache/qvplus home-cached", "qvplus --cache-dir ~/.cache/qvplus home-cached 1"}},
        {"continue",
         {{"PROFILE", "the profile (-1 or left out: the active one)"}},
         {"qvplus continue", "qvplus continue 1"}},
        {"watch",
         {{"IMDB_ID", "the title's id"},
          {"SEASON", "the season (-1 for a film)"},
          {"EPISODE", "the episode (-1 for a film)"},
          {"NATIVE_MODE", "1: the player plays files natively (default 0)"},
          {"FILE_INDEX", "the file to play among the choices (default 0)"}},
         {"qvplus watch tt0903747 1 1", "qvplus watch tt0133093 -1 -1 1 2"}},
        {"save-progress",
         {{"IMDB_ID", "the title's id"},
          {"SEASON", "the season (-1 for a film)"},
          {"EPISODE", "the episode (-1 for a film)"},
          {"POSITION_SEC", "seconds played"},
          {"DURATION_SEC", "the length in seconds"},
          {"FILE_SIZE", "the played file's size in bytes"}},
         {"qvplus --arm-writes save-progress tt0903747 1 2 30 2700 1468006400",
          "qvplus --arm-writes save-progress tt0133093 -1 -1 600 8160 0"}},
        {"watchlist-set",
         {{"IMDB_ID", "the title's id"}, {"add|remove", "what to do with it"}},
         {"qvplus --arm-writes watchlist-set tt0133093 add", "qvplus --arm-writes watchlist-set tt0133093 remove"}},
        {"files",
         {{"IMDB_ID", "the title's id"},
          {"USER_ID", "the user whose servers and progress count (--user; default: the signed-in user)"},
          {"PROFILE_ID", "the profile whose progress counts (--profile; default: the active one)"},
          {"HAS_AURELLE", "1 when the account is of the aurelle tier, which may ask the global file index (--aurelle)"},
          {"SEASON", "the season (--season; -1 for a film)"},
          {"EPISODE", "the episode (--episode; -1 for a film)"}},
         {"qvplus files tt0903747 --season 1 --episode 2 --aurelle", "qvplus files tt0133093 u1 0 1 -1 -1"}},
        {"group", {{"GROUP_ID", "the runtime group's id"}}, {"qvplus group 42", "qvplus --verbose group 42"}},
        {"resolve",
         {{"ENTRY_URI", "the entry's URI from files (magnet:, runtimeconfig://, a URL)"},
          {"CONTENT_SOURCE", "the entry's content source from files"},
          {"CONFIGS.json", "a file with the user's server configurations"},
          {"SEASON", "the season, with EPISODE and FULL_SEASON"},
          {"EPISODE", "the episode"},
          {"FULL_SEASON", "1 to resolve a whole season's pack"}},
         {"qvplus resolve https://cdn.example.com/v.mp4 Http",
          "qvplus resolve 'magnet:?xt=urn:btih:abc' Torrent configs.json 1 2 0"}},
        {"subtitles",
         {{"IMDB_ID", "the title's id"},
          {"SEASON", "the season (-1 for a film)"},
          {"EPISODE", "the episode (-1 for a film)"},
          {"FILE_SIZE", "the video file's size in bytes (0: unknown)"}},
         {"qvplus subtitles tt0903747 1 1 0", "qvplus subtitles tt0133093 -1 -1 1468006400"}},
        {"trailer",
         {{"IMDB_ID", "the title's id"}},
         {"qvplus trailer tt0133093", "qvplus --verbose trailer tt0133093"}},
        {"resize",
         {{"IMAGE_URL", "an image URL with /t/p/original/"}, {"WIDTH", "the width in pixels (0: the original)"}},
         {"qvplus resize https://img.example.com/t/p/original/a.jpg 185",
          "qvplus resize https://img.example.com/t/p/original/a.jpg 0"}},
        {"serve",
         {{"ROUTES.json", "the route file (see ROUTE FILES)"}},
         {"qvplus serve routes.json --port 8080", "qvplus serve routes.json --port 0 --once"}},
        {"help", {{"COMMAND", "the command to explain"}}, {"qvplus help", "qvplus help files"}},
};

}  // namespace

// Compares the names one by one, with case counting and no prefixes accepted, so "watch" does not
// find "watchlist". `name` must not be NULL, because strcmp reads it.
const command_help *help_of(const char *name) {
    // The loop variable must stay a reference: the address of a copy would dangle as soon as the
    // function returned. The pointer handed out refers to the constant table and stays good until
    // the program's static objects are destroyed.
    for (const command_help &h : kHelp)
        if (!std::strcmp(h.name, name)) return &h;
    // Callers have to expect this result, as print_command_help does: it then leaves out the
    // arguments and the examples.
    return nullptr;
}

// Writes the sections in a fixed order and drops the heading of one that would be empty. The
// results of the writes are not looked at, so a caller that cares about a full disk or closed pipe
// has to check `to` itself.
void print_command_help(FILE *to, const command &cmd) {
    // The middle %s is a space only when there is a usage text, so a command without arguments
    // leaves no trailing blank. `usage` may be empty but not NULL, since its first character is
    // read here.
    std::fprintf(to, "usage: qvplus [options] %s%s%s\n  %s\n", cmd.name, *cmd.usage ? " " : "", cmd.usage, cmd.summary);
    const command_help *h = help_of(cmd.name);
    // Entries such as "logout" have an empty argument list and get no heading.
    if (h && !h->arguments.empty()) {
        std::fputs("\narguments:\n", to);
        // The names are padded to 14 columns, which is the length of CONTENT_SOURCE, the longest
        // one in the table. A longer name would not be cut, but would push its meaning out of
        // line.
        for (const auto &a : h->arguments) std::fprintf(to, "  %-14s %s\n", a.first, a.second);
    }
    // Whether a matching option was found is known only during the walk, so this flag lets the
    // first match print the heading.
    bool any = false;
    for (const option_def &o : option_table()) {
        // Options that belong to all commands have a NULL `command`. They are skipped here, and
        // the test has to come first because strcmp must not get NULL. The page's last line tells
        // the reader where to find them.
        if (!o.command || std::strcmp(o.command, cmd.name) != 0) continue;
        if (!any) std::fputs("\noptions of this command:\n", to);
        any = true;
        // The string from option_head is a temporary that lives until the end of this statement,
        // so its c_str() may be used inside the call but not kept.
        std::fprintf(to, "  %-34s %s\n", option_head(o).c_str(), o.help);
    }
    if (h) {
        std::fputs("\nexamples:\n", to);
        // Prints both elements of the array. An entry given just one example would leave the
        // second pointer NULL, which must not reach %s, so each new entry needs two.
        for (const char *e : h->examples) std::fprintf(to, "  %s\n", e);
    }
    std::fputs("\nqvplus --help lists the options of every command.\n", to);
}

}  // namespace cli
