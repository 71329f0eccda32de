/*
 * Registers two subcommands whose work runs in callbacks after the command line is parsed. The
 * first sends each named file, or standard input saved to a file, through the library's probe and
 * either prints the JSON at once with the name added or gathers all descriptions for a table at
 * the end. A file that fails is reported on stderr and sets the shared exit code to 1, and the
 * loop goes on to the next. The second prints the library's format catalogue as received or as
 * wrapped lists. Both callbacks hold the caller's state by reference, so it must outlive the
 * parse.
 */
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "json.h"
#include "pixmill.h"

namespace {

using doc_ptr = json_doc_ptr;

doc_ptr parse(const std::string& text) { return json_parse(text); }

// The library's description with "file" put first; "" when the name cannot
// be written as JSON (not UTF-8).
std::string described_line(const std::string& file, const char* text)
{
    doc_ptr in = parse(text);
    yyjson_val* root = in ? yyjson_doc_get_root(in.get()) : nullptr;
    json_mut_doc_ptr out(yyjson_mut_doc_new(nullptr));
    // yyjson_is_obj is false for a null pointer, so one test covers text that does not parse as
    // well as text that is not an object.
    if (!yyjson_is_obj(root) || !out) return "";
    yyjson_mut_doc* d = out.get();
    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, obj);
    yyjson_mut_obj_add_strncpy(d, obj, "file", file.data(), file.size());
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, idx, max, key, val)
    {
        // Keys and values belong to the parsed document and cannot be linked into a mutable one,
        // so both are copied into d. With the file a.png, {"width":3} becomes
        // {"file":"a.png","width":3}.
        yyjson_mut_obj_add(obj, yyjson_val_mut_copy(d, key), yyjson_val_mut_copy(d, val));
    }
    return json_write(d);
}

// A value as a table cell: integers and texts as they are, "-" for "".
std::string cell(yyjson_val* v)
{
    if (yyjson_is_str(v)) {
        const char* s = yyjson_get_str(v);
        return *s ? s : "-";
    }
    if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
    // Reached by whatever is neither text nor integer: a real number, a boolean, null, an array or
    // an object.
    return "?";
}

// Turns "bit_depth" into "BIT DEPTH". The cast keeps toupper within the values it is defined for.
std::string column_title(const char* key)
{
    std::string t;
    for (const char* p = key; *p; ++p)
        t += *p == '_' ? ' ' : static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return t;
}

