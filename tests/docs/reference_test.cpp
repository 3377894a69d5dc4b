// docs/reference.md against the sources: the trace table against the
// library's table of texts (both ways), and a section for every export.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of one C string literal's body (the text between its quotes).
std::string Unescape(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out.push_back(body[i]);
            continue;
        }
        const char c = body[++i];
        switch (c) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                out.push_back(c);
                break;  // \" \\ \'
        }
    }
    return out;
}

struct Message {
    std::string name;
    std::string text;
};

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void SkipBlanks(const std::string& s, std::size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
}

bool Take(const std::string& s, std::size_t& at, const char* token) {
    SkipBlanks(s, at);
    const std::size_t n = std::char_traits<char>::length(token);
    if (s.compare(at, n, token) != 0) return false;
    at += n;
    return true;
}

std::string TakeWord(const std::string& s, std::size_t& at) {
    SkipBlanks(s, at);
    const std::size_t from = at;
    while (at < s.size() && IsWordChar(s[at])) ++at;
    return s.substr(from, at - from);
}

// One C string literal at `at` (after blanks), its value appended to out.
bool TakeLiteral(const std::string& s, std::size_t& at, std::string& out) {
    SkipBlanks(s, at);
    if (at >= s.size() || s[at] != '"') return false;
    std::string body;
    for (++at; at < s.size() && s[at] != '"' && s[at] != '\n'; ++at) {
        body.push_back(s[at]);
        if (s[at] == '\\' && at + 1 < s.size()) body.push_back(s[++at]);
    }
    if (at >= s.size() || s[at] != '"') return false;
    ++at;
    out += Unescape(body);
    return true;
}

// Every `constexpr char NAME[] = "..." "...";` of the table of texts, its
// adjacent literals joined. Any other kind of definition fails the parse, so
// that a text the parser would not see cannot slip past the check.
std::vector<Message> LibraryMessages() {
    std::istringstream lines(ReadFile(DRAVOK_MESSAGES));
    std::string source, line;
    while (std::getline(lines, line)) {
        // Comments stand on lines of their own there.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
        source += line + "\n";
    }
    std::vector<Message> out;
    std::size_t constexprs = 0;
    for (std::size_t at = source.find("constexpr"); at != std::string::npos;
         at = source.find("constexpr", at)) {
        ++constexprs;
        at += 9;
        Message m;
        if (!Take(source, at, "char")) break;
        m.name = TakeWord(source, at);
        if (m.name.empty() || !Take(source, at, "[") || !Take(source, at, "]") ||
            !Take(source, at, "=") || !TakeLiteral(source, at, m.text))
            break;
        while (TakeLiteral(source, at, m.text)) {
        }
        if (!Take(source, at, ";")) break;
        out.push_back(std::move(m));
    }
    if (constexprs != out.size())
        throw std::runtime_error(
            "src/frame/messages.h holds a definition that is not "
            "`constexpr char NAME[] = \"...\";`: teach this test to read it");
    return out;
}

struct Row {
    int line;
    std::string text, meaning, when;
};

// The rows of the trace table: its first cell is the text as a code span.
std::vector<Row> TableRows() {
    const std::string doc = ReadFile(DRAVOK_REFERENCE);
    const std::string open = "<!-- trace-table";
    const std::string close = "<!-- end of trace-table -->";
    const std::size_t from = doc.find(open);
    const std::size_t to = doc.find(close);
    if (from == std::string::npos || to == std::string::npos || to < from)
        throw std::runtime_error("docs/reference.md has no trace table between its markers");
    int line = 1;
    for (std::size_t i = 0; i < from; ++i) line += doc[i] == '\n';
    std::istringstream table(doc.substr(from, to - from));
    std::vector<Row> rows;
    std::string text;
    while (std::getline(table, text)) {
        ++line;
        if (text.rfind("| `", 0) != 0) continue;
        // Cells are split at unescaped bars; the texts hold none today, but a
        // table would spell one as \|.
        std::vector<std::string> cells;
        std::string cell;
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') {
                cell.push_back('|');
                ++i;
            } else if (text[i] == '|') {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell.push_back(text[i]);
            }
        }
        Row row{line - 1, {}, {}, {}};
        if (cells.size() == 3) {
            // " `TEXT` ": one blank on each side of the span; the text may
            // itself end in a blank.
            const std::string& first = cells[0];
            if (first.size() >= 4 && first.rfind(" `", 0) == 0 &&
                first.compare(first.size() - 2, 2, "` ") == 0)
                row.text = first.substr(2, first.size() - 4);
            row.meaning = cells[1];
            row.when = cells[2];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Blank(std::string s) {
    return s.find_first_not_of(' ') == std::string::npos ? "" : s;
}

TEST(Reference, TraceTableRowsAreWellFormed) {
    for (const Row& row : TableRows()) {
        SCOPED_TRACE("docs/reference.md:" + std::to_string(row.line));
        EXPECT_FALSE(row.text.empty()) << "the first cell is not one code span";
        EXPECT_FALSE(Blank(row.meaning).empty()) << "no meaning";
        EXPECT_FALSE(Blank(row.when).empty()) << "no `when`";
    }
}

TEST(Reference, EveryTraceTextOfTheLibraryHasARow) {
    std::multiset<std::string> documented;
    for (const Row& row : TableRows()) documented.insert(row.text);
    for (const Message& m : LibraryMessages()) {
        EXPECT_EQ(documented.count(m.text), 1u)
            << m.name << " (\"" << m.text << "\") needs exactly one row in the trace table of "
            << "docs/reference.md: its text as a code span, its meaning, when it appears";
    }
}

TEST(Reference, EveryRowIsATraceTextOfTheLibrary) {
    std::set<std::string> library;
    for (const Message& m : LibraryMessages()) library.insert(m.text);
    for (const Row& row : TableRows()) {
        EXPECT_EQ(library.count(row.text), 1u)
            << "docs/reference.md:" << row.line << ": \"" << row.text
            << "\" is no text of src/frame/messages.h (changed or removed?)";
    }
}

// The export names of the header, from each `DRAVOK_API ... DRAVOK_CALL NAME(`
// (the macros' own definitions hold a parenthesis or no DRAVOK_CALL first).
std::vector<std::string> HeaderExports() {
    const std::string header = ReadFile(DRAVOK_HEADER);
    std::vector<std::string> out;
    for (std::size_t at = header.find("DRAVOK_API"); at != std::string::npos;
         at = header.find("DRAVOK_API", at + 1)) {
        const std::size_t call = header.find("DRAVOK_CALL", at);
        const std::size_t stop = header.find_first_of("(;", at);
        if (call == std::string::npos || (stop != std::string::npos && stop < call)) continue;
        std::size_t after = call + 11;
        const std::string name = TakeWord(header, after);
        if (!name.empty() && Take(header, after, "(")) out.push_back(name);
    }
    return out;
}

TEST(Reference, EveryExportHasASection) {
    const std::string doc = ReadFile(DRAVOK_REFERENCE);
    std::set<std::string> sections;
    std::istringstream lines(doc);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("### ", 0) != 0) continue;
        for (std::size_t at = 4; at < line.size();) {
            const std::string word = TakeWord(line, at);
            if (word.empty())
                ++at;
            else
                sections.insert(word);
        }
    }
    const std::vector<std::string> exports = HeaderExports();
    EXPECT_GE(exports.size(), 26u) << "the header's declarations were not recognised";
    for (const std::string& e : exports)
        EXPECT_EQ(sections.count(e), 1u)
            << e << " needs a section (### " << e << ") in docs/reference.md";
}

}  // namespace