// One header row from the first description's keys, one row per file, every
// column as wide as its widest cell.
void print_probe_table(const std::vector<std::string>& names, const std::vector<std::string>& texts)
{
    // names[i] must belong to texts[i], so the caller pushes to both together. Cells are placed by
    // position, not by key, so the columns rely on the descriptions listing their keys in the same
    // order.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header{"FILE"};
    for (size_t i = 0; i < texts.size(); ++i) {
        doc_ptr doc = parse(texts[i]);
        yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        // A description that cannot be read gets no row, and since rows is then unchanged the next
        // one can still supply the header.
        if (!yyjson_is_obj(root)) continue;
        std::vector<std::string> row{names[i]};
        size_t idx, max;
        yyjson_val *key, *val;
        yyjson_obj_foreach(root, idx, max, key, val)
        {
            if (rows.empty()) header.push_back(column_title(yyjson_get_str(key)));
            row.push_back(cell(val));
        }
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return;
    // The header goes in only now because the loop above uses an empty rows to recognise the first
    // description.
    rows.insert(rows.begin(), header);
    std::vector<size_t> width(header.size(), 0);
    for (const auto& r : rows)
        for (size_t c = 0; c < r.size() && c < width.size(); ++c) width[c] = std::max(width[c], r[c].size());
    for (const auto& r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size() && c < width.size(); ++c) {
            line += r[c];
            // Pads to the column width plus a gap of two: "a.png" in a column of 8 gets 8 - 5 + 2
            // = 5 spaces. The width is the maximum over these same cells, so the subtraction
            // cannot go below zero. The last cell gets no padding, which avoids trailing blanks.
            if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

// A missing array arrives as null and gives an empty list; elements that are not texts are
// skipped.
std::vector<std::string> texts_of(yyjson_val* arr)
{
    std::vector<std::string> out;
    size_t idx, max;
    yyjson_val* v;
    yyjson_arr_foreach(arr, idx, max, v)
    {
        if (yyjson_is_str(v)) out.emplace_back(yyjson_get_str(v));
    }
    return out;
}

// "label" then the words, wrapped under the first one.
void print_list(const char* label, const std::vector<std::string>& words)
{
    // A label must not be longer than this, since the unsigned subtraction below would wrap. The
    // longest one in use, "quality:", has 8 characters and gets 2 spaces.
    constexpr size_t indent = 10;
    constexpr size_t limit = 78;
    std::string line = label;
    line.append(indent - line.size(), ' ');
    bool first = true;
    for (const auto& w : words) {
        // The 1 is the space before the word. At 75 characters a word of 2 still fits (78), while
        // one of 3 (79) starts a new line. The first word of a line is never wrapped, so an
        // overlong word is printed whole.
        if (!first && line.size() + 1 + w.size() > limit) {
            printf("%s\n", line.c_str());
            line.assign(indent, ' ');
            first = true;
        }
        if (!first) line += ' ';
        line += w;
        first = false;
    }
    printf("%s\n", line.c_str());
}

// Returns false before anything is printed, so the caller can report the failure without half a
// listing on stdout. A list missing from the catalogue leaves just its label.
[[nodiscard]] bool print_formats_human(const char* text)
{
    doc_ptr doc = parse(text);
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) return false;
    print_list("read:", texts_of(yyjson_obj_get(root, "decode")));
    print_list("write:", texts_of(yyjson_obj_get(root, "encode")));
    // Only the outputs that take "quality" are worth naming.
    std::vector<std::string> honoured;
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(yyjson_obj_get(root, "quality_supported"), idx, max, key, val)
    {
        if (yyjson_get_sint(val) == 1) honoured.emplace_back(yyjson_get_str(key));
    }
    print_list("quality:", honoured);
    printf("engines:\n");
    yyjson_obj_foreach(yyjson_obj_get(root, "engines"), idx, max, key, val)
    {
        printf("  %-9s%s\n", yyjson_get_str(key), yyjson_is_str(val) ? yyjson_get_str(val) : "?");
    }
    return true;
}

}  // namespace

void add_probe_command(CLI::App& app, cli_state& state)
{
    struct args {
        std::vector<std::string> files;
        bool human = false;
        std::string input_format;
    };
    // Static because CLI11 writes into these fields, and the callback reads them, after this
    // function has returned.
    static args a;
    CLI::App* cmd = app.add_subcommand("probe", "describe files, one JSON line each");
    cmd->add_option("FILE", a.files, "files to describe; '-' reads standard input")->required();
    cmd->add_flag("--human", a.human, "print a readable table instead of JSON");
    cmd->add_option("--input-format", a.input_format, "format of standard input when its bytes do not tell");
    cmd->callback([&state] {
        // Standard input can be consumed only once; a second "-" would find it already at its end.
        if (std::count(a.files.begin(), a.files.end(), "-") > 1)
            throw usage_error("standard input ('-') can be named only once");
        // Reading from a terminal would leave the command waiting for typed input.
        if (std::count(a.files.begin(), a.files.end(), "-") && isatty(STDIN_FILENO))
            throw usage_error("standard input is a terminal; pipe a picture in");
        apply_verbosity(state);
        private_dir scratch;
        std::vector<std::string> names, texts;
        for (const auto& f : a.files) {
            std::string path = f, error;
            // For an ordinary name the first test stops the chain and path stays the name. For "-"
            // the directory is made before the input is saved into it, and error comes from
            // whichever step failed. Messages and output keep using f, so they show "-" rather
            // than the scratch path.
            if (f == "-" && (!private_dir_make(&scratch, &error) ||
                             !stdin_to_file(scratch, a.input_format, &path, &error))) {
                fprintf(stderr, "pixmill: -: %s\n", error.c_str());
                state.exit_code = 1;
                continue;
            }
            const char* result = nullptr;
            if (!pixmill_probe(path.c_str(), &result) || !result) {
                const char* msg = pixmill_last_error();
                // An empty library message is replaced by a general one, so the line always gives
                // a reason.
                fprintf(stderr, "pixmill: %s: %s\n", f.c_str(), *msg ? msg : "cannot describe this file");
                state.exit_code = 1;
                continue;
            }
            // The text is overwritten by the next probe of the same kind: copy it.
            if (a.human) {
                // The table waits until the loop ends because column widths depend on every row.
                names.push_back(f);
                texts.emplace_back(result);
                continue;
            }
            const std::string line = described_line(f, result);
            if (line.empty()) {
                fprintf(stderr, "pixmill: %s: the name cannot be written as JSON (not UTF-8)\n", f.c_str());
                state.exit_code = 1;
                continue;
            }
            printf("%s\n", line.c_str());
        }
        if (a.human) print_probe_table(names, texts);
    });
}

void add_formats_command(CLI::App& app, cli_state& state)
{
    // Static for the same reason as the probe arguments: the flag is stored and read after this
    // function returns.
    static bool human = false;
    CLI::App* cmd = app.add_subcommand("formats", "list readable and writable formats as JSON");
    cmd->add_flag("--human", human, "print the lists and engine versions readably");
    cmd->callback([&state] {
        apply_verbosity(state);
        const char* text = pixmill_formats();
        // An empty text is how a failed catalogue shows itself, and it is caught before either
        // form of output.
        if (!*text) {
            fprintf(stderr, "pixmill: the format list could not be made\n");
            state.exit_code = 1;
            return;
        }
        if (!human) {
            printf("%s\n", text);
        } else if (!print_formats_human(text)) {
            fprintf(stderr, "pixmill: the format list could not be read\n");
            state.exit_code = 1;
        }
    });
}
